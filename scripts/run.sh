#!/usr/bin/env bash
# Runs calvox in the foreground.
#
#   bash scripts/run.sh [config]        (default: config/calvox.local.conf)
#
# Installs what is missing (scripts/setup.sh), builds the service and runs it.
# When the configuration's NATS URL names a loopback address on which nothing
# listens, a local nats-server with JetStream is started there, its store under
# the run folder; likewise a STUN server (coturn) for a loopback stun_server.
# Any other NATS or STUN server is used as it is and nothing is started.
# Ctrl-C stops the service cleanly, then what this script started.
#   BUILD_DIR  build folder (default: build)
#   RUN_DIR    run folder for the JetStream store and the peers' logs (default: run)
set -euo pipefail
cd "$(dirname "$0")/.."
CONFIG=${1:-config/calvox.local.conf}
BUILD_DIR=${BUILD_DIR:-build}
RUN_DIR=${RUN_DIR:-run}
[ -f "$CONFIG" ] || { echo "run: no configuration file $CONFIG" >&2; exit 1; }

bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target calvox --parallel "$(nproc)"
mkdir -p "$RUN_DIR"

# ini_get SECTION KEY: the key's value in the configuration (empty when absent).
ini_get() {
  awk -v s="$1" -v k="$2" '
    /^[ \t]*[;#]/ { next }
    /^[ \t]*\[/ { gsub(/^[ \t]*\[|\][ \t]*$/, ""); in_s = ($0 == s); next }
    in_s { i = index($0, "="); if (i == 0) next
           key = substr($0, 1, i - 1); gsub(/^[ \t]+|[ \t]+$/, "", key)
           if (key == k) { v = substr($0, i + 1); gsub(/^[ \t]+|[ \t]+$/, "", v); print v; exit } }
  ' "$CONFIG"
}
is_loopback() { case "$1" in 127.*|localhost|::1|\[::1\]) return 0 ;; *) return 1 ;; esac; }
tcp_listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
udp_listening() { ss -Hlun "sport = :$1" 2>/dev/null | grep -q .; }

started=()
stop_started() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap stop_started EXIT

# NATS: nats://host:port (the port defaults to 4222).
url=$(ini_get nats url)
hostport=${url#*://}; hostport=${hostport%%/*}; hostport=${hostport##*@}
nats_host=${hostport%:*}; nats_port=${hostport##*:}
[ "$nats_port" != "$hostport" ] || nats_port=4222
if is_loopback "$nats_host" && ! tcp_listening "$nats_port"; then
  echo "run: starting nats-server -js on 127.0.0.1:$nats_port (store: $RUN_DIR/jetstream)"
  # Its own session, so that Ctrl-C reaches the service first and NATS outlives
  # the service's clean stop (the alive entry is deleted through it).
  setsid nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$RUN_DIR/jetstream" \
    >"$RUN_DIR/nats-server.log" 2>&1 &
  started+=($!)
  for _ in $(seq 100); do tcp_listening "$nats_port" && break; sleep 0.1; done
  tcp_listening "$nats_port" || { echo "run: nats-server did not start, see $RUN_DIR/nats-server.log" >&2; exit 1; }
fi

# STUN: stun:host:port (the port defaults to 3478).
stun=$(ini_get webrtc stun_server)
if [ -z "$stun" ]; then
  echo "run: [webrtc] stun_server is empty: every browser offer will be refused" >&2
else
  stun_hp=${stun#stun:}; stun_host=${stun_hp%:*}; stun_port=${stun_hp##*:}
  [ "$stun_port" != "$stun_hp" ] || stun_port=3478
  if is_loopback "$stun_host" && ! udp_listening "$stun_port"; then
    echo "run: starting a STUN server on 127.0.0.1:$stun_port"
    setsid turnserver -n --stun-only --listening-ip=127.0.0.1 --listening-port="$stun_port" \
      --no-cli --no-tls --no-dtls --log-file=stdout >"$RUN_DIR/stun.log" 2>&1 &
    started+=($!)
  fi
fi

# The service runs as a child so that the trap can stop the peers after it.
"$BUILD_DIR/calvox" -config "$CONFIG" &
service=$!
trap 'kill -TERM "$service" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$service" && status=0 || status=$?
  # wait returns early (status > 128) when a trapped signal arrives: go on
  # waiting until the service itself has ended.
  kill -0 "$service" 2>/dev/null || break
done
trap - INT TERM
stop_started
exit "$status"
