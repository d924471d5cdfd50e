#!/usr/bin/env bash
# usage: bench/options_flood.sh [--service [label=]path]... [--bound label=N]... [--rate R] [--seconds S]
#                               [--after S] [--cpu C]
# Runs bench/options_flood.mjs: one calvox service with one softphone registered at kamailio
# (nats-server and kamailio on loopback) gets R distinct OPTIONS a second for S seconds from
# 127.0.0.1 at the softphone's SIP port; prints resident memory idle, at the peak and S seconds
# after the flood, and the memory added per lingering transaction. Runs in a loopback-only
# network namespace where the machine allows one.
#   --service P   a calvox binary to measure; give it twice to compare builds in one session,
#                 e.g. --service main=../main/build/calvox --service new=build/calvox.
#                 Default: this tree's build/calvox, built first.
#   --bound L=N   the most transactions build L keeps lingering per listener (its
#                 MaxLingeringServerTransactions), for the per-transaction figure; default
#                 unbounded (every answered request lingers)
#   --rate R      requests a second (default 30000)
#   --seconds S   seconds of flood (default 10)
#   --after S     seconds after the flood for the last figure (default 40)
#   --cpu C       the core the service is pinned to (default none)
# Needs node, nats-server, kamailio and ss (iproute2).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
usage() { sed -n '2,3p' "$0" | sed 's/^# //' >&2; exit 2; }
services=()
bounds=""
while [ $# -gt 0 ]; do
  case "$1" in
    --service) [ $# -ge 2 ] || usage; services+=("$2"); shift 2 ;;
    --bound) [ $# -ge 2 ] || usage; bounds+="$2;"; shift 2 ;;
    --rate) [ $# -ge 2 ] || usage; export RATE="$2"; shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; export FLOOD_SECONDS="$2"; shift 2 ;;
    --after) [ $# -ge 2 ] || usage; export AFTER="$2"; shift 2 ;;
    --cpu) [ $# -ge 2 ] || usage; export CPU="$2"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "options_flood: unknown argument $1" >&2; usage ;;
  esac
done
export BOUNDS=$bounds

missing=()
for tool in node nats-server kamailio ss; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -d tests/e2e/node_modules/nats ] || missing+=("tests/e2e/node_modules (npm ci in tests/e2e)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "options_flood: missing: ${missing[*]} (scripts/setup.sh installs them)" >&2
  exit 1
fi

targets=(options_flood)
[ ${#services[@]} -gt 0 ] || targets+=(calvox)
cmake -S . -B "$B" -G Ninja >/dev/null
cmake --build "$B" --target "${targets[@]}" -j"${JOBS:-4}" >/dev/null
export FLOOD_BIN=$(realpath "$B")/bench/options_flood

. bench/lib.sh
bench_services options_flood "${services[@]}"

if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' node bench/options_flood.mjs
fi
exec scripts/netns-run.sh node bench/options_flood.mjs
