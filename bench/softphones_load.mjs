#!/usr/bin/env node
// Load run of one calvox service process holding N softphones: nats-server,
// coturn (STUN), kamailio as the PBX with digest users, and a sipp far end
// that answers with PCMA and echoes every RTP packet; one headless Chromium
// page holds N peer connections, one per softphone, and N calls go from the
// browser through the service and kamailio to the echo. Reported, from
// /proc/<pid> of the service:
//   - resident memory (VmRSS) and threads with no softphones, with N
//     registered idle softphones, with their peer connections connected (the
//     browser sending audio, then silent), and in N bridged calls; per
//     softphone against the no-softphone baseline;
//   - CPU (utime + stime) over a window of each phase; per bridged call in
//     the call phase, with the packet rates the browser counted each way;
//   - softphones started, peer connections set up and calls set up per second;
//   - the media figures of the call phase, for each service build given and
//     for bench/media_floor (one epoll thread relaying the same number of
//     plain UDP calls), each pinned to the same core, in the same session:
//     CPU per call, syscalls and context switches per packet, threads, the
//     browser's loss and jitter, and the latency the relay adds.
//
// A packet is a datagram into or out of the relay: a call's 50 packets a
// second from the browser are read on the WebRTC leg and written on the SIP
// leg, the far end's echo is read on the SIP leg and written to the browser,
// so 200 packets a second per call (browser RTP counted by getStats() twice
// each way; STUN and RTCP not counted). Syscalls are counted by
// `perf stat -e raw_syscalls:sys_enter` (or `strace -c -f` where perf cannot
// count) in a window of their own, so that counting does not weigh on the
// CPU window; context switches are voluntary + nonvoluntary of every thread
// (/proc/<pid>/task/*/status) over the CPU window (a thread that ends within
// the window takes its switches with it). The added latency is taken from a
// capture of loopback (media_floor capture, the kernel's send time of every
// datagram): each packet the relay sends is matched with the packet it read
// (a packet passed on unchanged by its sequence number and time stamp, one
// renumbered by a constant difference against the call's other flow, see
// addedLatency), and the latency is the time between the two sends; p50/p99 over both
// directions, again in a window of its own. Loss is the browser's
// packetsLost (inbound-rtp) over the windows and, since the service
// renumbers what it sends to the browser, also the share of the browser's
// packets whose echo did not come back; jitter is the browser's inbound-rtp
// jitter at the end of the windows, max and median over the calls.
//
//   node bench/softphones_load.mjs        (bench/softphones_load.sh builds and runs it)
// Environment:
//   N             softphones and calls (default "1 20 50"); several run one
//                 after the other and are compared for linearity
//   SERVICES      builds to compare, "label=path" separated by ";" (default
//                 "service=$CALVOX_BIN"); each N runs every build in turn
//   FLOOR_BIN     bench/media_floor (default build/bench/media_floor); "none"
//                 skips the floor and the latency capture
//   CPU           the cores the service and the floor are pinned to (default
//                 the last one); "none" pins nothing
//   WINDOW        seconds measured in the call phase (default 20)
//   SYSCALL_WINDOW seconds in which syscalls are counted (default 10)
//   CAPTURE_WINDOW seconds of loopback captured for the latency (default 5)
//   IDLE_WINDOW   seconds measured in each idle phase (default 10; 0 skips
//                 the idle phases)
//   WARMUP        seconds between the last call set up and the window (default 5)
//   CALVOX_BIN    the service (default build/calvox)
//   PERF          when set, `perf record` samples the service for PERF seconds
//                 after the call window and the top symbols are printed
//   PERF_ARGS     perf record's sampling options (default
//                 "--call-graph dwarf,16384 -F 400": the build keeps no frame
//                 pointers, so call chains come from DWARF unwinding)
//   KEEP          when set, the work folder (logs, configuration) is kept; a
//                 failed run always keeps it
//   IDLE_USERS    softphones that run idle beside the calls' (default 0): put
//                 at once before the first phase, registered at a registrar of
//                 their own (kamailio letting every user in), and running
//                 through every phase. The first phase then holds them, every
//                 per-softphone figure is the calls' softphones' against it,
//                 and the CPU per call is the call phase's less that phase's
import { execFileSync, execSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { calvoxBin, eventually, launchChromium, natsClient, portBlock, Proc, putEntriesAtOnce, runningCount, sc,
  startKamailio, startNats, startOpenRegistrar, startStun, tmpDir, userHash, writeConfig, freePort }
  from '../tests/e2e/lib/harness.mjs';
import { servePhonePage } from '../scripts/phone-page.mjs';

const Ns = (process.env.N || '1 20 50').split(/[\s,]+/).filter(Boolean).map(Number);
const WINDOW = Number(process.env.WINDOW || 20);
const SYSCALL_WINDOW = Number(process.env.SYSCALL_WINDOW || 10);
const CAPTURE_WINDOW = Number(process.env.CAPTURE_WINDOW || 5);
const IDLE_WINDOW = Number(process.env.IDLE_WINDOW || 10);
const IDLE_USERS = Number(process.env.IDLE_USERS || 0);
const services = (process.env.SERVICES || `service=${calvoxBin}`).split(';').filter(Boolean).map((s) => {
  const eq = s.indexOf('=');
  return eq > 0 ? { label: s.slice(0, eq), path: s.slice(eq + 1) } : { label: path.basename(path.dirname(s)), path: s };
});
const floorBin = process.env.FLOOR_BIN || path.resolve('build/bench/media_floor');
const cpu = process.env.CPU || String(os.cpus().length - 1);
// The command that starts cmd pinned to the measured core.
const pinned = (cmd, args) => (cpu === 'none' ? [cmd, args] : ['taskset', ['-c', cpu, cmd, ...args]]);
const WARMUP = Number(process.env.WARMUP || 5);
const PERF = Number(process.env.PERF || 0);
const here = path.dirname(fileURLToPath(import.meta.url));
const clk = Number(execSync('getconf CLK_TCK').toString().trim());
const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));
const farEnd = '2000';

