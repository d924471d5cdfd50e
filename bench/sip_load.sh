#!/usr/bin/env bash
# Load on SIP servers over UDP, side by side in one run: each server pinned to
# one core, sipp generators pinned to others, each rate held for HOLD seconds
# (longer than Timer J, so the lingering transactions reach their steady
# number). The servers:
#   service   braxo::Server as the service serves (build/bench/sip_responder
#             service): every request answered on the poller thread that read
#             it, INVITE, ACK and BYE through the dialog server (the INVITE's
#             answer waits for its ACK as a continuation, RespondSDPThen)
#   inline    braxo::Server whose handlers answer at once on the read task
#   tasks     the same handlers on tasks of their own
#   kamailio  kamailio answering statelessly (sl), one worker process
#   <mode>@<build folder>  the responder of another build in that mode (e.g.
#             service@../base/build: a branch against its base in one run)
# Reports per server and rate: calls (or OPTIONS) made, answered per second,
# failed, retransmissions, the server's CPU time, system calls, futex calls and
# context switches per transaction (a call is three: INVITE, ACK, BYE) over the last WINDOW
# seconds of the hold, its threads (all processes) and resident memory.
#   bench/sip_load.sh [options|calls|both]   (default both)
# Environment:
#   BUILD_DIR       build folder holding bench/sip_responder (default build)
#   SERVERS         servers to drive (default "service kamailio")
#   OPTIONS_RATES   OPTIONS per second to try (default "2000 4000 8000")
#   CALL_RATES      INVITE/200/ACK/BYE calls per second (default "800 1600 2400")
#   HOLD            seconds each rate is held (default 60)
#   WINDOW          seconds measured at the end of the hold (default 20)
#   SERVER_CPU      core of the server (default 2)
#   SIPP_CPUS       cores of the generators (default 3,4)
#   GENERATORS      sipp processes sharing the rate (default 2)
# The generators' sockets get 4 MiB buffers (sipp's own default is 64 kB), so
# a generator that stalls on a busy host does not drop the answers it gets.
# Needs sipp (sip-tester), kamailio and perf (linux-perf; falls back to strace -c).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-both}
BUILD_DIR=${BUILD_DIR:-build}
SERVERS=${SERVERS:-"service kamailio"}
OPTIONS_RATES=${OPTIONS_RATES:-"2000 4000 8000"}
CALL_RATES=${CALL_RATES:-"800 1600 2400"}
HOLD=${HOLD:-60}
WINDOW=${WINDOW:-20}
SERVER_CPU=${SERVER_CPU:-2}
SIPP_CPUS=${SIPP_CPUS:-3,4}
GENERATORS=${GENERATORS:-2}
responder="$BUILD_DIR/bench/sip_responder"
# The responder binary and mode of a server name ("mode" or "mode@build folder").
responder_of() { case $1 in *@*) echo "${1#*@}/bench/sip_responder ${1%%@*}" ;; *) echo "$responder $1" ;; esac; }
for srv in $SERVERS; do
  [ "$srv" = kamailio ] && continue
  read -r bin _ < <(responder_of "$srv")
  [ -x "$bin" ] || { echo "sip_load: build $bin first (cmake --build <build folder> --target sip_responder)"; exit 1; }
done
work=$(mktemp -d /tmp/sip_load.XXXXXX)
port=$((20000 + RANDOM % 20000))
clk=$(getconf CLK_TCK)

