#!/usr/bin/env bash
# usage: bench/users_per_location.sh [-n "1000 5000"] [--service [label=]path]... [--expire S] [--rate R]
# Runs bench/users_per_location.mjs: N softphones in one service process against nats-server and
# kamailio on loopback; the time until all run, threads, resident memory and descriptors per
# user, and the stop time (see that file).
#   -n LIST        numbers of softphones, one run each (default "1000 5000")
#   --service P    a calvox binary to measure; give it twice (or more) to compare builds side by
#                  side, e.g. --service main=../main/build/calvox --service new=build/calvox.
#                  Default: this tree's build/calvox, built first.
#   --expire S     registration expiry asked of the PBX (default 60)
#   --rate R       the service's register_rate (default: its own default)
# KEEP, LOG_LEVEL and TIMELINE in the environment reach the .mjs (see its header).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
usage() { sed -n '2,2p' "$0" | sed 's/^# //' >&2; exit 2; }
services=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) [ $# -ge 2 ] || usage; export N="$2"; shift 2 ;;
    --service) [ $# -ge 2 ] || usage; services+=("$2"); shift 2 ;;
    --expire) [ $# -ge 2 ] || usage; export EXPIRE="$2"; shift 2 ;;
    --rate) [ $# -ge 2 ] || usage; export RATE="$2"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "users_per_location: unknown argument $1" >&2; usage ;;
  esac
done
missing=()
for tool in node nats-server kamailio; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -d tests/e2e/node_modules/nats ] || missing+=("tests/e2e/node_modules (npm ci in tests/e2e)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "users_per_location: missing: ${missing[*]} (scripts/setup.sh installs them)" >&2
  exit 1
fi
if [ ${#services[@]} -eq 0 ]; then
  cmake --build "$B" --target calvox >/dev/null
  services=("service=$B/calvox")
fi
SERVICES=$(IFS=';'; echo "${services[*]}")
# Thousands of sockets: one SIP socket per softphone, and the peers' own.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
SERVICES="$SERVICES" exec node bench/users_per_location.mjs
