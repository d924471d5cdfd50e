#!/usr/bin/env bash
# usage: bench/softphones_load.sh [-n "1 20 50"] [--service [label=]path]... [--window S] [--idle S] [--cpu C|none]
#                                 [--nice N] [--no-floor] [--idle-users M]
# Runs bench/softphones_load.mjs (N softphones in one service process against nats-server, coturn,
# kamailio, a sipp echo and headless Chromium; see that file for what it measures and for the
# environment it also reads) in a loopback-only network namespace where the machine allows one.
#   -n LIST          numbers of calls, one run each (default "1 20 50"; N in the environment too)
#   --service P      a calvox binary to measure; give it twice (or more) to compare builds side by
#                    side in one session, e.g. --service today=../main/build/calvox --service
#                    new=build/calvox (the last is checked against the first). Default: this tree's
#                    build/calvox, built first.
#   --window S       seconds of the call phase's CPU window (default 20)
#   --idle S         seconds of each idle phase, 0 to skip them (default 10)
#   --cpu C          the cores the service and the floor are pinned to, a taskset list (default the
#                    last core; none: no pinning); the peers (browser, PBX, far end, NATS) are then
#                    kept off them, so that they measure the service alone
#   --nice N         runs everything (service, floor, browser, peers) at niceness N: on a machine
#                    that other work keeps busy, a negative N (root) keeps the peers from falling
#                    behind; the table notes when they did (default: as started)
#   --no-floor       no bench/media_floor row and no latency capture
#   --idle-users M   M more softphones, registered at a registrar of their own, run idle through
#                    every phase; the CPU per call is then what the calls add to them (default 0)
# As root the namespace keeps the capabilities perf needs to count syscalls; an unprivileged one
# falls back to strace.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
usage() { sed -n '2,3p' "$0" | sed 's/^# //' >&2; exit 2; }
services=()
nice=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) [ $# -ge 2 ] || usage; export N="$2"; shift 2 ;;
    --service) [ $# -ge 2 ] || usage; services+=("$2"); shift 2 ;;
    --window) [ $# -ge 2 ] || usage; export WINDOW="$2"; shift 2 ;;
    --idle) [ $# -ge 2 ] || usage; export IDLE_WINDOW="$2"; shift 2 ;;
    --cpu) [ $# -ge 2 ] || usage; export CPU="$2"; shift 2 ;;
    --nice) [ $# -ge 2 ] || usage; nice=(nice -n "$2"); shift 2 ;;
    --no-floor) export FLOOR_BIN=none; shift ;;
    --idle-users) [ $# -ge 2 ] || usage; export IDLE_USERS="$2"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "softphones_load: unknown argument $1" >&2; usage ;;
  esac
done

# The peers, before anything is built.
missing=()
for tool in node nats-server turnserver kamailio sipp taskset${IDLE_USERS:+ kamcmd}; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || missing+=("chromium (${CHROMIUM:-/usr/bin/chromium}; set CHROMIUM)")
[ -d tests/e2e/node_modules/playwright-core ] || missing+=("tests/e2e/node_modules (npm ci in tests/e2e)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "softphones_load: missing: ${missing[*]}" >&2
  echo "softphones_load: scripts/setup.sh installs them (Debian: nats-server coturn kamailio sip-tester chromium)" >&2
  exit 1
fi
command -v perf >/dev/null || command -v strace >/dev/null ||
  echo "softphones_load: neither perf (linux-perf) nor strace: no syscall counts" >&2

targets=()
[ "${FLOOR_BIN:-}" = none ] || targets+=(media_floor)
[ ${#services[@]} -gt 0 ] || targets+=(calvox)
if [ ${#targets[@]} -gt 0 ]; then
  cmake -S . -B "$B" -G Ninja >/dev/null
  cmake --build "$B" --target "${targets[@]}" -j"${JOBS:-4}" >/dev/null
fi
[ "${FLOOR_BIN:-}" = none ] || export FLOOR_BIN=$(realpath "$B")/bench/media_floor

. bench/lib.sh
bench_services softphones_load "${services[@]}"

# The peers run on the cores the service is not pinned to: the runner and
# everything it starts but the service and the floor, which it pins itself.
bench_peer_cpus "$(($(nproc) - 1))"

# Thousands of idle softphones: one SIP socket each.
[ -z "${IDLE_USERS:-}" ] || ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec "${nice[@]}" "${peers[@]}" unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' node bench/softphones_load.mjs
fi
exec "${nice[@]}" "${peers[@]}" scripts/netns-run.sh node bench/softphones_load.mjs