// utime + stime of pid (fields 14 and 15 of /proc/<pid>/stat; the command
// name in field 2 may hold blanks, so count from its closing parenthesis).
const cpuTicks = (stat) => {
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
};
const statusKb = (pid, key) => {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : NaN;
};
// Resident kB of the service by kind of mapping: thread stacks (anonymous
// mappings of the default 8 MB stack size), malloc (the heap and anonymous
// mappings inside the 64 MB reservations of malloc's arenas), other
// anonymous memory, and files (code and data of the binary and libraries).
const rssSplit = (pid) => {
  const out = { stacks: 0, malloc: 0, anon: 0, files: 0 };
  let kind = 'anon';
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    // start-end perms offset dev inode [name]
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/);
    if (head) {
      const sizeKb = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024;
      const name = head[3];
      if (name === '[heap]') kind = 'malloc';
      else if (name.startsWith('/')) kind = 'files';
      else if (name !== '') kind = 'anon';
      else if (sizeKb === 8192) kind = 'stacks';
      // An arena's used part, or a chunk malloc mapped on its own (>= 128 kB).
      else if (sizeKb >= 132 && sizeKb <= 65536) kind = 'malloc';
      else kind = 'anon';
      continue;
    }
    const rss = line.match(/^Rss:\s+(\d+) kB/);
    if (rss) out[kind] += Number(rss[1]);
  }
  return out;
};

// CPU ticks per thread name (threads of one kind summed).
const threadTicks = (pid) => {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let stat;
    try { stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8'); } catch { continue; }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/[0-9]+$/, '#');
    out.set(name, (out.get(name) || 0) + cpuTicks(stat));
  }
  return out;
};

