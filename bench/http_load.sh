#!/usr/bin/env bash
# The HTTP API under load, a section of make bench: the built service on a loopback port
# against the benchmark's MariaDB (its standard output sent to a file), driven by wrk.
#
#   http_load.sh BUILD_DIR DB_DIR ROWS_FILE
#
# Appends table rows (benchmark <TAB> figure <TAB> yardstick <TAB> ratio) to ROWS_FILE:
# POST /notice/message and GET /notice/msgtype?id=1 at 8 and 64 connections beside the
# direct-database figures of the insert and lookup paths (already in ROWS_FILE), GET of a missing route
# (the server alone), the service's peak memory, and POST /notice/message at 64 connections with
# [ops] listen on (requests counted, /metrics scraped every second) beside a second service
# without it, the two runs interleaved.
# Environment: NOTICE_BENCH_SECONDS (length of each wrk run, default 10).
set -euo pipefail

build=$1
db_dir=$2
rows=$3
src_dir=$(cd "$(dirname "$0")/.." && pwd)
seconds=${NOTICE_BENCH_SECONDS:-10}
work=$build/bench-http
pid=''

# shellcheck source=../scripts/mariadb.sh
source "$src_dir/scripts/mariadb.sh"
# shellcheck source=lib.sh
source "$src_dir/bench/lib.sh"

die() {
  local log
  echo "http_load: $*" >&2
  for log in "$work/stdout.log" "$work/stderr.log"; do
    if [ -s "$log" ]; then
      echo "--- last lines of $log:" >&2
      tail -n 20 "$log" >&2
    fi
  done
  exit 1
}
finish() {
  local p
  for p in $pid ${ops_pid:-}; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap finish EXIT

command -v wrk >/dev/null || die "wrk not found (make deps installs it)"
[ -x "$build/apiserver" ] || die "$build/apiserver not found (make build builds it)"
direct=$(awk -F'\t' '$1 ~ /^insert path/ {print $3}' "$rows")
[ -n "$direct" ] || die "no direct-database figure in $rows (the insert path runs first)"
direct_lookup=$(awk -F'\t' '$1 ~ /^lookup path/ {print $3}' "$rows")
[ -n "$direct_lookup" ] || die "no direct lookup figure in $rows (the lookup path runs first)"

# One notice type, id 1, of remind type 3: the instant job leaves its notices alone.
sql() {
  "$(mariadb_client)" --no-defaults --socket="$(cat "$db_dir/socket")" -u"$(cat "$db_dir/user")" \
    -p"$(cat "$db_dir/password")" "$(cat "$db_dir/database")" -e "$1"
}
sql "TRUNCATE TABLE message; TRUNCATE TABLE message_type;
     INSERT INTO message_type (type_name, sys_name, remind_type_id, remind_type, template_id)
     VALUES ('发货通知', 'shop', 3, 'period', 'TPL-bench')"

rm -rf "$work"
mkdir -p "$work"
port=$(mariadb_free_port)
cat >"$work/conf.toml" <<CONF
listen = "127.0.0.1:$port"
[db]
dsn = "$(cat "$db_dir/dsn")"
active = 64
idle = 64
idle_timeout = 300
[log]
level = "info"
stdout = true
$(bench_wx_table)
CONF
(cd "$work" && exec "$build/apiserver" -conf "$work/conf.toml" >"$work/stdout.log" \
  2>"$work/stderr.log") &
pid=$!
up=''
for _ in $(seq 1 200); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
    up=yes
    break
  fi
  kill -0 "$pid" 2>/dev/null || die "the service stopped at start"
  sleep 0.05
done
[ -n "$up" ] || die "the service did not answer on 127.0.0.1:$port within 10 seconds"

# Runs wrk (on the service of port, default the first one) and prints
# "requests/s p50-ms p99-ms non-2xx".
load() {
  local conns=$1 path=$2 script=${3:-} at=${4:-$port}
  wrk -t2 -c"$conns" -d"${seconds}s" --latency ${script:+-s "$script"} \
    "http://127.0.0.1:$at$path" >"$work/wrk.txt" || die "wrk failed: $(cat "$work/wrk.txt")"
  kill -0 "$pid" 2>/dev/null || die "the service stopped under load"
  [ -z "${ops_pid:-}" ] || kill -0 "$ops_pid" 2>/dev/null || die "the service with [ops] stopped"
  python3 - "$work/wrk.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(p):
    v, unit = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, text, re.M).groups()
    return float(v) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print("%.0f %.2f %.2f %s" % (rps, ms(50), ms(99), bad.group(1) if bad else 0))
PY
}

