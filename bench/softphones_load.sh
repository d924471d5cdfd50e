#!/usr/bin/env bash
# Builds the service and runs bench/softphones_load.mjs (N softphones in one service process; see
# that file for the environment) in a loopback-only network namespace where the machine allows one.
set -euo pipefail; cd "$(dirname "$0")/.."; B=${BUILD_DIR:-build}; cmake -S . -B "$B" -G Ninja >/dev/null && cmake --build "$B" --target calvox -j"${JOBS:-4}" >/dev/null && CALVOX_BIN=$(realpath "$B")/calvox exec scripts/netns-run.sh node bench/softphones_load.mjs "$@"
