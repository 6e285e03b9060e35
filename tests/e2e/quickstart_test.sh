#!/usr/bin/env bash
# The README's quick start, as a new user meets it: from a clean folder, scripts/run.sh (what
# `make run` runs after building) writes the configuration, starts MariaDB, the sandbox and the
# service, and prints the README's example (on other ports). The example's blocks, taken from
# README.md as they stand and pasted into one shell, find or create the type "demo", post a
# notice and print its id, wait for its delivery, show the ledger and cancel the notice; the id
# printed must be the new notice's and reach "delivered". Ctrl-C must stop everything; a second
# run must find the data of the first, and a second paste must reuse the type and deliver a new
# notice; SIGTERM to the pid in the banner must stop everything with exit status 0.
#
# Runs in a temporary folder with the service and the sandbox on free loopback ports.
# Env: NOTICE_APISERVER, the binary under test.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/mariadb.sh
source "$src_dir/scripts/mariadb.sh"
export NOTICE_APISERVER=${NOTICE_APISERVER:?NOTICE_APISERVER must name the service binary}

work=$(mktemp -d /tmp/notice-quickstart.XXXXXX)
run_pid=''
out=''

fail() {
  echo "FAIL: $*" >&2
  if [ -n "$out" ] && [ -f "$out" ]; then
    echo "--- output of scripts/run.sh ($out), last 60 lines:" >&2
    tail -n 60 "$out" >&2
  fi
  exit 1
}

