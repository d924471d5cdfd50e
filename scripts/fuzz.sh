#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (and only what they link) and
# runs them within one shared time budget: FUZZ_BUDGET seconds in all
# (default 240), split evenly among the targets (at least 10 s each);
# FUZZ_SECONDS, when set, gives every target that many seconds instead.
# FUZZ_JOBS targets run at once (default: nproc), each on one core, so the
# budget is fuzzing time summed over the targets, not wall time.
# Seeds are taken from fuzz/corpus/<target>/ when present; findings are left
# in $BUILD_DIR/findings/.
# CMAKE_ARGS adds CMake arguments: CI runs the fuzzers from the clang build
# of its sanitizer stage (BUILD_DIR=build-asan, the same arguments), which has
# built them already.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout, so clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
[ -n "${CALVOX_SETUP_DONE:-}" ] || bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_BUDGET=${FUZZ_BUDGET:-240}
JOBS=${JOBS:-$(nproc)}
FUZZ_JOBS=${FUZZ_JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DCALVOX_FUZZ=ON -DCALVOX_TESTS=OFF -DCALVOX_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" --parallel "$JOBS" --target calvox_fuzzers

mapfile -t targets < <(find "$BUILD_DIR/fuzz" -maxdepth 1 -type f -executable -name 'fuzz_*' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 1
fi
if [ -n "${FUZZ_SECONDS:-}" ]; then
  per=$FUZZ_SECONDS
else
  per=$((FUZZ_BUDGET / ${#targets[@]}))
  [ "$per" -ge 10 ] || per=10
fi
echo "fuzz: ${#targets[@]} targets, ${per}s each, ${FUZZ_JOBS} at a time"
mkdir -p "$BUILD_DIR/findings"
# fuzz_one <target>: one target for $per seconds; its log is $BUILD_DIR/<name>.log.
fuzz_one() {
  local t=$1 name work seeds
  name=$(basename "$t")
  work="$BUILD_DIR/corpus/$name"
  mkdir -p "$work"
  seeds="fuzz/corpus/${name#fuzz_}"
  if [ -d "$seeds" ]; then cp -n "$seeds"/* "$work"/ 2>/dev/null || true; fi
  "$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD_DIR/findings/$name-" "$work" >"$BUILD_DIR/$name.log" 2>&1
}
rm -f "$BUILD_DIR"/fuzz_*.rc
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$FUZZ_JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "fuzz: $(basename "$t") for ${per}s"
  (if fuzz_one "$t"; then echo 0; else echo 1; fi >"$BUILD_DIR/$(basename "$t").rc") &
  running=$((running + 1))
done
wait
passed=0
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  if [ "$(cat "$BUILD_DIR/$name.rc")" = 0 ]; then
    passed=$((passed + 1))
    echo "fuzz: $name $(grep -E '^stat::number_of_executed_units' "$BUILD_DIR/$name.log" || true)"
  else
    failed=$((failed + 1))
    echo "fuzz: $name FAILED"
    tail -n 60 "$BUILD_DIR/$name.log"
  fi
done
echo "fuzz: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