// Holds for secs seconds and reports the service's CPU share of one core
// (percent), resident memory, threads and the busiest thread kinds.
// With secs 0 only the snapshot (memory, threads) is taken.
async function measure(pid, secs, during = async () => {}) {
  const extra0 = await during();
  const t0 = process.hrtime.bigint();
  const c0 = cpuTicks(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  const th0 = threadTicks(pid);
  const cs0 = ctxSwitches(pid);
  await sleep(secs);
  const c1 = cpuTicks(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  const th1 = threadTicks(pid);
  const cs1 = ctxSwitches(pid);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const extra1 = await during();
  const threads = [...th1].map(([name, t]) => [name, (t - (th0.get(name) || 0)) / clk / wall * 100])
    .filter(([, pct]) => pct > 0).sort((a, b) => b[1] - a[1]);
  return { cpuPct: secs > 0 ? (c1 - c0) / clk / wall * 100 : NaN, wall, rssKb: statusKb(pid, 'VmRSS'),
    split: rssSplit(pid), threads: statusKb(pid, 'Threads'), switches: cs1 - cs0,
    busiest: threads.slice(0, 6), extra0, extra1 };
}

// Voluntary + nonvoluntary context switches of every thread of pid.
function ctxSwitches(pid) {
  let n = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let st;
    try { st = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8'); } catch { continue; }
    for (const m of st.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) n += Number(m[1]);
  }
  return n;
}

// How syscalls are counted here: perf where it counts the tracepoint (it does
// not inside an unprivileged user namespace), strace otherwise, else none.
let syscallCounter;
function syscallTool() {
  if (syscallCounter !== undefined) return syscallCounter;
  const perf = spawnSync('perf', ['stat', '-x,', '-e', 'raw_syscalls:sys_enter', 'true'], { encoding: 'utf8' });
  const strace = spawnSync('strace', ['-V'], { encoding: 'utf8' });
  if (!perf.error && Number(perf.stderr.split(',')[0]) > 0) syscallCounter = 'perf';
  else if (!strace.error && strace.status === 0) syscallCounter = 'strace';
  else syscallCounter = '';
  if (syscallCounter !== 'perf') {
    log(`perf cannot count raw_syscalls:sys_enter here (${(perf.stderr || String(perf.error)).trim().split('\n').pop()}); ` +
      (syscallCounter ? 'counting syscalls with strace -c -f (it slows the process while counting)' : 'no syscall counts'));
  }
  return syscallCounter;
}

// Syscalls (and, with perf, context switches) of every thread of pid over
// secs seconds; during() is sampled before and after, as in measure().
async function countSyscalls(pid, secs, during = async () => {}) {
  const tool = syscallTool();
  const extra0 = await during();
  const t0 = process.hrtime.bigint();
  let syscalls = NaN;
  let switches = NaN;
  if (tool === 'perf') {
    const p = new Proc('perf', 'perf', ['stat', '-x,', '-e', 'raw_syscalls:sys_enter,context-switches', '-p', String(pid),
      '--', 'sleep', String(secs)]);
    await p.exited;
    for (const line of p.out.split('\n')) {
      const f = line.split(',');
      if (f[2] === 'raw_syscalls:sys_enter') syscalls = Number(f[0]);
      if (f[2] === 'context-switches') switches = Number(f[0]);
    }
  } else if (tool === 'strace') {
    const p = new Proc('strace', 'strace', ['-c', '-f', '-p', String(pid)]);
    await sleep(secs);
    p.signal('SIGINT');
    await p.exited;
    const total = p.out.split('\n').find((l) => /\stotal\s*$/.test(l));
    if (total) syscalls = Number(total.trim().split(/\s+/)[3]);
  } else {
    await sleep(secs);
  }
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const extra1 = await during();
  return { syscalls, switches, wall, extra0, extra1, tool };
}

// Captures secs seconds of loopback with media_floor and returns the latency
// a relay adds (see the head of this file). classify(src, dst) tells a
// datagram into the relay ({ dir: 'in', side }) from one it sends
// ({ dir: 'out', side }); the relay reads on one side and writes on the other.
async function addedLatency(dir, secs, classify) {
  if (floorBin === 'none') return null;
  const file = path.join(dir, `capture-${Date.now()}.txt`);
  const p = new Proc('capture', floorBin, ['capture', String(secs), file]);
  const r = await p.exited;
  if (r.code !== 0) {
    log(`loopback capture failed: ${p.out.trim()}`);
    return null;
  }
  const pk = [];
  let t0;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const f = line.split(' ');
    if (f.length < 7) continue;
    const b0 = Number(f[3]);
    const pt = Number(f[4]) & 0x7f;
    if ((b0 & 0xc0) !== 0x80 || (pt >= 72 && pt <= 79)) continue;  // not RTP, or RTCP
    const src = Number(f[1]);
    const dst = Number(f[2]);
    const c = classify(src, dst);
    if (!c) continue;
    const ns = BigInt(f[0]);
    if (t0 === undefined) t0 = ns;
    pk.push({ t: Number(ns - t0) / 1e3, flow: `${src}>${dst}`, ...c, seq: Number(f[5]), ts: f[7], ssrc: f[8] });
  }
  if (!process.env.KEEP) fs.rmSync(file, { force: true });
  pk.sort((a, b) => a.t - b.t);
  // Which flow into the relay each flow out of it carries. A packet the relay
  // passes on unchanged (the browser's RTP towards the far end keeps its
  // sequence number and time stamp) names its flow exactly: votes of each
  // packet sent against every packet read on the other side in the 20 ms
  // before it with the same sequence number and time stamp. A flow that the
  // relay renumbers (the far end's echo, towards the browser) is the reverse
  // of a flow into it (a>b out, b>a in): the call's other flow in is then the
  // reverse of the one that b>a went out on, and only the sequence difference
  // is left to find, by votes against that one flow. Where neither holds,
  // votes against every flow and every difference (which ties between calls
  // whose packets keep the same pace).
  const reverse = (flow) => flow.split('>').reverse().join('>');
  const best = new Map();  // out flow -> [in flow, difference]
  const vote = (votes, key, n = 1) => votes.set(key, (votes.get(key) || 0) + n);
  const elect = (votes) => {
    const won = new Map();  // out flow -> [in flow, difference, votes]
    for (const [key, n] of votes) {
      const [o, i, d] = key.split('|');
      if (!won.has(o) || won.get(o)[2] < n) won.set(o, [i, Number(d), n]);
    }
    return won;
  };
  const eachAgainst = (fn) => {
    const recent = { web: [], sip: [] };
    for (const q of pk) {
      if (q.dir === 'in') { recent[q.side].push(q); continue; }
      const r = recent[q.side === 'web' ? 'sip' : 'web'];
      while (r.length && r[0].t < q.t - 20000) r.shift();
      for (const i of r) fn(q, i);
    }
  };
  const exact = new Map();
  eachAgainst((q, i) => {
    // The same SSRC as well counts twice: a relay that keeps it (the floor,
    // whose calls share their sequence numbers and time stamps) is told apart
    // by it.
    if (q.seq === i.seq && q.ts !== undefined && q.ts === i.ts) vote(exact, `${q.flow}|${i.flow}|0`, q.ssrc === i.ssrc ? 2 : 1);
  });
  for (const [o, [i, d]] of elect(exact)) best.set(o, [i, d]);
  const outOf = new Map([...best].map(([o, [i]]) => [i, o]));  // in flow -> the flow it went out on
  const partner = new Map();  // out flow -> the call's other in flow
  for (const q of pk) {
    if (q.dir !== 'out' || best.has(q.flow) || partner.has(q.flow)) continue;
    const other = outOf.get(reverse(q.flow));
    if (other !== undefined) partner.set(q.flow, reverse(other));
  }
  const loose = new Map();
  eachAgainst((q, i) => {
    if (best.has(q.flow)) return;
    const p = partner.get(q.flow);
    if (p === undefined || p === i.flow) vote(loose, `${q.flow}|${i.flow}|${(q.seq - i.seq) & 0xffff}`);
  });
  for (const [o, [i, d]] of elect(loose)) best.set(o, [i, d]);
  const lastIn = new Map();  // `${in flow}|${seq}` -> time
  const lat = [];
  let sent = 0;
  for (const q of pk) {
    if (q.dir === 'in') { lastIn.set(`${q.flow}|${q.seq}`, q.t); continue; }
    sent++;
    const b = best.get(q.flow);
    if (!b) continue;
    const t = lastIn.get(`${b[0]}|${(q.seq - b[1]) & 0xffff}`);
    if (t !== undefined && t <= q.t && q.t - t < 1e6) lat.push(q.t - t);
  }
  lat.sort((a, b) => a - b);
  const pct = (x) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(x * lat.length))] : NaN);
  return { matched: lat.length, sent, p50: pct(0.5), p99: pct(0.99), max: lat.length ? lat[lat.length - 1] : NaN };
}

const median = (v) => {
  const s = [...v].filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
const max = (v) => {
  const f = v.filter(Number.isFinite);
  return f.length ? Math.max(...f) : NaN;
};

// Resolves once proc's output from offset `from` holds re n times; the time
// is taken on the output that completes the count, not on a poll.
const waitCount = (proc, re, n, from, timeoutMs) => new Promise((resolve, reject) => {
  const g = new RegExp(re.source, 'g');
  let seen = 0;
  let pos = from;
  const check = () => {
    g.lastIndex = pos;
    while (g.exec(proc.out)) { seen++; pos = g.lastIndex; }
    if (seen < n) return;
    clearTimeout(timer);
    proc.waiters = proc.waiters.filter((w) => w !== check);
    resolve(Date.now());
  };
  const timer = setTimeout(() => {
    proc.waiters = proc.waiters.filter((w) => w !== check);
    reject(new Error(`${proc.name}: ${seen} of ${n} ${re} within ${timeoutMs} ms`));
  }, timeoutMs);
  proc.waiters.push(check);
  check();
});

// p, or a failure after ms.
function bounded(p, ms, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

// Runs fns with at most `limit` of them in flight; resolves to their results.
async function pooled(limit, fns) {
  const results = new Array(fns.length);
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(limit, fns.length) }, async () => {
    while (next < fns.length) {
      const i = next++;
      results[i] = await fns[i]();
    }
  }));
  return results;
}

