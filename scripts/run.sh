#!/usr/bin/env bash
# Runs calvox in the foreground.
#
#   bash scripts/run.sh [--with-pbx] [config]   (default: config/calvox.local.conf)
#
# Installs what is missing (scripts/setup.sh), builds the service and runs it.
# When the configuration's NATS URL names a loopback address on which nothing
# listens, a local nats-server with JetStream is started there, its store under
# the run folder, with a WebSocket listener on loopback for the phone page
# (web/phone.html, served on http://127.0.0.1:$WEB_PORT/); likewise a STUN
# server (coturn) for a loopback stun_server. Any other NATS or STUN server is
# used as it is and nothing is started.
#
# --with-pbx also starts, on loopback, kamailio as the PBX on 127.0.0.1:$PBX_PORT
# with the digest users 1001 and 1002, and baresip registered there as 1002: it
# answers every call at once and plays a 440 Hz tone. It calls 1001 when told
# on its UDP console: echo '/dial 1001' >/dev/udp/127.0.0.1/$FAR_END_CONSOLE_PORT
#
# Ctrl-C stops the service cleanly, then what this script started, by process
# id, in the reverse order of starting.
#   BUILD_DIR   build folder (default: build)
#   CALVOX_BIN  a built service binary to run instead; no setup, no build
#   RUN_DIR     run folder for the JetStream store, the peers' configurations
#               and logs (default: run; the service's own log file is the
#               configuration's [log] filename, run/calvox.log in the local one)
#   WEB_PORT    the phone page's port (default 8080); NATS_WS_PORT the NATS
#               WebSocket listener's (default 4223)
#   PBX_PORT    kamailio's UDP port (default 5060); PBX_PASSWORD_1001 and
#               PBX_PASSWORD_1002 the users' passwords (default "secret" each;
#               no ";" in them); FAR_END_PORT baresip's SIP port (default 5080),
#               FAR_END_CONSOLE_PORT its console's UDP port (default 5555)
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_PBX=0
CONFIG=config/calvox.local.conf
for arg in "$@"; do
  case "$arg" in
    --with-pbx) WITH_PBX=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run: unknown option $arg (try --help)" >&2; exit 2 ;;
    *) CONFIG=$arg ;;
  esac
done
BUILD_DIR=${BUILD_DIR:-build}
RUN_DIR=${RUN_DIR:-run}
WEB_PORT=${WEB_PORT:-8080}
NATS_WS_PORT=${NATS_WS_PORT:-4223}
PBX_PORT=${PBX_PORT:-5060}
FAR_END_PORT=${FAR_END_PORT:-5080}
FAR_END_CONSOLE_PORT=${FAR_END_CONSOLE_PORT:-5555}
PBX_PASSWORD_1001=${PBX_PASSWORD_1001:-secret}
PBX_PASSWORD_1002=${PBX_PASSWORD_1002:-secret}
[ -f "$CONFIG" ] || { echo "run: no configuration file $CONFIG" >&2; exit 1; }

if [ -n "${CALVOX_BIN:-}" ]; then
  [ -x "$CALVOX_BIN" ] || { echo "run: CALVOX_BIN=$CALVOX_BIN is not an executable" >&2; exit 1; }
else
  bash scripts/setup.sh
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target calvox --parallel "$(nproc)"
  CALVOX_BIN=$BUILD_DIR/calvox
fi
mkdir -p "$RUN_DIR"
RUN_DIR=$(cd "$RUN_DIR" && pwd)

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
# wait_for WHAT CHECK...: runs CHECK until it succeeds, for at most 20 s.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  echo "run: $what did not come up, see $RUN_DIR" >&2
  exit 1
}

# Every peer runs in its own session, so that Ctrl-C reaches the service first
# and the peers outlive its clean stop (the alive entry is deleted through
# NATS, the softphones unregister at the PBX).
names=()
started=()
start() {
  local name=$1 log=$2
  shift 2
  setsid "$@" </dev/null >"$log" 2>&1 &
  started+=($!)
  names+=("$name")
  echo "run: started $name (pid $!, log $log)"
}
stop_started() {
  local i pid
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid=${started[i]}
    # setsid made each its own process group: the signals reach the workers
    # it forked too (kamailio's), and none is left behind.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started=()
  names=()
}
trap stop_started EXIT

