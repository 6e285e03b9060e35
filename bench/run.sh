#!/usr/bin/env bash
# make bench: starts what the benchmarks need, runs every benchmark and prints one table
# (benchmark, figure, yardstick, ratio). Each section appends its rows to $rows as
#   benchmark <TAB> figure <TAB> yardstick <TAB> ratio
# Environment: BUILD (default build), NOTICE_BENCH_NOTICES (notices per thread of the insert path),
# NOTICE_BENCH_RECIPIENTS (due recipients of the instant push run).
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src_dir/build}
case "$build" in /*) ;; *) build=$src_dir/$build ;; esac
bench_dir=$build/bench
db_dir=$build/benchdb
# Every scratch file of the run (the push benchmark's token cache too, through TMPDIR) goes
# here, removed however the run ends.
scratch=$build/bench-tmp
rm -rf "$scratch"
mkdir -p "$scratch"
rows=$scratch/rows
: >"$rows"

fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; fi
  bash "$src_dir/tests/support/testdb.sh" stop "$db_dir" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

need() {
  [ -x "$bench_dir/$1" ] || { echo "bench: $bench_dir/$1 not found (make build builds it)" >&2; exit 1; }
}

# --- a local MariaDB server, as the tests use ---------------------------------------------------
bash "$src_dir/tests/support/testdb.sh" start "$db_dir" >/dev/null
dsn=$(cat "$db_dir/dsn")

# --- the insert path ------------------------------------------------------------------------------
need insert_bench
echo "bench: insert path (8 threads)..." >&2
"$bench_dir/insert_bench" "$dsn" "$rows" "${NOTICE_BENCH_NOTICES:-2000}"

# --- the HTTP API under wrk, beside the direct figures of the insert and lookup paths ------------
bash "$src_dir/bench/http_load.sh" "$build" "$db_dir" "$rows"

# --- intake through two instances on a Galera cluster ------------------------------------------
bash "$src_dir/bench/cluster_load.sh" "$build" "$db_dir" "$rows"

# --- the console's pages over 100,000 ledger rows ------------------------------------------------
bash "$src_dir/bench/console_bench.sh" "$build" "$db_dir" "$rows"

# --- the instant push run -------------------------------------------------------------------------
# Against the platform stand-in, which answers for both the run and its yardstick.
need push_bench
echo "bench: instant push runs (the stand-in at once, then after 50 ms at concurrency 1, 8, 32; some three minutes)..." >&2
fake_port=$scratch/fake-port
python3 "$src_dir/tests/fakes/platform_fake.py" --port 0 --appid wx00bench00000000 \
  --secret benchsecret >"$fake_port" &
fake_pid=$!
for _ in $(seq 1 100); do [ -s "$fake_port" ] && break; sleep 0.1; done
port=$(head -n1 "$fake_port")
[ -n "$port" ] || { echo "bench: the platform stand-in did not start" >&2; exit 1; }
TMPDIR=$scratch "$bench_dir/push_bench" "$dsn" "$rows" "http://127.0.0.1:$port" wx00bench00000000 benchsecret \
  "${NOTICE_BENCH_RECIPIENTS:-2000}"
kill "$fake_pid" 2>/dev/null || true
fake_pid=

# --- push runs at scale: a million recipients, and many small notices ------------------------------
need standin
echo "bench: push runs at scale (10,000 to 1,000,000 recipients at 64 and 256 sends in flight, and a kill -9; some fifteen minutes)..." >&2
python3 "$src_dir/bench/scale.py" "$build" "$rows"

# --- the table ------------------------------------------------------------------------------------
python3 - "$rows" <<'PY'
import sys
head = ("benchmark", "figure", "yardstick", "ratio")
rows = [head] + [tuple(l.rstrip("\n").split("\t")) for l in open(sys.argv[1]) if l.strip()]
width = [max(len(r[i]) for r in rows) for i in range(4)]
for n, r in enumerate(rows):
    print("  ".join(r[i].ljust(width[i]) if i == 0 else r[i].rjust(width[i]) for i in range(4)))
    if n == 0:
        print("  ".join("-" * w for w in width))
PY
