#!/usr/bin/env bash
# make test: every test of the plain build and of the sanitized build. Most of the time is spent
# waiting for the push jobs' real activations, so the two suites run side by side, each against
# its own MariaDB server; the sanitized suite's output follows the plain one's. Within each suite
# TEST_JOBS test programs run at once (default 1).
#
#   TEST_JOBS=N test.sh BUILD_DIR ASAN_BUILD_DIR
set -uo pipefail

plain=$1
asan=$2
jobs=${TEST_JOBS:-1}
log=$asan/ctest.log
asan_pid=''
trap '[ -z "$asan_pid" ] || kill "$asan_pid" 2>/dev/null' EXIT

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" >"$log" 2>&1 &
asan_pid=$!

ctest --test-dir "$plain" --output-on-failure -j "$jobs"
plain_status=$?

wait "$asan_pid"
asan_status=$?
asan_pid=''
echo
echo "=== sanitized build ($asan):"
cat "$log"

[ "$plain_status" -eq 0 ] && [ "$asan_status" -eq 0 ]