# NATS: nats://host:port (the port defaults to 4222). Of a list of servers
# (comma-separated) only a single loopback one gets a server started here: a
# cluster is the operator's to run.
url=$(ini_get nats url)
case "$url" in *,*) url="" ;; esac
hostport=${url#*://}; hostport=${hostport%%/*}; hostport=${hostport##*@}
nats_host=${hostport%:*}; nats_port=${hostport##*:}
[ "$nats_port" != "$hostport" ] || nats_port=4222
nats_ws=""
if is_loopback "$nats_host" && ! tcp_listening "$nats_port"; then
  cat >"$RUN_DIR/nats.conf" <<EOF
# Written by scripts/run.sh: loopback only.
listen: "127.0.0.1:$nats_port"
jetstream { store_dir: "$RUN_DIR/jetstream" }
websocket { listen: "127.0.0.1:$NATS_WS_PORT", no_tls: true }
EOF
  start nats-server "$RUN_DIR/nats-server.log" nats-server -c "$RUN_DIR/nats.conf"
  wait_for nats-server tcp_listening "$nats_port"
  wait_for "nats-server's WebSocket listener" tcp_listening "$NATS_WS_PORT"
  nats_ws="ws://127.0.0.1:$NATS_WS_PORT"
fi

# STUN: stun:host:port (the port defaults to 3478).
stun=$(ini_get webrtc stun_server)
if [ -z "$stun" ]; then
  echo "run: [webrtc] stun_server is empty: every browser offer will be refused" >&2
else
  stun_hp=${stun#stun:}; stun_host=${stun_hp%:*}; stun_port=${stun_hp##*:}
  [ "$stun_port" != "$stun_hp" ] || stun_port=3478
  if is_loopback "$stun_host" && ! udp_listening "$stun_port"; then
    start stun "$RUN_DIR/stun.log" turnserver -n --stun-only --listening-ip=127.0.0.1 \
      --listening-port="$stun_port" --no-cli --no-tls --no-dtls --log-file=stdout \
      --pidfile "$RUN_DIR/turnserver.pid" --db "$RUN_DIR/turndb"
  fi
fi

if [ "$WITH_PBX" = 1 ]; then
  udp_listening "$PBX_PORT" && { echo "run: UDP port $PBX_PORT is taken; set PBX_PORT" >&2; exit 1; }
  udp_listening "$FAR_END_PORT" && { echo "run: UDP port $FAR_END_PORT is taken; set FAR_END_PORT" >&2; exit 1; }
  udp_listening "$FAR_END_CONSOLE_PORT" &&
    { echo "run: UDP port $FAR_END_CONSOLE_PORT is taken; set FAR_END_CONSOLE_PORT" >&2; exit 1; }
  # kamailio: the PBX configuration of the end-to-end tests.
  mkdir -p "$RUN_DIR/pbx"
  tables="\$sht(users=>1001) = \"$PBX_PASSWORD_1001\"; \$sht(users=>1002) = \"$PBX_PASSWORD_1002\";"
  awk -v port="$PBX_PORT" -v tables="$tables" '{ gsub(/@PORT@/, port); i = index($0, "@TABLES@");
      if (i) $0 = substr($0, 1, i - 1) tables substr($0, i + 8); print }' \
    tests/e2e/testdata/kamailio.cfg.in >"$RUN_DIR/pbx/kamailio.cfg"
  start kamailio "$RUN_DIR/kamailio.log" kamailio -f "$RUN_DIR/pbx/kamailio.cfg" -DD -E \
    -Y "$RUN_DIR/pbx" -w "$RUN_DIR/pbx"
  wait_for kamailio udp_listening "$PBX_PORT"

  # baresip as 1002: registered at the PBX, answers at once, plays a tone and
  # throws away what it hears; its console takes commands such as "/dial 1001".
  mkdir -p "$RUN_DIR/baresip"
  cat >"$RUN_DIR/baresip/config" <<EOF
# Written by scripts/run.sh.
poll_method epoll
net_interface 127.0.0.1
sip_listen 127.0.0.1:$FAR_END_PORT
audio_source ausine,440
ausrc_srate 48000
ausrc_channels 2
audio_player aufile,/dev/null
audio_alert aufile,/dev/null
rtp_ports 17000-17099
module_path /usr/lib/baresip/modules
module g711.so
module ausine.so
module aufile.so
module cons.so
cons_listen 127.0.0.1:$FAR_END_CONSOLE_PORT
module_app account.so
module_app menu.so
EOF
  echo "<sip:1002@127.0.0.1:$PBX_PORT>;auth_pass=$PBX_PASSWORD_1002;answermode=auto;audio_codecs=PCMA;regint=600" \
    >"$RUN_DIR/baresip/accounts"
  start baresip "$RUN_DIR/baresip.log" baresip -v -f "$RUN_DIR/baresip"
  wait_for "baresip's registration" grep -q "E2E REGISTERED 1002" "$RUN_DIR/kamailio.log"
  echo "run: PBX on udp 127.0.0.1:$PBX_PORT: users 1001 and 1002 (baresip, answers with a tone;" \
    "it calls 1001 on: echo '/dial 1001' >/dev/udp/127.0.0.1/$FAR_END_CONSOLE_PORT)"
fi

# The phone page, when this script's nats-server gives it a WebSocket.
if [ -n "$nats_ws" ]; then
  tcp_listening "$WEB_PORT" && { echo "run: TCP port $WEB_PORT is taken; set WEB_PORT" >&2; exit 1; }
  start phone-page "$RUN_DIR/phone-page.log" node scripts/phone-page.mjs --port "$WEB_PORT" --nats "$nats_ws"
  wait_for "the phone page" tcp_listening "$WEB_PORT"
  echo "run: phone page on http://127.0.0.1:$WEB_PORT/ (NATS over WebSocket: $nats_ws)"
fi

# The service runs as a child so that the trap can stop the peers after it.
"$CALVOX_BIN" -config "$CONFIG" &
service=$!
echo "run: started calvox (pid $service)"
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