# Summed over the comma-separated pids of $1.
cpu_ticks() { local p t=0; for p in ${1//,/ }; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
status_kb() { local p t=0; for p in ${1//,/ }; do t=$((t + $(awk -v k="$2:" '$1 == k {print $2}' "/proc/$p/status"))); done; echo $t; }

# Context switches of every thread of the comma-separated pids of $1.
ctx_switches() {
  local p t=0
  for p in ${1//,/ }; do
    t=$((t + $(cat /proc/"$p"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}')))
  done
  echo $t
}

# Starts server $1 on port $2; prints its pids (comma-separated).
start_server() {
  local name=$1 p=$2
  if [ "$name" = kamailio ]; then
    cat >"$work/kamailio.cfg" <<CFG
#!KAMAILIO
debug=0
log_stderror=yes
children=1
auto_aliases=no
listen=udp:127.0.0.1:$p
loadmodule "sl.so"
loadmodule "textops.so"
request_route {
  if (is_method("ACK")) exit;
  if (is_method("INVITE")) {
    append_to_reply("Contact: <sip:127.0.0.1:$p>\r\n");
    sl_send_reply("200", "OK");
    exit;
  }
  sl_send_reply("200", "OK");
}
CFG
    taskset -c "$SERVER_CPU" kamailio -f "$work/kamailio.cfg" -DD -E -m 256 -M 16 -P "$work/kamailio.pid" \
      >/dev/null 2>"$work/server-kamailio.log" &
    local main=$!
    sleep 1
    local all=$main c
    for c in $(pgrep -P "$main"); do all="$all,$c"; done
    echo "$all"
  else
    local bin mode
    read -r bin mode < <(responder_of "$name")
    taskset -c "$SERVER_CPU" "$bin" "$p" "$mode" >/dev/null 2>"$work/server-${name//[^A-Za-z0-9_-]/_}.log" &
    echo $!
  fi
}

# Counts the system calls, the futex calls and the context switches of pids
# for secs seconds: prints "<all> <futex> <switches>" (strace gives no
# switches: they are then read from /proc, voluntary and not, every thread).
count_syscalls() {
  local pids=$1 secs=$2 out="$work/syscalls"
  if perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches -p "$pids" -x, -o "$out" \
    -- sleep "$secs" 2>/dev/null; then
    awk -F, '/raw_syscalls:sys_enter/ {a = $1} /sys_enter_futex/ {f = $1} /context-switches/ {c = $1}
      END {print a + 0, f + 0, c + 0}' "$out"
  else
    local args="" p c0 c1
    for p in ${pids//,/ }; do args="$args -p $p"; done
    c0=$(ctx_switches "$pids")
    # shellcheck disable=SC2086
    timeout -s INT "$secs" strace -c -f $args -o "$out" >/dev/null 2>&1 || true
    c1=$(ctx_switches "$pids")
    awk -v c=$((c1 - c0)) '/^100.00/ {a = $4} $NF == "futex" {f = $4} END {print a + 0, f + 0, c}' "$out"
  fi
}

# run <server> <kind> <rate>: one held rate; prints one result line.
run() {
  local server=$1 kind=$2 rate=$3
  local total=$((rate * HOLD)) scen tag=${server//[^A-Za-z0-9_-]/_}
  if [ "$kind" = options ]; then scen=(-sf bench/sipp/options.xml); else scen=(-sn uac -d 0); fi
  local spid
  spid=$(start_server "$server" "$port")
  sleep 0.5
  local per=$((rate / GENERATORS)) gpids=() g
  for g in $(seq 1 "$GENERATORS"); do
    taskset -c "$SIPP_CPUS" sipp "${scen[@]}" "127.0.0.1:$port" -i 127.0.0.1 -p $((port + g)) \
      -r "$per" -m $((total / GENERATORS)) -l 100000 -buff_size 4194304 -nostdin -timeout $((HOLD + 40))s -timeout_error \
      -trace_stat -stf "$work/stat-$tag-$kind-$rate-$g.csv" -fd 5 -trace_err -error_file "$work/err-$g.log" \
      >"$work/sipp-$g.log" 2>&1 &
    gpids+=($!)
  done
  sleep $((HOLD - WINDOW))
  local c0 c1 threads rss sys futex cs
  c0=$(cpu_ticks "$spid")
  read -r sys futex cs < <(count_syscalls "$spid" "$WINDOW")
  c1=$(cpu_ticks "$spid")
  threads=$(status_kb "$spid" Threads)
  rss=$(status_kb "$spid" VmRSS)
  local failed=0 retrans=0 made=0 ok=0 rc=0
  for g in "${gpids[@]}"; do wait "$g" || rc=1; done
  for g in $(seq 1 "$GENERATORS"); do
    local f="$work/stat-$tag-$kind-$rate-$g.csv"
    # The last line of sipp's statistics (';'-separated, named by the first line).
    read -r m s fl rt < <(awk -F';' 'NR == 1 {for (i = 1; i <= NF; i++) col[$i] = i; next}
      {last = $0} END {split(last, v, ";");
       print v[col["TotalCallCreated"]], v[col["SuccessfulCall(C)"]], v[col["FailedCall(C)"]], v[col["Retransmissions(C)"]]}' "$f")
    made=$((made + m)); ok=$((ok + s)); failed=$((failed + fl)); retrans=$((retrans + rt))
  done
  local main=${spid%%,*}
  kill -TERM "$main" 2>/dev/null || true
  while kill -0 "$main" 2>/dev/null; do sleep 0.2; done  # not a child of this shell
  local calls=$((rate * WINDOW)) per_tx=1
  [ "$kind" = calls ] && per_tx=3
  awk -v server="$server" -v kind="$kind" -v rate="$rate" -v made="$made" -v ok="$ok" -v failed="$failed" \
      -v retrans="$retrans" -v hold="$HOLD" -v cpu=$(( c1 - c0 )) -v clk="$clk" -v calls="$calls" -v tx="$per_tx" \
      -v sys="${sys:-0}" -v futex="${futex:-0}" -v cs="${cs:-0}" -v threads="$threads" -v rss="$rss" -v rc="$rc" 'BEGIN {
    printf "%-8s %-7s %6d/s  made %7d ok %7d (%6.0f/s) failed %5d retrans %6d | cpu %.3f ms/call | syscalls %.2f futex %.2f switches %.2f per tx | threads %5d rss %7.1f MB | %s\n",
      server, kind, rate, made, ok, ok / hold, failed, retrans, cpu * 1000 / clk / calls,
      sys / (calls * tx), futex / (calls * tx), cs / (calls * tx), threads, rss / 1024,
      (failed == 0 && retrans == 0 && rc == 0) ? "clean" : "NOT clean"}'
  port=$((port + GENERATORS + 1))
}

echo "sip_load: servers ($SERVERS) on core $SERVER_CPU, $GENERATORS sipp on $SIPP_CPUS, hold ${HOLD}s, measured over the last ${WINDOW}s (files in $work)"
if [ "$what" = options ] || [ "$what" = both ]; then
  for r in $OPTIONS_RATES; do
    for srv in $SERVERS; do run "$srv" options "$r"; done
  done
fi
if [ "$what" = calls ] || [ "$what" = both ]; then
  for r in $CALL_RATES; do
    for srv in $SERVERS; do run "$srv" calls "$r"; done
  done
fi
