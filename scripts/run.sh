#!/usr/bin/env bash
# make run: the service on this machine, in the foreground, with a local MariaDB whose data
# stays in .local/ and the local platform sandbox (tools/sandbox), which prints every template
# message it receives. Ctrl-C, or SIGTERM to this script (its pid is in the banner), stops the
# service and whatever this script started for it. The service stops cleanly (the requests and
# the template message in flight finish, within 10 seconds); a second Ctrl-C meanwhile ends it
# at once. A stop asked for with SIGTERM ends with exit status 0 when everything stopped
# cleanly; Ctrl-C's ends with 130, as an interrupted command does.
#
# On first use it writes .local/conf.toml (mode 0600) with a generated callback token and
# EncodingAESKey; after that the file rules: point [db] dsn elsewhere and no local database is
# started, point [wx] api_url at the real platform (or remove it) and no sandbox is started.
#
# Environment (mostly for the quick-start test):
#   NOTICE_RUN_DIR           folder of the data, configuration and logs (default: .local)
#   NOTICE_RUN_LISTEN        listen address written on first use (default: 127.0.0.1:8080)
#   NOTICE_RUN_SANDBOX_PORT  sandbox port written on first use (default: 8090)
#   NOTICE_RUN_OPS_PORT      port of the operations endpoints and the console, on loopback,
#                            written on first use (default: 9100)
#   NOTICE_APISERVER         the service binary (default: build/apiserver)
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=mariadb.sh
source "$src_dir/scripts/mariadb.sh"

local_dir=${NOTICE_RUN_DIR:-$src_dir/.local}
bin=${NOTICE_APISERVER:-$src_dir/build/apiserver}
sandbox_py=$src_dir/tools/sandbox/sandbox.py

say() { printf 'make run: %s\n' "$*"; }
fail() {
  printf 'make run: %s\n' "$*" >&2
  exit 1
}

[ -x "$bin" ] || fail "$bin not found: build it first (make run builds before it runs)"
command -v python3 >/dev/null || fail "python3 not found (make deps installs it)"

mkdir -p "$local_dir"
chmod 0700 "$local_dir"
local_dir=$(cd "$local_dir" && pwd)
conf=$local_dir/conf.toml
db_dir=$local_dir/db
mkdir -p "$db_dir" "$local_dir/log" "$local_dir/tmp"
chmod 0700 "$local_dir/tmp"

# One make run per folder at a time. The lock's descriptor (9) is not passed on to what this
# script starts, so that a leftover of a killed run does not hold it.
exec 9>"$local_dir/run.lock"
flock -n 9 || fail "another make run is already using $local_dir (stop it with Ctrl-C first)"

