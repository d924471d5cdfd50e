#!/usr/bin/env bash
# usage: bench/users_per_location.sh [-n "1000 5000"] [--service [label=]path]... [--pbx-delay "0 50"] [--cpu C|none]
#                                    [--expire S] [--rate R]
# Runs bench/users_per_location.mjs: N softphones in one service process against nats-server and
# kamailio on loopback; the time until all run, threads, resident memory and descriptors per
# user, idle CPU per 1,000 users, one more user and its dial, and the stop times (see that file).
# As root it runs in a loopback-only network namespace of its own.
#   -n LIST          numbers of softphones, one run each (default "1000 5000")
#   --service P      a calvox binary to measure; give it twice (or more) to compare builds side by
#                    side, e.g. --service main=../main/build/calvox --service new=build/calvox.
#                    Default: this tree's build/calvox, built first.
#   --pbx-delay LIST the PBX's round trip from the service in ms, one run each (default "0"):
#                    above 0 the service reaches kamailio through bench/udp_delay
#   --cpu C          the cores the service is pinned to, a taskset list (default the first half of
#                    the machine's cores; none: no pinning); nats-server, kamailio, sipp and the
#                    runner are then kept on the others
#   --expire S       registration expiry asked of the PBX (default 60); the idle CPU window lasts
#                    as long (IDLE_WINDOW in the environment sets it apart)
#   --rate R         the service's register_rate (default: its own default)
# KEEP, LOG_LEVEL, TIMELINE, IDLE_WINDOW, BASE_WINDOW and KEEPALIVE in the environment reach the .mjs
# (see its header).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}
usage() { sed -n '2,3p' "$0" | sed 's/^# //' >&2; exit 2; }
services=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) [ $# -ge 2 ] || usage; export N="$2"; shift 2 ;;
    --service) [ $# -ge 2 ] || usage; services+=("$2"); shift 2 ;;
    --pbx-delay) [ $# -ge 2 ] || usage; export PBX_DELAY="$2"; shift 2 ;;
    --cpu) [ $# -ge 2 ] || usage; export CPU="$2"; shift 2 ;;
    --expire) [ $# -ge 2 ] || usage; export EXPIRE="$2"; shift 2 ;;
    --rate) [ $# -ge 2 ] || usage; export RATE="$2"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "users_per_location: unknown argument $1" >&2; usage ;;
  esac
done
missing=()
for tool in node nats-server kamailio kamcmd sipp taskset; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -d tests/e2e/node_modules/nats ] || missing+=("tests/e2e/node_modules (npm ci in tests/e2e)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "users_per_location: missing: ${missing[*]} (scripts/setup.sh installs them)" >&2
  exit 1
fi
targets=(udp_delay)
[ ${#services[@]} -gt 0 ] || targets+=(calvox)
cmake --build "$B" --target "${targets[@]}" -j"${JOBS:-4}" >/dev/null
export UDP_DELAY_BIN=$(realpath "$B")/bench/udp_delay
. bench/lib.sh
bench_services users_per_location "${services[@]}"

# The service on its cores, everything else on the rest.
bench_peer_cpus "0-$(($(nproc) / 2 - 1))"

# Thousands of sockets: one SIP socket per softphone, and the peers' own.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# In the namespace the system picks the ports of its own choosing (the relay's
# sockets, one per softphone, and the peers') above the service's SIP range
# (under 41000).
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec "${peers[@]}" unshare -n sh -c 'ip link set lo up &&
    echo "41000 60999" >/proc/sys/net/ipv4/ip_local_port_range && exec "$0" "$@"' node bench/users_per_location.mjs
fi
exec "${peers[@]}" node bench/users_per_location.mjs
