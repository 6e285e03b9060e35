#!/usr/bin/env bash
# Intake on a Galera cluster, a section of make bench: POST /notice/message at 64 connections
# through two instances of the built service, each beside a node of a three-node cluster
# (scripts/cluster.sh), 32 connections each, beside one instance on the benchmark's single
# MariaDB at 64 connections; three runs each, taking turns, in the same run.
#
#   cluster_load.sh BUILD_DIR DB_DIR ROWS_FILE
#
# Appends one table row (benchmark <TAB> figure <TAB> yardstick <TAB> ratio) to ROWS_FILE.
# Environment: NOTICE_BENCH_SECONDS (length of each wrk run, default 10).
set -euo pipefail

build=$1
db_dir=$2
rows=$3
src_dir=$(cd "$(dirname "$0")/.." && pwd)
seconds=${NOTICE_BENCH_SECONDS:-10}
work=$build/bench-cluster
export CLUSTER_DIR=$work/cluster
pids=()

# shellcheck source=../scripts/mariadb.sh
source "$src_dir/scripts/mariadb.sh"
# shellcheck source=lib.sh
source "$src_dir/bench/lib.sh"

die() {
  echo "cluster_load: $*" >&2
  exit 1
}
finish() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  bash "$src_dir/scripts/cluster.sh" stop >/dev/null 2>&1 || true
}
trap finish EXIT

rm -rf "$work"
mkdir -p "$work"
echo "bench: a three-node cluster for intake through two instances..." >&2
bash "$src_dir/scripts/cluster.sh" start >"$work/cluster.out" || die "the cluster did not start"

# The notice type that every POST names, id 1, of remind type 3 (no push job sends it), on the
# cluster and on the single server.
type_sql="TRUNCATE TABLE message; TRUNCATE TABLE message_type;
  INSERT INTO message_type (type_name, sys_name, remind_type_id, remind_type, template_id)
  VALUES ('发货通知', 'shop', 3, 'period', 'TPL-bench')"
"$(mariadb_client)" --no-defaults --socket="$(cat "$CLUSTER_DIR/node1/socket")" -uroot notice \
  -e "$type_sql" || die "the notice type could not be stored on the cluster"
"$(mariadb_client)" --no-defaults --socket="$(cat "$db_dir/socket")" -u"$(cat "$db_dir/user")" \
  -p"$(cat "$db_dir/password")" "$(cat "$db_dir/database")" -e "$type_sql" ||
  die "the notice type could not be stored on the single server"

# start NAME DSN: an instance on a free port, which it leaves in $port.
start() {
  local name=$1 dsn=$2
  port=$(mariadb_free_port)
  mkdir -p "$work/$name"
  cat >"$work/$name/conf.toml" <<CONF
listen = "127.0.0.1:$port"
[db]
dsn = "$dsn"
active = 64
idle = 64
idle_timeout = 300
[log]
level = "info"
stdout = true
$(bench_wx_table)
CONF
  (cd "$work/$name" && exec "$build/apiserver" -conf conf.toml >stdout.log 2>stderr.log) &
  pids+=($!)
}
start single "$(cat "$db_dir/dsn")"
single=$port
start node1 "$(cat "$CLUSTER_DIR/node1/dsn")"
node1=$port
start node2 "$(cat "$CLUSTER_DIR/node2/dsn")"
node2=$port
for port in "$single" "$node1" "$node2"; do
  up=''
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && { up=yes; break; }
    sleep 0.05
  done
  [ -n "$up" ] || die "an instance did not answer on 127.0.0.1:$port within 10 seconds"
done

post=$src_dir/bench/post_message.lua
# wrk at conns on port, writing its report to file.
drive() {
  wrk -t2 -c"$1" -d"${seconds}s" --latency -s "$post" "http://127.0.0.1:$2/notice/message" >"$3"
}
for port in "$single" "$node1" "$node2"; do
  wrk -t1 -c4 -d2s -s "$post" "http://127.0.0.1:$port/notice/message" >/dev/null  # warm-up
done

# Requests/s summed over the reports given, the largest p99 in ms, and the non-2xx answers.
summary() {
  python3 - "$@" <<'PY'
import re, sys
rps = p99 = bad = 0.0
for name in sys.argv[1:]:
    text = open(name).read()
    rps += float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    v, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
    p99 = max(p99, float(v) * {"us": 0.001, "ms": 1, "s": 1000}[unit])
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    bad += int(m.group(1)) if m else 0
print("%.0f %.1f %d" % (rps, p99, bad))
PY
}

single_runs=() cluster_runs=() single_p99=0 cluster_p99=0
round() {
  local rps p99 bad
  if [ "$1" = single ]; then
    drive 64 "$single" "$work/wrk-single.txt" || die "wrk failed"
    read -r rps p99 bad <<<"$(summary "$work/wrk-single.txt")"
    single_runs+=("$rps")
    single_p99=$(python3 -c "print(max($single_p99, $p99))")
  else
    drive 32 "$node1" "$work/wrk-node1.txt" &
    local w1=$!
    drive 32 "$node2" "$work/wrk-node2.txt" || die "wrk failed"
    wait "$w1" || die "wrk failed"
    read -r rps p99 bad <<<"$(summary "$work/wrk-node1.txt" "$work/wrk-node2.txt")"
    cluster_runs+=("$rps")
    cluster_p99=$(python3 -c "print(max($cluster_p99, $p99))")
  fi
  [ "$bad" = 0 ] || die "POST /notice/message ($1): $bad answers were not 2xx"
}
echo "bench: HTTP POST /notice/message through two instances on two nodes, beside one on a single server..." >&2
for order in "single cluster" "cluster single" "single cluster"; do
  for which in $order; do round "$which"; done
done
read -r on_cluster on_single spread <<<"$(bench_means_and_spread "${cluster_runs[*]}" "${single_runs[*]}")"
ratio=$(python3 -c "print('%.2f' % ($on_cluster / $on_single))")
printf '%s\t%s\t%s\t%s\n' \
  "HTTP POST /notice/message, 64 conns, req/s, two instances on two Galera nodes (32 conns each, p99 $cluster_p99 ms) (yardstick: one instance on a single server, p99 $single_p99 ms; same run, interleaved; runs cluster ${cluster_runs[*]}, single ${single_runs[*]}, spread +-$spread%; no goal)" \
  "$on_cluster" "$on_single" "$ratio" >>"$rows"