# --- what this script started, stopped again on every way out ---------------------------------
service_pid='' sandbox_pid='' db_started=''
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local status=$? service_status=0
  trap - EXIT TERM HUP
  # The service ignores Ctrl-C's SIGINT (a background job of a script does) and stops on the
  # SIGTERM below; a second Ctrl-C while it finishes its work ends it at once.
  trap 'kill -TERM "$service_pid" 2>/dev/null || true' INT
  local stopped=()
  # Each is given a few seconds, then killed: a hung one must not keep Ctrl-C from ending. The
  # service takes up to 10 seconds to stop cleanly.
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    stop_process "$service_pid" "the service" 15
    wait "$service_pid" 2>/dev/null || service_status=$?
    stopped+=(service)
  fi
  if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
    stop_process "$sandbox_pid" "the sandbox" 10
    wait "$sandbox_pid" 2>/dev/null || true
    stopped+=(sandbox)
  fi
  [ -n "$sandbox_pid" ] && rm -f "$local_dir/sandbox.pid"
  [ -n "$service_pid" ] && rm -f "$local_dir/service.pid"
  if [ -n "$db_started" ]; then
    mariadb_stop "$db_dir/pid" "$db_dir/data"
    stopped+=(database)
  fi
  if [ ${#stopped[@]} -gt 0 ]; then
    say "stopped: ${stopped[*]} (data kept in $local_dir)"
  fi
  # A stop asked for with SIGTERM is a success, unless the service could not stop cleanly
  # (make would otherwise report "Error 143" for a stop that went as it should).
  if [ "$status" -eq 0 ] && [ "$service_status" -ne 0 ]; then
    say "the service did not stop cleanly (exit status $service_status)"
    status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 0' TERM
trap 'exit 129' HUP

# --- the configuration, written on first use ----------------------------------------------------
db_sock=$(mariadb_socket_path "$db_dir") || fail "no usable path for the database's socket"
if [ ! -f "$conf" ]; then
  listen=${NOTICE_RUN_LISTEN:-127.0.0.1:8080}
  sandbox_url=http://127.0.0.1:${NOTICE_RUN_SANDBOX_PORT:-8090}
  secrets=$(python3 -c 'import base64, secrets
print(secrets.token_hex(16))                                   # database password
print(secrets.token_hex(16))                                   # callback token
print(base64.b64encode(secrets.token_bytes(32)).decode()[:43]) # EncodingAESKey
print(secrets.token_hex(16))                                   # AppSecret for the sandbox
print(secrets.token_urlsafe(18))                               # console password')
  { read -r db_password; read -r token; read -r aes_key; read -r app_secret; read -r console_password; } <<<"$secrets"
  (
    umask 077
    cat >"$conf.new" <<EOF
# Written by make run on $(date '+%Y-%m-%d %H:%M:%S'). Every key: deploy/conf.example.toml.
listen = "$listen"

[db]
# The local MariaDB of make run (data in $db_dir/data, unix socket only).
dsn = "notice:$db_password@unix($db_sock)/notice?parseTime=true"
active = 20
idle = 10
idle_timeout = 300

[log]
level = "info"
file = "$local_dir/log/apiserver.log"
stdout = true

[wx]
# Placeholders the sandbox accepts. For the real platform: your AppID and AppSecret, and
# remove api_url (see README.md, "Running with real credentials").
appid = "wxsandbox000000000"
secret = "$app_secret"
# Generated; enter the same values in the platform's server configuration for callbacks.
token = "$token"
aes_key = "$aes_key"
qrcode_url = "$sandbox_url/cgi-bin/showqrcode"
binding_url = "$sandbox_url/userwxopenid/binding"
api_url = "$sandbox_url"

[ops]
# Health, readiness, metrics and the operator console, on loopback only.
listen = "127.0.0.1:${NOTICE_RUN_OPS_PORT:-9100}"
console_user = "operator"
console_password = "$console_password"

[push]
# The platform's limits (see README.md, "The platform's limits"): the repeat guard, refusals by
# their class, the day's quota watched across instances, a rate ceiling; the sandbox has the
# platform's limits too.
client_msg_id = true
refusals = "classified"
quota = "watch"
max_rate = 100
EOF
    mv "$conf.new" "$conf"
  )
  touch "$local_dir/ops-added" "$local_dir/limits-added"
  say "wrote $conf (first use)"
fi

# A configuration written before make run turned the operations endpoints on gets them once
# (removing the table afterwards is respected).
if [ ! -e "$local_dir/ops-added" ] && ! grep -qiE '^[[:space:]]*\[[[:space:]]*ops[[:space:]]*\]' "$conf"; then
  console_password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')
  cat >>"$conf" <<EOF

[ops]
# Added by make run on $(date '+%Y-%m-%d %H:%M:%S'): health, readiness, metrics and the
# operator console, on loopback only.
listen = "127.0.0.1:${NOTICE_RUN_OPS_PORT:-9100}"
console_user = "operator"
console_password = "$console_password"
EOF
  say "added an [ops] table to $conf: the operations endpoints and the console"
fi
touch "$local_dir/ops-added"

# The same for the platform's limits, when the configuration has no [push] table of its own.
if [ ! -e "$local_dir/limits-added" ] && ! grep -qiE '^[[:space:]]*\[[[:space:]]*push[[:space:]]*\]' "$conf"; then
  cat >>"$conf" <<EOF

[push]
# Added by make run on $(date '+%Y-%m-%d %H:%M:%S'): the platform's limits (see README.md, "The
# platform's limits"): the repeat guard, refusals by their class, the day's quota watched.
client_msg_id = true
refusals = "classified"
quota = "watch"
max_rate = 100
EOF
  say "added a [push] table to $conf: the platform's limits"
fi
touch "$local_dir/limits-added"

# Reads the settings this script needs from the configuration (keys as the service matches
# them: exactly, else ignoring letter case).
settings=$(python3 - "$conf" <<'PY'
import re, shlex, sys, tomllib
from urllib.parse import urlsplit

try:
    with open(sys.argv[1], "rb") as f:
        doc = tomllib.load(f)
except (OSError, tomllib.TOMLDecodeError) as e:
    sys.exit("cannot read %s: %s" % (sys.argv[1], e))

def get(table, key):
    if key in table:
        return table[key]
    for k, v in table.items():
        if k.lower() == key:
            return v
    return None

db, wx, ops = get(doc, "db") or {}, get(doc, "wx") or {}, get(doc, "ops") or {}
push = get(doc, "push") or {}
listen = get(doc, "listen") or ""
dsn = get(db, "dsn") or ""
api_url = get(wx, "api_url") or ""
out = {"listen": listen, "api_url": api_url, "callback_token": get(wx, "token") or "",
       "ops_listen": get(ops, "listen") or "", "console_user": get(ops, "console_user") or "",
       "console_password": get(ops, "console_password") or "",
       "instant_schedule": get(push, "instant_schedule") or ""}
# user:password@unix(SOCKET)/database?options
m = re.fullmatch(r"(?:([^:@]*)(?::(.*))?@)?unix\(([^)]*)\)/([^?]*)(?:\?.*)?", dsn)
if m:
    out.update(db_user=m.group(1) or "", db_password=m.group(2) or "",
               db_socket=m.group(3), db_name=m.group(4))
u = urlsplit(api_url)
if u.scheme == "http" and u.hostname in ("127.0.0.1", "localhost", "::1"):
    out["sandbox_port"] = str(u.port or 80)
for k, v in out.items():
    print("%s=%s" % (k, shlex.quote(str(v))))
PY
) || fail "the configuration $conf cannot be read"
listen='' api_url='' db_user='' db_password='' db_socket='' db_name='' sandbox_port=''
callback_token='' ops_listen='' console_user='' console_password='' instant_schedule=''
eval "$settings"

# The service or sandbox of an earlier run that was killed: we hold the lock, so they are ours.
stop_leftover() {  # NAME TEXT-OF-ITS-COMMAND-LINE
  local pidfile=$local_dir/$1.pid pid
  if pid=$(pidfile_running "$pidfile" "$2"); then
    say "stopping the $1 (pid $pid) left running by an earlier run"
    stop_process "$pid" "the $1" 10
  fi
  rm -f "$pidfile"
}
stop_leftover service " -conf $conf "
stop_leftover sandbox "$sandbox_py "

# --- nothing is started while a port that the service or the sandbox needs is taken ------------
port_free() {  # HOST PORT
  python3 - "$1" "$2" <<'PY'
import socket, sys
host, port = sys.argv[1] or "0.0.0.0", int(sys.argv[2])
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family)
try:
    s.bind((host.strip("[]"), port))
except OSError:
    sys.exit(1)
PY
}
listen_host=${listen%:*}
listen_port=${listen##*:}
[ -n "$listen" ] || { listen_host='' listen_port=80; }
port_free "$listen_host" "$listen_port" ||
  fail "cannot listen on ${listen:-:80}: the port is in use or not allowed (another make run,
  or another program?). Stop it, or change listen in $conf."
ops_host='' ops_port=''
if [ -n "$ops_listen" ]; then
  ops_host=${ops_listen%:*}
  ops_port=${ops_listen##*:}
  port_free "$ops_host" "$ops_port" ||
    fail "cannot listen on $ops_listen ([ops] listen): the port is in use or not allowed. Stop
  what uses it, or change listen in the [ops] table of $conf."
fi
if [ -n "$sandbox_port" ]; then
  port_free 127.0.0.1 "$sandbox_port" ||
    fail "the sandbox's port 127.0.0.1:$sandbox_port is in use. Stop what uses it, or change
  the port in api_url, qrcode_url and binding_url of $conf."
fi

# --- the local database -------------------------------------------------------------------------
if [ -n "$db_socket" ] && [ "$db_socket" = "$db_sock" ]; then
  # Left over by an earlier run that was killed: we hold the lock, so it is no one else's.
  if pid=$(mariadb_running "$db_dir/pid" "$db_dir/data"); then
    say "stopping the MariaDB server (pid $pid) left running by an earlier run"
    mariadb_stop "$db_dir/pid" "$db_dir/data"
  fi
  if [ ! -d "$db_dir/data/mysql" ]; then
    rm -rf "$db_dir/data" "$db_dir/schema-applied"
    say "creating the local database in $db_dir/data (first use)"
    mariadb_init "$db_dir/data" "$db_dir/install.log" || fail "the local database cannot be created"
  fi
  say "starting MariaDB (data $db_dir/data, log $db_dir/error.log)"
  db_started=yes
  mariadb_start "$db_dir/data" "$db_sock" "" "$db_dir/error.log" "$db_dir/pid" 9>&- ||
    fail "the local database did not start (log: $db_dir/error.log)"
  client=$(mariadb_client) || fail "the MariaDB client is missing"
  sql_quote() { printf "'%s'" "$(printf '%s' "$1" | sed -e "s/\\\\/\\\\\\\\/g" -e "s/'/''/g")"; }
  # The service's account, with the password of the configuration (which may have changed).
  "$client" --no-defaults --socket="$db_sock" -uroot <<SQL || fail "setting up the database account failed"
CREATE DATABASE IF NOT EXISTS \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS $(sql_quote "$db_user")@'localhost';
ALTER USER $(sql_quote "$db_user")@'localhost' IDENTIFIED BY $(sql_quote "$db_password");
GRANT ALL PRIVILEGES ON \`$db_name\`.* TO $(sql_quote "$db_user")@'localhost';
SQL
  if [ ! -f "$db_dir/schema-applied" ]; then
    "$client" --no-defaults --socket="$db_sock" -uroot "$db_name" <"$src_dir/deploy/schema.sql" ||
      fail "applying deploy/schema.sql failed"
    date '+%Y-%m-%d %H:%M:%S' >"$db_dir/schema-applied"
    say "applied deploy/schema.sql to the database $db_name"
  fi
  db_where="MariaDB, data in $db_dir/data, socket $db_sock, log $db_dir/error.log"
else
  db_where="as configured in [db] dsn (not started by make run)"
fi

base="http://${listen_host:-127.0.0.1}:$listen_port"
[ "$listen_host" = "0.0.0.0" ] && base="http://127.0.0.1:$listen_port"

# --- the platform sandbox -----------------------------------------------------------------------
if [ -n "$sandbox_port" ]; then
  [ -f "$sandbox_py" ] || fail "$sandbox_py not found"
  # It reports each delivery to the service's callback URL a moment after the send, as the
  # platform does; the token that signs the reports stays off its command line.
  # It behaves as the platform does: a repeat of a client_msg_id is dropped, and a burst of more
  # sends in flight than the platform stands is answered -1 (its quota is the platform's
  # default, 100,000 sends a day).
  SANDBOX_CALLBACK_TOKEN=$callback_token setsid python3 "$sandbox_py" --port "$sandbox_port" \
    --print-deliveries --callback-url "$base/wx" --repeat-guard --busy-above 300 </dev/null 9>&- &
  sandbox_pid=$!
  echo "$sandbox_pid" >"$local_dir/sandbox.pid"
  sandbox_up=''
  for _ in $(seq 1 100); do
    kill -0 "$sandbox_pid" 2>/dev/null || fail "the sandbox did not start"
    if curl -fsS -o /dev/null "http://127.0.0.1:$sandbox_port/_fake/requests" 2>/dev/null; then
      sandbox_up=yes
      break
    fi
    sleep 0.1
  done
  # Its own messages, if any, are above on the terminal.
  [ -n "$sandbox_up" ] ||
    fail "the sandbox did not answer on http://127.0.0.1:$sandbox_port within 10 seconds"
  sandbox_where="http://127.0.0.1:$sandbox_port (prints every template message delivered to it,
                 and a second later reports it to $base/wx: delivered, or blocked for an
                 OpenID that starts with blocked-)"
else
  sandbox_where="not started (api_url: ${api_url:-none, so the real platform})"
fi

# --- the service, in the foreground --------------------------------------------------------------
ops_lines='' console_base=''
if [ -n "$ops_port" ]; then
  ops_base="http://${ops_host:-127.0.0.1}:$ops_port"
  [ "$ops_host" = "0.0.0.0" ] && ops_base="http://127.0.0.1:$ops_port"
  ops_lines="  operations     $ops_base/healthz  $ops_base/readyz  $ops_base/metrics"
  if [ -n "$console_user" ] && [ -n "$console_password" ]; then
    ops_lines+=$'\n'"  console        $ops_base/console/  (user $console_user, password $console_password)"
    console_base=$ops_base
  fi
fi

# The README's Quick start, word for word but for the addresses (tests/e2e/quickstart_test.sh
# checks that the two agree): it finds or creates the type "demo", posts a notice and keeps its
# id from the Notice-Id header, waits for the delivery, shows the ledger and the console's page,
# and cancels the notice, which an instant job would otherwise send again every two hours.
example=$(cat <<'EOF'
api=http://127.0.0.1:8080
type=$(curl -s $api/notice/msgtype | sed -n 's/.*"ID":\([0-9]*\),"TypeName":"demo","SysName":"make run","RemindTypeID":1,.*/\1/p')
[ -n "$type" ] || type=$(curl -s $api/notice/msgtype -d '{"type_name":"demo","sys_name":"make run","remind_type_id":1,"remind_type":"instant","template_id":"TPL-DEMO"}' | sed -n 's/.*"ID":\([0-9]*\).*/\1/p')
id=$(curl -s -D - -o /dev/null $api/notice/message -d '{"msg_type_id":'$type',"target":["openid-demo"],"keys":["first","keyword1"],"content":[{"value":"Hello","color":"#173177"},{"value":"from make run","color":""}]}' | sed -n 's/^Notice-Id: \([0-9]*\).*/\1/p')
echo "notice $id posted (type $type)"
for second in $(seq 90); do curl -s "$api/notice/message/delivery?id=$id" | grep -q '"state":"delivered"' && break; sleep 1; done
curl -s "$api/notice/message/delivery?id=$id"; echo
echo "its page in the console: http://127.0.0.1:9100/console/notice?id=$id"
curl -s -X POST "$api/notice/message/cancel?id=$id"; echo
EOF
)
example=${example//http:\/\/127.0.0.1:8080/$base}
if [ -n "$console_base" ]; then
  example=${example//http:\/\/127.0.0.1:9100/$console_base}
else
  example=$(printf '%s\n' "$example" | grep -v '/console/notice')
fi
when="at second 30 of the minute, so within a minute"
[ -n "$instant_schedule" ] && when="on its schedule \"$instant_schedule\" ([push] instant_schedule)"

cat <<EOF

  service        $base  ($bin -conf $conf)
$ops_lines
  configuration  $conf  (mode 0600: holds the generated token, aes_key and console password)
  database       $db_where
  sandbox        $sandbox_where
  log            standard output, and $local_dir/log/apiserver.log.YYYY-MM-DD
  token cache    $local_dir/tmp (TMPDIR of the service)

Try it (in another terminal; README.md, "Quick start", tells each step):
$(printf '%s\n' "$example" | sed 's/^/  /')

The instant job sends the notice $when.
The sandbox prints "sandbox: delivered template message ...", reports the send to the service
a second later, and the ledger says "delivered". An instant notice is sent again about every
two hours until it is cancelled, as the last command does. The "[ERROR] cbody====..." and other
"====" lines of the service below are its routine traces of each request and send, not failures.

To stop: Ctrl-C here, or kill -TERM $$ (this script) from anywhere; the service, the sandbox
and the database stop, and the data stays for the next run.

EOF

TMPDIR=$local_dir/tmp "$bin" -conf "$conf" 9>&- &
service_pid=$!
echo "$service_pid" >"$local_dir/service.pid"
status=0
wait "$service_pid" || status=$?
service_pid=''
rm -f "$local_dir/service.pid"
say "the service stopped (exit status $status)"
exit "$status"