// The page: the phone page (web/) with N of its peer connections
// (web/peer.js), one microphone track shared by all; signalling goes through
// calvoxRequest (the Node side's NATS client), each offer once its candidates
// are gathered and those in one request after the answer.
async function pageSetup() {
  window.pcs = [];
  window.media = await navigator.mediaDevices.getUserMedia({ audio: true });
  window.openPc = async (i, user, handshakeId) => {
    const candidates = [];
    const peer = await window.phone.openPeer({ media: window.media, play: false,
      onCandidate: (c) => candidates.push(c) });
    window.pcs[i] = peer;
    const offer = await peer.offer();
    await Promise.race([peer.gathered, new Promise((resolve) => setTimeout(resolve, 5000))]);
    const sdp = JSON.parse(await window.calvoxRequest(user, 'sdp',
      JSON.stringify([[['offer', offer, null, handshakeId]]])));
    if (sdp[0] !== 1) throw new Error(`sdp ${user}: ${JSON.stringify(sdp)}`);
    await peer.accept(sdp[1][1]);
    const cand = JSON.parse(await window.calvoxRequest(user, 'candidate',
      JSON.stringify([[[candidates.map((candidate) => ({ candidate })), null, handshakeId]]])));
    if (cand[0] !== 1) throw new Error(`candidate ${user}: ${JSON.stringify(cand)}`);
  };
  window.addRemote = async (i, list) => { await window.pcs[i]?.addCandidates(list); };
  // Stops or resumes every connection's outgoing audio (no RTP while stopped).
  window.setSending = async (on) => {
    for (const peer of window.pcs) await peer.setSending(on);
  };
  window.allStats = async () => Promise.all(window.pcs.map(async (peer) => {
    const s = await peer.stats();
    return { state: s.connectionState, inbound: s.inboundPackets, outbound: s.outboundPackets, lost: s.inboundLost,
      jitter: s.inboundJitter, ts: s.inboundTimestamp };
  }));
}

const log = (s) => process.stderr.write(`softphones_load: ${s}\n`);

