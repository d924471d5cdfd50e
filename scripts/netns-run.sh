#!/usr/bin/env bash
# Runs a command inside a fresh network namespace that has only loopback, so
# that a test's traffic (browser, STUN, media) cannot leave the machine.
# With --default-route first, the namespace's default route goes over
# loopback too (from 127.0.0.2), for peers that take a network without one
# as down. The command sees CALVOX_NETNS=1 there. Where the machine allows
# no namespaces, the command runs as it is.
set -euo pipefail
route=true
if [ "${1:-}" = "--default-route" ]; then
  route="ip route add default dev lo src 127.0.0.2"
  shift
fi
# The ports the system picks for sockets bound to port 0 (the tests' own
# picks of a free port, the browser's, the peers') stay above 39000, out of
# the blocks below it that the tests hand the services as fixed ranges
# (tests/e2e/lib/harness.mjs, portBlock).
ephemeral='echo "39000 60999" >/proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true'
if unshare -rn true 2>/dev/null; then
  CALVOX_NETNS=1 exec unshare -rn sh -c "ip link set lo up && { $ephemeral; } && $route"' && exec "$0" "$@"' "$@"
fi
echo "netns-run: no network namespace here; running on the host's network" >&2
exec "$@"
