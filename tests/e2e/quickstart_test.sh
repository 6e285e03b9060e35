#!/usr/bin/env bash
# The README's quick start, as a new user meets it: from a clean folder, scripts/run.sh (what
# `make run` runs after building) writes the configuration, starts MariaDB, the sandbox and the
# service; the example it prints (the README's, on other ports) creates a notice type and posts
# a notice; the sandbox must print the delivered template message within 70 seconds. Ctrl-C
# must stop everything, and a second run must find the data of the first.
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

# Ctrl-C: SIGINT to the whole process group; everything started must be gone afterwards.
stop_run() {
  local db_pid
  db_pid=$(cat "$NOTICE_RUN_DIR/db/pid" 2>/dev/null) || fail "no pid file of the local database"
  kill -INT -- "-$run_pid"
  for _ in $(seq 1 120); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$run_pid" 2>/dev/null && fail "scripts/run.sh did not end within 60 s of Ctrl-C"
  wait "$run_pid" 2>/dev/null || true
  run_pid=''
  kill -0 "$db_pid" 2>/dev/null && fail "the database (pid $db_pid) still runs after Ctrl-C"
  port_free "$service_port" || fail "port $service_port is still in use after Ctrl-C"
  port_free "$sandbox_port" || fail "the sandbox's port $sandbox_port is still in use after Ctrl-C"
  port_free "$ops_port" || fail "the operations port $ops_port is still in use after Ctrl-C"
  grep -q 'stopped: service sandbox database' "$out" ||
    fail "scripts/run.sh did not report stopping the service, the sandbox and the database"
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

# The copy-paste example, exactly as printed, must be the README's (which uses port 8080).
example=$(sed -n '/^Try it/,/^$/p' "$out" | sed -e '1d' -e '/^$/d' -e 's/^  //')
[ "$(printf '%s\n' "$example" | wc -l)" -eq 2 ] || fail "the printed example is not two commands"
readme_form=$(printf '%s\n' "$example" | sed "s/127.0.0.1:$service_port/127.0.0.1:8080/g")
while IFS= read -r line; do
  grep -qxF -- "$line" "$src_dir/README.md" || fail "README.md lacks the example line: $line"
done <<<"$readme_form"

answer=$(cd "$work" && bash -c "$example")
[ "$answer" = '{"success":true,"code":200,"message":"ok","data":{"rows":1}}' ] ||
  fail "posting the example notice answered: $answer"

# The instant job runs at second 30 of each minute.
delivered=''
for _ in $(seq 1 140); do
  if grep -q '^sandbox: delivered template message .* to openid-demo: .*"template_id":"TPL-DEMO".*"touser":"openid-demo"' "$out"; then
    delivered=yes
    break
  fi
  sleep 0.5
done
[ -n "$delivered" ] || fail "the sandbox did not print the delivered template message within 70 s"
grep -q '"first":{"color":"#173177","value":"Hello"}' "$out" ||
  fail "the delivered template message does not carry the example's content"

# A moment later the sandbox reports the send, as the platform would: the ledger says delivered.
state=''
for _ in $(seq 1 40); do
  state=$(curl -fsS "$base/notice/message/delivery?id=1" | sed -n 's/.*"state":"\([a-z_]*\)".*/\1/p')
  [ "$state" = delivered ] && break
  sleep 0.25
done
[ "$state" = delivered ] || fail "the delivery is not reported delivered within 10 s (state: $state)"
stop_run

# --- second run: the same configuration and data --------------------------------------------------
start_run 2
grep -q 'first use' "$out" && fail "the second run set things up afresh"
grep -q 'applied deploy/schema.sql' "$out" && fail "the second run applied the schema again"
types=$(curl -fsS "$base/notice/msgtype")
case "$types" in
  *'"TemplateID":"TPL-DEMO"'*) ;;
  *) fail "the second run does not find the notice type of the first: $types" ;;
esac
stop_run

echo "quick start: delivered and reported, console on, stopped cleanly, data reused"