// One run with N softphones, each peer started afresh and stopped by its
// process id; prints the run's table and resolves to its figures.
async function run(N, service) {
  const users = Array.from({ length: N }, (_, i) => String(1000 + i));
  const procs = [];
  let browser;
  let server;
  const dir = tmpDir();
  try {
    return await measureRun(N, service, users, dir, procs, (b, s) => { browser = b; server = s; });
  } catch (e) {
    const svc = procs.find((p) => p.name === 'calvox');
    if (svc) e.message += `\ncalvox output (tail):\n${svc.out.slice(-3000)}`;
    process.env.KEEP = process.env.KEEP || '1';
    throw e;
  } finally {
    if (browser) await bounded(browser.close(), 30000, 'browser exit').catch(() => {});
    if (server) server.close();
    for (const p of procs.reverse()) await p.stop(10000);
    if (!process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function measureRun(N, service, users, dir, procs, keep) {
  log(`N=${N}, ${service.label} (${service.path}), work folder ${dir}`);
  const nats = await startNats(dir);
  procs.push(nats);
  const stun = await startStun(dir);
  procs.push(stun);
  const passwords = Object.fromEntries([...users, farEnd].map((u) => [u, `pw${u}`]));
  const pbx = await startKamailio(dir, passwords);
  procs.push(pbx);

  // The far end: the echo UAS, reached through kamailio by registering its
  // address as user 2000.
  const uasPort = await freePort();
  const echoPort = await freePort();
  const uas = new Proc('sipp-echo', 'sipp', ['-sf', path.join(here, 'sipp/echo_uas.xml'), '-i', '127.0.0.1',
    '-p', String(uasPort), '-mi', '127.0.0.1', '-mp', String(echoPort), '-rtp_echo', '-nostdin',
    '-trace_err', '-error_file', path.join(dir, 'sipp-echo-errors.log')], { cwd: dir });
  procs.push(uas);
  const reg = new Proc('sipp-register', 'sipp', ['-sf', path.join(here, 'sipp/register.xml'), `127.0.0.1:${pbx.port}`,
    '-i', '127.0.0.1', '-p', String(await freePort()), '-s', farEnd, '-au', farEnd, '-ap', passwords[farEnd],
    '-key', 'contact_port', String(uasPort), '-m', '1', '-nostdin', '-timeout', '20s', '-timeout_error'], { cwd: dir });
  const regExit = await reg.exited;
  if (regExit.code !== 0) throw new Error(`far end registration failed:\n${reg.out.slice(-3000)}`);

  let idlePbx;
  if (IDLE_USERS) {
    idlePbx = await startOpenRegistrar(dir, { name: 'idle-registrar' });
    procs.push(idlePbx);
  }

  const sipPorts = N + IDLE_USERS + 10;
  const mediaPorts = 4 * N + 100;
  const base = portBlock(Math.ceil((sipPorts + 2 * mediaPorts) / 1000) * 1000);
  const cfg = writeConfig(dir, { location: 'main', natsUrl: nats.url, sipBase: base, mediaBase: base + sipPorts,
    stunPort: stun.port, sipPorts, mediaPorts, registrationExpire: 600, logLevel: 'INFO' });
  const calvox = new Proc('calvox', ...pinned(service.path, ['-config', cfg]));
  procs.push(calvox);
  await calvox.waitFor(/no running calVoxs/, 30000);
  const pid = calvox.pid;
  const nc = await natsClient(nats.url);
  if (IDLE_USERS) {
    const idleUsers = Array.from({ length: IDLE_USERS }, (_, i) => String(300000 + i));
    await putEntriesAtOnce(nc, idleUsers, sc.encode(JSON.stringify({ host: '127.0.0.1', port: idlePbx.port,
      protocol: 'udp', password: 'secret', location: '127.0.0.1', type: '' })));
    await eventually(async () => (await runningCount(nc)) === IDLE_USERS, 60000 + IDLE_USERS * 10,
      `${IDLE_USERS} idle softphones in the alive entry`);
  }
  await sleep(3);
  const rows = [];
  const row = (phase, m, perCallPct) => rows.push({ phase, ...m, perCallPct });
  const idle = IDLE_WINDOW > 0 ? IDLE_WINDOW : 0;
  const baseline = await measure(pid, idle);
  row(IDLE_USERS ? `${IDLE_USERS} idle softphones` : 'no softphones', baseline);
  // What the calls add: with idle softphones, the call phase less the first.
  const floorCpu = IDLE_USERS && Number.isFinite(baseline.cpuPct) ? baseline.cpuPct : 0;

  // N softphones entries: each registers through kamailio.
  const started = waitCount(calvox, /Successfully started CalVox/, N, calvox.out.length, 60000 + N * 2000);
  started.catch(() => {});  // awaited below; a failure before then must not end the process unhandled
  let t0 = Date.now();
  await Promise.all(users.map((u) => nc.put('calvox-softphones', userHash(u), JSON.stringify({ host: '127.0.0.1',
    port: pbx.port, protocol: 'udp', password: passwords[u], location: '127.0.0.1', type: '' }))));
  const startRate = N / ((await started - t0) / 1000);
  await eventually(async () => (await runningCount(nc)) === N + IDLE_USERS, 30000,
    `${N + IDLE_USERS} softphones in the alive entry`);
  await sleep(3);
  row('registered, idle', await measure(pid, idle));

  // One page, N peer connections, signalled through the service.
  const server = await servePhonePage({ port: 0 });
  const browser = await launchChromium();
  keep(browser, server);
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/phone.html`);
  await page.waitForFunction(() => window.phone?.openPeer);
  await page.exposeFunction('calvoxRequest', async (user, type, body) =>
    JSON.stringify(await nc.request(user, type, JSON.parse(body))));
  // A page that stops answering (a starved renderer) fails the run instead of holding it.
  const evaluate = (fn, arg) => bounded(page.evaluate(fn, arg), 120000, 'answer from the page');
  await evaluate(pageSetup);
  const index = new Map(users.map((u, i) => [userHash(u), i]));
  nc.nc.subscribe('calvox.*.candidates', { callback: (err, m) => {
    if (err) return;
    const i = index.get(m.subject.split('.')[1]);
    if (i === undefined) return;
    const list = JSON.parse(new TextDecoder().decode(m.data)).candidates.map((c) => c.candidate);
    page.evaluate(([k, l]) => window.addRemote(k, l), [i, list]).catch(() => {});
  } });
  t0 = Date.now();
  await pooled(8, users.map((u, i) => () => evaluate(([k, user, hs]) => window.openPc(k, user, hs),
    [i, u, `hs-${u}-${Date.now().toString(36)}`])));
  await eventually(async () => (await evaluate(() => window.allStats())).every((s) => s.state === 'connected'),
    60000, `${N} peer connections connected`);
  const pcRate = N / ((Date.now() - t0) / 1000);
  await sleep(3);
  // The page's microphone track is live, so each connection already carries
  // browser->service RTP without a call (the service drops it).
  const connected = await measure(pid, idle, () => evaluate(() => window.allStats()));
  row('webrtc connected, no call', connected);
  // The same without browser audio: what connected, silent peers cost (ICE
  // consent checks, RTCP).
  if (idle) {
    await evaluate(() => window.setSending(false));
    await sleep(2);
  }
  const silent = await measure(pid, idle, () => evaluate(() => window.allStats()));
  row('webrtc connected, silent', silent);
  if (idle) await evaluate(() => window.setSending(true));

  // N calls to the echo; set up = the service logged the 200's arrival.
  const established = waitCount(calvox, /Call established/, N, calvox.out.length, 60000 + N * 1000);
  established.catch(() => {});
  t0 = Date.now();
  const dials = await Promise.all(users.map((u) => nc.request(u, 'dial', [[[farEnd]]])));
  const refused = dials.filter((d) => d[0] !== 1);
  if (refused.length) throw new Error(`${refused.length} dials refused, first: ${JSON.stringify(refused[0])}`);
  const callRate = N / ((await established - t0) / 1000);
  // A call that stays quiet (a starved peer) is counted in the table, not a failure of the run.
  await eventually(async () => {
    const a = await evaluate(() => window.allStats());
    await sleep(1);
    const b = await evaluate(() => window.allStats());
    return b.every((s, i) => s.inbound > a[i].inbound);
  }, 30000, 'echoed audio in every peer connection').catch((e) => log(e.message));
  await sleep(WARMUP);
  const inCall = await measure(pid, WINDOW, () => evaluate(() => window.allStats()));
  inCall.load = os.loadavg()[0];
  // Packets a second per call, over the time between the browser's two
  // reports (on a loaded machine a report may come seconds after it was
  // asked for, so the window's own length would not do).
  const rate = (m, k) => m.extra1.reduce((sum, s, i) => sum + (s[k] - m.extra0[i][k]) /
    ((s.ts - m.extra0[i].ts) / 1000 || m.wall), 0) / N;
  inCall.toService = rate(inCall, 'outbound');
  inCall.toBrowser = rate(inCall, 'inbound');
  inCall.quiet = inCall.extra1.filter((s, i) => s.inbound === inCall.extra0[i].inbound).length;
  row(`in call (${N} bridged)`, inCall, (inCall.cpuPct - floorCpu) / N);

  // The media figures: packets through the service counted by the browser
  // (each of its RTP packets is read and written once on the way out, and
  // its echo once on the way back).
  const stats = () => evaluate(() => window.allStats());
  const datagrams = (m) => 2 * N * (rate(m, 'outbound') + rate(m, 'inbound')) * m.wall;
  const sys = await countSyscalls(pid, SYSCALL_WINDOW, stats);
  const mediaMin = base + sipPorts;
  const iceMin = mediaMin + mediaPorts;
  const inSip = (p) => p >= mediaMin && p < iceMin;
  const inIce = (p) => p >= iceMin && p < iceMin + mediaPorts;
  const latency = await addedLatency(dir, CAPTURE_WINDOW, (src, dst) => {
    if (src === echoPort && inSip(dst)) return { dir: 'in', side: 'sip' };
    if (inSip(src) && dst === echoPort) return { dir: 'out', side: 'sip' };
    if (inIce(dst) && !inIce(src)) return { dir: 'in', side: 'web' };
    if (inIce(src) && !inIce(dst)) return { dir: 'out', side: 'web' };
    return null;
  });
  const end = await stats();
  const media = {
    label: service.label, N, cpuPerCall: (inCall.cpuPct - floorCpu) / N, threads: inCall.threads,
    packetsPerCall: datagrams(inCall) / N / inCall.wall,
    switchesPerPacket: inCall.switches / datagrams(inCall),
    syscallsPerPacket: sys.syscalls / datagrams(sys), perfSwitchesPerPacket: sys.switches / datagrams(sys),
    syscallTool: sys.tool,
    lost: end.map((s, i) => s.lost - inCall.extra0[i].lost), lostTotal: end.map((s) => s.lost),
    // The browser's packets that did not come back in the CPU window: the
    // service renumbers what it sends to the browser, so a packet lost on
    // the way there leaves no gap that the browser's packetsLost would count.
    echoLostPct: inCall.extra1.map((s, i) => {
      const o = s.outbound - inCall.extra0[i].outbound;
      return o > 0 ? Math.max(0, (100 * (o - (s.inbound - inCall.extra0[i].inbound))) / o) : NaN;
    }),
    jitterMs: end.map((s) => s.jitter * 1000), latency,
  };

  let perf = '';
  if (PERF > 0) {
    const data = path.join(dir, 'perf.data');
    try {
      const opts = (process.env.PERF_ARGS || '--call-graph dwarf,16384 -F 400').split(' ').filter(Boolean);
      execFileSync('perf', ['record', ...opts, '-p', String(pid), '-o', data, '--', 'sleep', String(PERF)],
        { stdio: ['ignore', 'ignore', 'pipe'] });
      const report = (args, limit, keep) => execFileSync('perf', ['report', '-i', data, '--stdio', '-g', 'none', ...args],
        { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 30 }).toString().split('\n')
        .filter((l) => /^\s+\d/.test(l) && keep(l)).slice(0, limit)
        .map((l) => l.replace(/\s+-\s+-\s*$/, '').replace(/\s+/g, ' ').slice(0, 150)).join('\n');
      // Inclusive shares of named functions (call chains), then where the time itself goes.
      const plumbing = /0x[0-9a-f]{6,}|\(inlined\)|_Function_handler|__invoke|clone3|start_thread|operator\(\)|_M_invoke/;
      perf = `inclusive (children, self):\n${report(['--children', '--sort', 'symbol', '--percent-limit', '2'], 40,
        (l) => !plumbing.test(l))}\nself (thread, library, symbol):\n${report(['--no-children', '--sort',
        'comm,dso,symbol', '--percent-limit', '0.8'], 20, () => true)}`;
    } catch (e) {
      perf = `perf failed: ${String(e.stderr || e.message).trim().split('\n').slice(-2).join(' ')}`;
    }
  }

  const hangups = await Promise.all(users.map((u) => nc.request(u, 'hangup', [[[]]])));
  const notHung = hangups.filter((h) => h[0] !== 1).length;

  // The table.
  const fmt = (v, w, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '-').padStart(w);
  const out = [];
  out.push(`softphones_load: N=${N}${IDLE_USERS ? ` beside ${IDLE_USERS} idle softphones` : ''}, ${service.label}, ` +
    `idle windows ${idle} s, call window ${WINDOW} s, service pid ${pid}, ` +
    `machine load ${inCall.load.toFixed(1)} on ${os.cpus().length} cores during the call window`);
  out.push('phase                         rss MB  kB/softphone  threads  cpu %core  cpu %core/call');
  for (const r of rows) {
    const per = r === rows[0] ? NaN : (r.rssKb - baseline.rssKb) / N;
    out.push(`${r.phase.padEnd(28)}${fmt(r.rssKb / 1024, 8)}${fmt(per, 14)}${fmt(r.threads, 9, 0)}${fmt(r.cpuPct, 11, 2)}` +
      `${fmt(r.perCallPct, 16, 3)}`);
  }
  const per = (r, k) => ((r.split[k] - baseline.split[k]) / N).toFixed(1);
  out.push('resident kB per softphone by kind (stacks / malloc / other anonymous / files): ' +
    rows.slice(1).map((r) => `${r.phase} ${['stacks', 'malloc', 'anon', 'files'].map((k) => per(r, k)).join(' / ')}`)
      .join('; '));
  out.push(`rates: softphones started ${startRate.toFixed(1)}/s, peer connections set up ${pcRate.toFixed(1)}/s, ` +
    `calls set up ${callRate.toFixed(1)}/s`);
  out.push(`packets per call: ${inCall.toService.toFixed(1)}/s browser->service, ${inCall.toBrowser.toFixed(1)}/s ` +
    `service->browser (echoed by sipp); calls without echo in the window: ${inCall.quiet}; hang-ups refused: ${notHung}`);
  if (idle) {
    out.push(`packets per connection without a call: ${rate(connected, 'outbound').toFixed(1)}/s browser->service, ` +
      `${rate(connected, 'inbound').toFixed(1)}/s service->browser; silent: ${rate(silent, 'outbound').toFixed(1)}/s`);
  }
  out.push(`busiest threads in call (%core): ${inCall.busiest.map(([n, p]) => `${n} ${p.toFixed(1)}`).join(', ')}`);
  const idleKb = (rows[1].rssKb - baseline.rssKb) / N;
  const perCall = (inCall.cpuPct - floorCpu) / N;
  out.push(`targets: cpu/call ${perCall.toFixed(3)} % (<= 0.2 %: ${perCall <= 0.2 ? 'met' : 'MISSED'}), ` +
    `idle softphone ${idleKb.toFixed(1)} kB (<= 50 kB: ${idleKb <= 50 ? 'met' : 'MISSED'})`);
  if (perf) out.push(`perf (top symbols over ${PERF} s in call):\n${perf}`);
  console.log(out.join('\n'));
  await nc.close();
  return { N, label: service.label, rssKb: rows.map((r) => r.rssKb), cpuPct: rows.map((r) => r.cpuPct),
    threads: rows.map((r) => r.threads), media };
}

// The floor for N calls: media_floor's relay pinned like the service, its
// peers (not pinned) sending 50 packets a second each way per call, measured
// with the same windows as the service's call phase.
async function runFloor(N) {
  const dir = tmpDir();
  const base = portBlock(1000);
  const procs = [];
  try {
    const relay = new Proc('media_floor relay', ...pinned(floorBin, ['relay', String(N), String(base)]));
    procs.push(relay);
    await relay.waitFor(/ready/, 10000);
    const seconds = WARMUP + WINDOW + SYSCALL_WINDOW + CAPTURE_WINDOW + 5;
    const drive = new Proc('media_floor drive', floorBin, ['drive', String(N), String(base), String(seconds)]);
    procs.push(drive);
    // Datagrams the relay read and wrote so far.
    const counters = async () => {
      const from = relay.out.length;
      relay.signal('SIGUSR1');
      const m = await relay.waitFor(/packets (\d+) (\d+)\n/, 5000, from);
      return Number(m[1]) + Number(m[2]);
    };
    await sleep(WARMUP);
    const m = await measure(relay.pid, WINDOW, counters);
    const sys = await countSyscalls(relay.pid, SYSCALL_WINDOW, counters);
    const inRelay = (p) => p >= base && p < base + 2 * N;
    const latency = await addedLatency(dir, CAPTURE_WINDOW, (src, dst) => {
      if (inRelay(dst) && !inRelay(src)) return { dir: 'in', side: (dst - base) % 2 ? 'sip' : 'web' };
      if (inRelay(src) && !inRelay(dst)) return { dir: 'out', side: (src - base) % 2 ? 'sip' : 'web' };
      return null;
    });
    const r = await drive.exited;
    const line = drive.out.trim().split('\n').pop();
    if (r.code !== 0 || !line.startsWith('{')) throw new Error(`media_floor drive failed:\n${drive.out.slice(-2000)}`);
    const d = JSON.parse(line);
    return {
      label: 'floor', N, cpuPerCall: m.cpuPct / N, threads: m.threads,
      packetsPerCall: (m.extra1 - m.extra0) / N / m.wall, switchesPerPacket: m.switches / (m.extra1 - m.extra0),
      syscallsPerPacket: sys.syscalls / (sys.extra1 - sys.extra0), perfSwitchesPerPacket: sys.switches / (sys.extra1 - sys.extra0),
      syscallTool: sys.tool, lost: d.sent.map((n, i) => n - d.received[i]), jitterMs: d.jitter_ms, latency,
      echoLostPct: d.sent.map((n, i) => (n > 0 ? (100 * (n - d.received[i])) / n : NaN)),
      roundTrip: [d.rtt_us_p50, d.rtt_us_p99],
    };
  } finally {
    for (const p of procs.reverse()) await p.stop(5000);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The media figures of one N side by side: the floor, then each build, then
// the ratios against the floor and, with two builds or more, of the last
// against the first with the issue's targets.
function mediaTable(N, rows) {
  const fmt = (v, w, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '-').padStart(w);
  const pair = (a, b, w, d) => `${Number.isFinite(a) ? a.toFixed(d) : '-'}/${Number.isFinite(b) ? b.toFixed(d) : '-'}`
    .padStart(w);
  const tool = (rows.find((r) => r.syscallTool) || {}).syscallTool || 'none';
  const peersOn = process.env.PEER_CPUS ? ` (peers on cpu ${process.env.PEER_CPUS})` : '';
  const beside = IDLE_USERS ? ` beside ${IDLE_USERS} idle softphones (cpu per call less theirs)` : '';
  const out = [`media at N=${N}${beside}: pinned to cpu ${cpu}${peersOn}; cpu and switches over ${WINDOW} s, syscalls over ${SYSCALL_WINDOW} s ` +
    `(${tool}), latency over ${CAPTURE_WINDOW} s of capture; machine load ${os.loadavg()[0].toFixed(1)} on ` +
    `${os.cpus().length} cores, run at niceness ${os.getPriority()}`];
  out.push('build                 cpu %/call  syscalls/pkt  switches/pkt  pkts/s/call  threads  lost max/med  ' +
    'echo lost % max/med  jitter ms max/med  added us p50/p99  matched');
  for (const r of rows) {
    const l = r.latency || {};
    out.push(`${r.label.slice(0, 20).padEnd(20)}${fmt(r.cpuPerCall, 12, 3)}${fmt(r.syscallsPerPacket, 14)}` +
      `${fmt(r.switchesPerPacket, 14)}${fmt(r.packetsPerCall, 13, 1)}${fmt(r.threads, 9, 0)}` +
      `${pair(max(r.lost), median(r.lost), 14, 0)}${pair(max(r.echoLostPct), median(r.echoLostPct), 21, 1)}` +
      `${pair(max(r.jitterMs), median(r.jitterMs), 19, 2)}` +
      `${pair(l.p50, l.p99, 18, 0)}${fmt(l.sent ? (100 * l.matched) / l.sent : NaN, 8, 0)}%`);
  }
  const ratio = (name, a, b) => {
    const x = (k) => a[k] / b[k];
    const la = a.latency || {};
    const lb = b.latency || {};
    return `${name.slice(0, 20).padEnd(20)}${fmt(x('cpuPerCall'), 11, 1)}x${fmt(x('syscallsPerPacket'), 13, 2)}x` +
      `${fmt(x('switchesPerPacket'), 13, 2)}x${''.padStart(13)}${fmt(a.threads / b.threads, 8, 1)}x${''.padStart(54)}` +
      `${pair(la.p50 / lb.p50, la.p99 / lb.p99, 17, 1)}x`;
  };
  for (const r of rows.filter((x) => !(x.packetsPerCall >= 190))) {
    out.push(`NOTE: ${r.label} carried ${fmt(r.packetsPerCall, 0, 1)} packets a second per call, not 200: its peers ` +
      'fell behind (an overloaded machine?), so its figures do not compare');
  }
  const floor = rows.find((r) => r.label === 'floor');
  const builds = rows.filter((r) => r !== floor);
  if (floor) for (const b of builds) out.push(ratio(`${b.label}/floor`, b, floor));
  const mark = (ok) => (ok ? 'met' : 'MISSED');
  if (builds.length >= 2) {
    const [a, b] = [builds[0], builds[builds.length - 1]];
    out.push(ratio(`${b.label}/${a.label}`, b, a));
    const jA = median(a.jitterMs);
    const jB = median(b.jitterMs);
    out.push(`targets, ${b.label} against ${a.label}: syscalls/pkt ${fmt(b.syscallsPerPacket, 0)} <= half of ` +
      `${fmt(a.syscallsPerPacket, 0)}: ${mark(b.syscallsPerPacket <= a.syscallsPerPacket / 2)}; switches/pkt ` +
      `${fmt(b.switchesPerPacket, 0)} <= half of ${fmt(a.switchesPerPacket, 0)}: ` +
      `${mark(b.switchesPerPacket <= a.switchesPerPacket / 2)}; jitter median ${fmt(jB, 0)} ms no worse than ` +
      `${fmt(jA, 0)} ms (within 10 % or 0.2 ms): ${mark(jB <= Math.max(jA * 1.1, jA + 0.2))}`);
  }
  for (const b of builds) {
    const p99 = (b.latency || {}).p99;
    out.push(`targets, ${b.label}: cpu/call ${fmt(b.cpuPerCall, 0, 3)} % <= 0.2 %: ${mark(b.cpuPerCall <= 0.2)}; ` +
      `lost 0 (browser: max ${max(b.lost)} in the windows, ${max(b.lostTotal)} over the call; echo: max ` +
      `${fmt(max(b.echoLostPct), 0, 1)} %): ${mark(max(b.lost) === 0 && !(max(b.echoLostPct) > 0.3))}; ` +
      `added latency p99 ${fmt(p99, 0, 0)} us <= 1000 us: ${mark(p99 <= 1000)}`);
  }
  if (floor) {
    out.push(`floor's own peers: round trip (relay twice, echo between) p50/p99 ${pair(...floor.roundTrip, 0, 0)} us; ` +
      'its jitter is that of the round trip at the sender (RFC 3550 from the send time stamps), not a browser\'s');
  }
  return out.join('\n');
}

// Several N (N="10 50"): after the runs, the cost between the smallest and
// the largest N, per added softphone, against the per-softphone figures of
// the largest run; equal figures mean cost linear in N.
let status = 0;
try {
  const results = [];
  const tables = [];
  for (const n of Ns) {
    const rows = [];
    if (floorBin !== 'none') rows.push(await runFloor(n));
    for (const service of services) {
      // A failed run (peers that could not connect on a starved machine, say)
      // leaves its build out of this N's table; the other builds still run.
      try {
        const r = await run(n, service);
        results.push(r);
        rows.push(r.media);
      } catch (e) {
        console.error(`softphones_load: N=${n}, ${service.label} failed: ${e.stack || e}`);
        status = 1;
      }
    }
    tables.push(mediaTable(n, rows));
    console.log(tables[tables.length - 1]);
  }
  if (tables.length > 1) console.log(`\nsummary of the media figures:\n${tables.join('\n\n')}`);
  for (const service of services) {
    const mine = results.filter((r) => r.label === service.label);
    if (mine.length < 2) continue;
    const a = mine.reduce((x, y) => (y.N < x.N ? y : x));
    const b = mine.reduce((x, y) => (y.N > x.N ? y : x));
    const d = b.N - a.N;
    const phases = ['registered, idle', 'webrtc connected, no call', 'webrtc connected, silent', 'in call'];
    const out = [`linearity of ${service.label} between N=${a.N} and N=${b.N} (added per softphone | per softphone at ` +
      `N=${a.N} | at N=${b.N}):`];
    phases.forEach((name, k) => {
      const i = k + 1;
      const kb = (r) => (r.rssKb[i] - r.rssKb[0]) / r.N;
      const cpu = (r) => (r.cpuPct[i] - r.cpuPct[0]) / r.N;
      const added = (k) => ((b[k][i] - b[k][0]) - (a[k][i] - a[k][0])) / d;  // each against its run's baseline
      out.push(`  ${name.padEnd(26)} rss ${added('rssKb').toFixed(1)} | ${kb(a).toFixed(1)} | ${kb(b).toFixed(1)} kB;` +
        `  cpu ${added('cpuPct').toFixed(3)} | ${cpu(a).toFixed(3)} | ${cpu(b).toFixed(3)} %core;` +
        `  threads ${added('threads').toFixed(2)} per softphone`);
    });
    console.log(out.join('\n'));
  }
} catch (e) {
  console.error(`softphones_load: ${e.stack || e}`);
  status = 1;
}
process.exit(status);
