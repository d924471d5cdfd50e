#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests (by default everything:
# the README's test command).
#   BUILD_DIR      build folder (default: build)
#   CMAKE_ARGS     extra CMake arguments (e.g. -DCALVOX_SANITIZE=ON)
#   BUILD_TARGETS  what to build (default: all; e.g. calvox_tests, or
#                  calvox_concurrent_tests for the ThreadSanitizer run)
#   CTEST_ARGS     extra ctest arguments (e.g. -L concurrent)
#   JOBS           parallel build and test jobs (default: nproc)
#   STEPS          "build", "test" or both (default): CI builds, then tests
#                  while the next build runs in the background
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout, so clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# CI sets CALVOX_SETUP_DONE once its setup stage has run.
[ -n "${CALVOX_SETUP_DONE:-}" ] || bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
STEPS=${STEPS:-build test}
if [[ " $STEPS " == *" build "* ]]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$BUILD_DIR" -G Ninja ${CMAKE_ARGS:-} >/dev/null
  targets=()
  for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
  cmake --build "$BUILD_DIR" --parallel "$JOBS" "${targets[@]}"
fi
if [[ " $STEPS " == *" test "* ]]; then
  # shellcheck disable=SC2086
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$JOBS" ${CTEST_ARGS:-}
fi