finish() {
  local status=$?
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM -- "-$run_pid" 2>/dev/null || true
    for _ in $(seq 1 120); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.5; done
  fi
  # Whatever a failed run left behind.
  mariadb_stop "$work/local/db/pid" || true
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

port_free() {
  python3 -c 'import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

service_port=$(mariadb_free_port)
sandbox_port=$(mariadb_free_port)
while [ "$sandbox_port" = "$service_port" ]; do sandbox_port=$(mariadb_free_port); done
ops_port=$(mariadb_free_port)
while [ "$ops_port" = "$service_port" ] || [ "$ops_port" = "$sandbox_port" ]; do
  ops_port=$(mariadb_free_port)
done
export NOTICE_RUN_DIR=$work/local
export NOTICE_RUN_LISTEN=127.0.0.1:$service_port
export NOTICE_RUN_SANDBOX_PORT=$sandbox_port
export NOTICE_RUN_OPS_PORT=$ops_port
ops=http://127.0.0.1:$ops_port
base=http://127.0.0.1:$service_port

# Starts scripts/run.sh in a process group of its own, with Ctrl-C's signal handled as in a
# terminal (a background job of a script would ignore it), and waits until the service answers.
start_run() {
  out=$work/run-$1.out
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' bash "$src_dir/scripts/run.sh" >"$out" 2>&1 </dev/null &
  run_pid=$!
  for _ in $(seq 1 240); do
    kill -0 "$run_pid" 2>/dev/null || fail "scripts/run.sh ended before the service was up"
    if grep -q '^Try it' "$out" &&
      curl -fsS -o /dev/null "$base/notice/msgtype" 2>/dev/null; then
      return 0
    fi
    sleep 0.5
  done
  fail "the service did not answer on $base within 120 seconds"
}

# Everything started must be gone after a stop.
check_stopped() {  # DATABASE-PID HOW
  kill -0 "$1" 2>/dev/null && fail "the database (pid $1) still runs after $2"
  port_free "$service_port" || fail "port $service_port is still in use after $2"
  port_free "$sandbox_port" || fail "the sandbox's port $sandbox_port is still in use after $2"
  port_free "$ops_port" || fail "the operations port $ops_port is still in use after $2"
  grep -q 'stopped: service sandbox database' "$out" ||
    fail "scripts/run.sh did not report stopping the service, the sandbox and the database"
}

# Ctrl-C: SIGINT to the whole process group.
stop_run() {
  local db_pid
  db_pid=$(cat "$NOTICE_RUN_DIR/db/pid" 2>/dev/null) || fail "no pid file of the local database"
  kill -INT -- "-$run_pid"
  for _ in $(seq 1 120); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$run_pid" 2>/dev/null && fail "scripts/run.sh did not end within 60 s of Ctrl-C"
  wait "$run_pid" 2>/dev/null || true
  run_pid=''
  check_stopped "$db_pid" Ctrl-C
}

# SIGTERM to the pid that the banner prints, as from a script or another terminal: a quiet
# stop with exit status 0 (make run would otherwise report an error for it).
term_run() {
  local db_pid pid status=0
  db_pid=$(cat "$NOTICE_RUN_DIR/db/pid" 2>/dev/null) || fail "no pid file of the local database"
  pid=$(sed -n 's/^To stop: Ctrl-C here, or kill -TERM \([0-9]*\) (this script).*/\1/p' "$out")
  [ "$pid" = "$run_pid" ] || fail "the banner names pid '$pid' to stop, not scripts/run.sh's $run_pid"
  kill -TERM "$pid"
  for _ in $(seq 1 120); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$run_pid" 2>/dev/null && fail "scripts/run.sh did not end within 60 s of SIGTERM"
  wait "$run_pid" || status=$?
  run_pid=''
  [ "$status" -eq 0 ] || fail "scripts/run.sh ended with exit status $status after SIGTERM, want 0"
  check_stopped "$db_pid" SIGTERM
  grep -q 'did not stop' "$out" && fail "something did not stop cleanly after SIGTERM"
  return 0
}

# The README's blocks to paste (each follows the line "<!-- pasted by ... -->" in the Quick
# start), with the ports of this run.
readme_example() {
  awk '/^<!-- pasted by tests\/e2e\/quickstart_test.sh -->$/ { want = 1; next }
       want && /^```sh$/ { inside = 1; next }
       inside && /^```$/ { inside = 0; want = 0; next }
       inside { print }' "$src_dir/README.md" |
    sed -e "s|127.0.0.1:8080|127.0.0.1:$service_port|g" -e "s|127.0.0.1:9100|127.0.0.1:$ops_port|g"
}

# Pastes the example into one shell, as a user pastes the blocks one after the other into the
# same terminal, and checks what it printed: the new notice's id, which reaches "delivered" and
# is then cancelled. Sets notice_id and type_id.
paste_example() {
  local pasted=$work/paste-$1.out state page
  (cd "$work" && timeout 150 bash) <<<"$example" >"$pasted" 2>&1 ||
    fail "the pasted example failed or did not end within 150 s: $(cat "$pasted")"
  notice_id=$(sed -n 's/^notice \([0-9][0-9]*\) posted (type \([0-9][0-9]*\))$/\1/p' "$pasted")
  type_id=$(sed -n 's/^notice \([0-9][0-9]*\) posted (type \([0-9][0-9]*\))$/\2/p' "$pasted")
  [ -n "$notice_id" ] && [ -n "$type_id" ] ||
    fail "the example did not print the notice's id and type: $(cat "$pasted")"
  # The id printed is the notice just posted: the newest, and of the type printed.
  newest=$(mariadb_client_query "SELECT MAX(id) FROM message")
  [ "$notice_id" = "$newest" ] || fail "the example printed notice $notice_id, the newest is $newest"
  [ "$(mariadb_client_query "SELECT msg_type_id FROM message WHERE id = $notice_id")" = "$type_id" ] ||
    fail "notice $notice_id is not of the type $type_id printed"
  grep -q '^sandbox: delivered template message .* to openid-demo: .*"template_id":"TPL-DEMO".*"touser":"openid-demo"' "$out" ||
    fail "the sandbox did not print the delivered template message"
  grep -q '"first":{"color":"#173177","value":"Hello"}' "$out" ||
    fail "the delivered template message does not carry the example's content"
  # Its ledger, as the example showed it and as the route says now.
  grep -q '^{"success":true,"code":200,"message":"ok","data":\[{"openid":"openid-demo",.*"state":"delivered",' "$pasted" ||
    fail "the example did not show the ledger with the delivery: $(cat "$pasted")"
  state=$(curl -fsS "$base/notice/message/delivery?id=$notice_id" | sed -n 's/.*"state":"\([a-z_]*\)".*/\1/p')
  [ "$state" = delivered ] || fail "notice $notice_id is not delivered (state: $state)"
  grep -qxF "its page in the console: $ops/console/notice?id=$notice_id" "$pasted" ||
    fail "the example did not print the notice's page in the console"
  grep -qxF '{"success":true,"code":200,"message":"ok","data":{"id":'"$notice_id"',"cancelled":0}}' "$pasted" ||
    fail "the example did not cancel notice $notice_id: $(cat "$pasted")"
  [ "$(mariadb_client_query "SELECT status FROM message WHERE id = $notice_id")" = 0 ] ||
    fail "notice $notice_id is still active after the example's cancel"
  page=$(curl -fsS -u "$login" "$ops/console/notice?id=$notice_id") ||
    fail "the console has no page for notice $notice_id"
  case "$page" in
    *'badge cancelled'*) ;;
    *) fail "the console's page of notice $notice_id does not show it cancelled" ;;
  esac
}

