#!/usr/bin/env bash
# Builds every fuzz/NAME_fuzz.cc as a libFuzzer target (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for FUZZ_SECONDS seconds (default 60).
#
# fuzz/corpus/NAME/ holds seed inputs and the inputs that once made NAME fail; they are run
# first, every time. New inputs found while fuzzing go to build-fuzz/corpus/NAME/, and the input
# of a failure to build-fuzz/artifacts/NAME/ (copy it into fuzz/corpus/NAME/ once fixed, and add
# a unit test for it).
#
#   FUZZ_SECONDS=10 make fuzz            # every target, ten seconds each
#   FUZZ_TARGETS="binder config" make fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++-16}  # needs std::source_location, which clang 14 lacks

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/*_fuzz.cc; do
    name=$(basename "$src" _fuzz.cc)
    targets+=("$name")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no fuzz/*_fuzz.cc" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DNOTICE_FUZZ=ON -DNOTICE_TESTS=OFF -DNOTICE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

failed=()
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  dirs=("$corpus")
  [ -d "fuzz/corpus/$name" ] && dirs+=("fuzz/corpus/$name")
  log="$build/$name.log"
  echo "fuzz: $name for ${seconds}s"
  if "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1; then
    grep -E '^Done|^#[0-9]+.*DONE' "$log" | tail -1 || true
  else
    failed+=("$name")
    tail -n 40 "$log"
    echo "fuzz: $name FAILED; input kept in $artifacts/, full output in $log"
  fi
done

echo "fuzz: $(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
