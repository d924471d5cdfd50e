#!/usr/bin/env bash
# Load on braxo::Server over UDP: the responder (build/bench/sip_responder)
# pinned to one core, sipp generators pinned to others, each rate held for
# HOLD seconds (longer than Timer J, so the lingering transactions reach
# their steady number). Reports per rate: calls made, failed calls,
# retransmissions, the responder's CPU time and system calls per call over
# the last WINDOW seconds of the hold, its threads and resident memory.
#   bench/sip_load.sh [options|calls|both]   (default both)
# Environment:
#   BUILD_DIR       build folder holding bench/sip_responder (default build)
#   OPTIONS_RATES   OPTIONS per second to try (default "1000 2000 4000")
#   CALL_RATES      INVITE/200/ACK/BYE calls per second (default "400 800 1600")
#   HOLD            seconds each rate is held (default 60)
#   WINDOW          seconds measured at the end of the hold (default 20)
#   SERVER_CPU      core of the responder (default 2)
#   SIPP_CPUS       cores of the generators (default 3,4)
#   GENERATORS      sipp processes sharing the rate (default 2)
#   HANDLERS        "inline" (the responder's handlers run on the read task,
#                   default) or "tasks" (on tasks of their own)
# The generators' sockets get 4 MiB buffers (sipp's own default is 64 kB), so
# a generator that stalls on a busy host does not drop the answers it gets.
# Needs sipp (sip-tester) and perf (linux-perf; falls back to strace -c).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-both}
BUILD_DIR=${BUILD_DIR:-build}
OPTIONS_RATES=${OPTIONS_RATES:-"1000 2000 4000"}
CALL_RATES=${CALL_RATES:-"400 800 1600"}
HOLD=${HOLD:-60}
WINDOW=${WINDOW:-20}
SERVER_CPU=${SERVER_CPU:-2}
SIPP_CPUS=${SIPP_CPUS:-3,4}
GENERATORS=${GENERATORS:-2}
HANDLERS=${HANDLERS:-inline}
responder="$BUILD_DIR/bench/sip_responder"
[ -x "$responder" ] || { echo "sip_load: build $responder first (cmake --build $BUILD_DIR --target sip_responder)"; exit 1; }
work=$(mktemp -d /tmp/sip_load.XXXXXX)
port=$((20000 + RANDOM % 20000))
clk=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# Counts the system calls of pid for secs seconds.
count_syscalls() {
  local pid=$1 secs=$2 out="$work/syscalls"
  if perf stat -e raw_syscalls:sys_enter -p "$pid" -x, -o "$out" -- sleep "$secs" 2>/dev/null; then
    awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$out"
  else
    timeout -s INT "$secs" strace -c -f -p "$pid" -o "$out" >/dev/null 2>&1 || true
    awk '/^100.00/ {print $4}' "$out"
  fi
}

# run <kind> <rate>: one held rate; prints one result line.
run() {
  local kind=$1 rate=$2
  local total=$((rate * HOLD)) scen
  if [ "$kind" = options ]; then scen=(-sf bench/sipp/options.xml); else scen=(-sn uac -d 0); fi
  taskset -c "$SERVER_CPU" "$responder" "$port" "$HANDLERS" 2>"$work/responder.log" &
  local spid=$!
  sleep 0.5
  local per=$((rate / GENERATORS)) gpids=() g
  for g in $(seq 1 "$GENERATORS"); do
    taskset -c "$SIPP_CPUS" sipp "${scen[@]}" "127.0.0.1:$port" -i 127.0.0.1 -p $((port + g)) \
      -r "$per" -m $((total / GENERATORS)) -l 100000 -buff_size 4194304 -nostdin -timeout $((HOLD + 40))s -timeout_error \
      -trace_stat -stf "$work/stat-$kind-$rate-$g.csv" -fd 5 -trace_err -error_file "$work/err-$g.log" \
      >"$work/sipp-$g.log" 2>&1 &
    gpids+=($!)
  done
  sleep $((HOLD - WINDOW))
  local t0 c0 c1 threads rss sys
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$spid")
  sys=$(count_syscalls "$spid" "$WINDOW")
  c1=$(cpu_ticks "$spid")
  threads=$(status_kb "$spid" Threads)
  rss=$(status_kb "$spid" VmRSS)
  local failed=0 retrans=0 made=0 ok=0 rc=0
  for g in "${gpids[@]}"; do wait "$g" || rc=1; done
  for g in $(seq 1 "$GENERATORS"); do
    local f="$work/stat-$kind-$rate-$g.csv"
    # The last line of sipp's statistics (';'-separated, named by the first line).
    read -r m s fl rt < <(awk -F';' 'NR == 1 {for (i = 1; i <= NF; i++) col[$i] = i; next}
      {last = $0} END {split(last, v, ";");
       print v[col["TotalCallCreated"]], v[col["SuccessfulCall(C)"]], v[col["FailedCall(C)"]], v[col["Retransmissions(C)"]]}' "$f")
    made=$((made + m)); ok=$((ok + s)); failed=$((failed + fl)); retrans=$((retrans + rt))
  done
  kill -TERM "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  local calls=$((rate * WINDOW))
  awk -v kind="$kind" -v rate="$rate" -v made="$made" -v ok="$ok" -v failed="$failed" -v retrans="$retrans" \
      -v cpu=$(( c1 - c0 )) -v clk="$clk" -v calls="$calls" -v sys="${sys:-0}" -v threads="$threads" -v rss="$rss" \
      -v rc="$rc" 'BEGIN {
    printf "%-7s %6d/s  calls %7d ok %7d failed %5d retrans %6d | cpu %.3f ms/call  syscalls %.1f/call | threads %4d rss %7.1f MB | %s\n",
      kind, rate, made, ok, failed, retrans, cpu * 1000 / clk / calls, sys / calls, threads, rss / 1024,
      (failed == 0 && retrans == 0 && rc == 0) ? "clean" : "NOT clean"}'
  port=$((port + GENERATORS + 1))
}

echo "sip_load: responder ($HANDLERS handlers) on core $SERVER_CPU, $GENERATORS sipp on $SIPP_CPUS, hold ${HOLD}s, measured over the last ${WINDOW}s (files in $work)"
if [ "$what" = options ] || [ "$what" = both ]; then
  for r in $OPTIONS_RATES; do run options "$r"; done
fi
if [ "$what" = calls ] || [ "$what" = both ]; then
  for r in $CALL_RATES; do run calls "$r"; done
fi