row() {  # label figure yardstick
  local ratio=-
  [ "$3" != - ] && ratio=$(python3 -c "print('%.2f' % ($2 / $3))")
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$ratio" >>"$rows"
}

post=$src_dir/bench/post_message.lua
for target in post get; do
  case $target in
    post) path=/notice/message script=$post what="POST /notice/message" yard=$direct ;;
    get) path="/notice/msgtype?id=1" script='' what="GET /notice/msgtype?id=1" yard=$direct_lookup ;;
  esac
  echo "bench: HTTP $what..." >&2
  wrk -t2 -c8 -d2s ${script:+-s "$script"} "http://127.0.0.1:$port$path" >/dev/null  # warm-up
  for conns in 8 64; do
    result=$(load "$conns" "$path" "$script")
    read -r rps p50 p99 bad <<<"$result"
    [ "$bad" = 0 ] || die "$what: $bad answers were not 2xx"
    label="HTTP $what, $conns conns, req/s (p50 $p50 ms, p99 $p99 ms)"
    if [ "$target" = post ]; then
      label="$label (yardstick: direct pairs/s)"
    else
      label="$label (yardstick: direct lookups/s)"
    fi
    row "$label" "$rps" "$yard"
  done
done

echo "bench: HTTP GET of a missing route..." >&2
for conns in 8 64; do
  result=$(load "$conns" /missing)
  read -r rps p50 p99 _ <<<"$result"
  row "HTTP GET missing route (server alone), $conns conns, req/s (p50 $p50 ms, p99 $p99 ms) (yardstick: goal)" \
    "$rps" 30000
done

hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
row "apiserver peak memory under the load, MB (VmHWM; yardstick: goal)" \
  "$(python3 -c "print('%.1f' % ($hwm / 1024))")" 40

# --- [ops] listen on beside off ---------------------------------------------------------------
# A second service like the first, with the operations endpoints on: its requests are counted
# and Prometheus's scrape is played once a second. The two take turns under the same load, three
# runs each, so that both meet the same machine; the figures are the means, and the spread is
# the largest distance of a run from its mean.
echo "bench: HTTP POST /notice/message with [ops] listen on and off..." >&2
port2=$(mariadb_free_port)
ops_port=$(mariadb_free_port)
sed -e "s/^listen = .*/listen = \"127.0.0.1:$port2\"/" "$work/conf.toml" >"$work/conf-ops.toml"
printf '[ops]\nlisten = "127.0.0.1:%s"\n' "$ops_port" >>"$work/conf-ops.toml"
(cd "$work" && exec "$build/apiserver" -conf "$work/conf-ops.toml" >"$work/stdout-ops.log" \
  2>"$work/stderr-ops.log") &
ops_pid=$!
up=''
for _ in $(seq 1 200); do
  if curl -s -o /dev/null "http://127.0.0.1:$ops_port/healthz"; then
    up=yes
    break
  fi
  kill -0 "$ops_pid" 2>/dev/null || die "the service with [ops] stopped at start"
  sleep 0.05
done
[ -n "$up" ] || die "the service with [ops] did not answer on 127.0.0.1:$ops_port within 10 seconds"
wrk -t2 -c8 -d2s -s "$post" "http://127.0.0.1:$port2/notice/message" >/dev/null  # warm-up

# One run of the service without [ops] (off) or with it (on, scraped each second meanwhile).
ops_round() {
  local rps bad scraper
  if [ "$1" = off ]; then
    read -r rps _ _ bad <<<"$(load 64 /notice/message "$post" "$port")"
    [ "$bad" = 0 ] || die "POST /notice/message ([ops] off): $bad answers were not 2xx"
    off_runs+=("$rps")
    return
  fi
  for _ in $(seq 1 "$seconds"); do
    curl -s -o /dev/null "http://127.0.0.1:$ops_port/metrics" || true
    sleep 1
  done &
  scraper=$!
  read -r rps _ _ bad <<<"$(load 64 /notice/message "$post" "$port2")"
  wait "$scraper" || true
  [ "$bad" = 0 ] || die "POST /notice/message ([ops] on): $bad answers were not 2xx"
  on_runs+=("$rps")
}
off_runs=() on_runs=()
# Each goes first in turn, so that neither gains from its place.
for order in "off on" "on off" "off on"; do
  for which in $order; do ops_round "$which"; done
done
read -r on off spread <<<"$(bench_means_and_spread "${on_runs[*]}" "${off_runs[*]}")"
row "HTTP POST /notice/message, 64 conns, req/s, [ops] listen on, /metrics scraped each second (yardstick: [ops] off, same run, interleaved; runs on ${on_runs[*]}, off ${off_runs[*]}, spread +-$spread%; goal: ratio 0.95 or more)" \
  "$on" "$off"
