#!/usr/bin/env bash
# make bench: starts what the benchmarks need, runs every benchmark and prints one table
# (benchmark, figure, yardstick, ratio). Each section appends its rows to $rows as
#   benchmark <TAB> figure <TAB> yardstick <TAB> ratio
# Environment: BUILD (default build), NOTICE_BENCH_NOTICES (notices per thread of the insert path).
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src_dir/build}
case "$build" in /*) ;; *) build=$src_dir/$build ;; esac
bench_dir=$build/bench
rows=$(mktemp)
db_dir=$build/benchdb

cleanup() {
  bash "$src_dir/tests/support/testdb.sh" stop "$db_dir" >/dev/null 2>&1 || true
  rm -f "$rows"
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

# --- the HTTP API under wrk, beside the direct figure of the insert path -------------------------
bash "$src_dir/bench/http_load.sh" "$build" "$db_dir" "$rows"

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
