#!/usr/bin/env bash
# Runs a command inside a fresh network namespace that has only loopback, so
# that a test's traffic (browser, STUN, media) cannot leave the machine.
# Where the machine allows no namespaces, the command runs as it is.
set -euo pipefail
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
echo "netns-run: no network namespace here; running on the host's network" >&2
exec "$@"