# One statement on the local database, as its root user (unix socket).
mariadb_client_query() {
  "$(mariadb_client)" --no-defaults --socket="$(mariadb_socket_path "$NOTICE_RUN_DIR/db")" -uroot \
    -N -B notice -e "$1"
}

# --- first run, from a clean state ----------------------------------------------------------------
start_run 1
conf=$NOTICE_RUN_DIR/conf.toml
[ "$(stat -c %a "$conf")" = 600 ] || fail "$conf has mode $(stat -c %a "$conf"), want 600"
grep -q "^api_url = \"http://127.0.0.1:$sandbox_port\"" "$conf" || fail "api_url is not the sandbox"
grep -Eq '^aes_key = "[A-Za-z0-9+/]{43}"$' "$conf" || fail "aes_key is not 43 Base64 characters"
grep -q 'applied deploy/schema.sql' "$out" || fail "the schema was not applied on first use"

# The operations endpoints and the console, on loopback, with the printed login.
grep -q "^  operations     $ops/healthz  $ops/readyz  $ops/metrics\$" "$out" ||
  fail "the banner does not name the operations endpoints"
login=$(sed -n "s|^  console        $ops/console/  (user \([^,]*\), password \([^)]*\))\$|\1:\2|p" "$out")
[ -n "$login" ] || fail "the banner does not give the console's URL and login"
grep -q "console_password = \"${login#*:}\"" "$conf" || fail "the printed password is not the configured one"
[ "$(curl -s "$ops/healthz")" = ok ] || fail "$ops/healthz does not answer ok"
curl -s "$ops/metrics" | grep -q '^notice_build_info{version="[^"]*"} 1$' ||
  fail "/metrics has no notice_build_info"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$ops/console/")" = 401 ] ||
  fail "the console answers without its login"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u "$login" "$ops/console/")" = 200 ] ||
  fail "the console refuses the printed login"
grep -q "apiserver: version .*, listening on 127.0.0.1:$service_port" "$out" ||
  fail "the service did not say where it listens"

# The example as the banner prints it must be the README's, word for word (the README's has
# the ports 8080 and 9100).
printed=$(sed -n '/^Try it/,/^$/p' "$out" | sed -e '1d' -e '/^$/d' -e 's/^  //')
example=$(readme_example)
[ "$(printf '%s\n' "$example" | wc -l)" -ge 8 ] || fail "README.md's Quick start has no example to paste"
[ "$printed" = "$example" ] ||
  fail "the banner's example differs from README.md's: $(diff <(echo "$printed") <(echo "$example"))"
grep -q "^The instant job sends the notice at second 30 of the minute" "$out" ||
  fail "the banner does not say when the notice is sent"

paste_example 1
first_id=$notice_id first_type=$type_id
stop_run

# --- second run: the same configuration and data, and a second paste -----------------------------
start_run 2
grep -q 'first use' "$out" && fail "the second run set things up afresh"
grep -q 'applied deploy/schema.sql' "$out" && fail "the second run applied the schema again"
paste_example 2
[ "$type_id" = "$first_type" ] || fail "the second paste used type $type_id, not the first's $first_type"
[ "$notice_id" -gt "$first_id" ] || fail "the second paste printed notice $notice_id again"
demo_types=$(mariadb_client_query "SELECT COUNT(*) FROM message_type WHERE type_name = 'demo'")
[ "$demo_types" = 1 ] || fail "two pastes made $demo_types types \"demo\", want 1"
term_run

echo "quick start: pasted twice, notices $first_id and $notice_id delivered and cancelled, console on, stopped by Ctrl-C and by SIGTERM, data reused"
