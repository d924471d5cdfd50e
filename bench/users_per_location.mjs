// Users per location: one calvox service process, nats-server and kamailio
// (digest registrar, 8 UDP workers) on loopback; N softphones entries put at
// once. For each N, each PBX delay and each build it measures:
//   - the time from the entries until every softphone runs (the alive entry
//     lists all N), and until kamailio's location table holds all N;
//   - threads, resident memory (VmRSS) and descriptors with no softphones and
//     with N registered, and what each softphone adds; the most threads seen
//     while the N started and while they stopped after their deletes (sampled
//     at each poll of the alive entry);
//   - the service's CPU (utime + stime of /proc/<pid>/stat) over one
//     registration period with N idle (each softphone refreshes once in it:
//     the refresh comes before the expiry), less the CPU of the service with
//     no softphones, per 1,000 softphones, in % of one core;
//   - with N running: the time one more entry takes to run, then the time
//     the reply to that user's "dial" request takes (the reply comes once the
//     INVITE has gone out, not when the far end answers; the far end is a
//     sipp UAS that kamailio routes the number "uas" to);
//   - the stop after all entries are deleted at once (as plain messages, the
//     way the puts go): the time until the alive entry lists none, and until
//     kamailio's location table is empty (every softphone unregistered);
//   - with the N entries put again and all running, the time the service
//     takes to stop on SIGTERM (to its exit; it unregisters all on the way).
// kamailio's location table is read with kamcmd (usrloc:registered_users).
// The service runs pinned to the cores CPU names; the runner and its peers
// are kept off them by bench/users_per_location.sh.
//
//   node bench/users_per_location.mjs        (bench/users_per_location.sh runs it)
// Environment:
//   N          softphones, one run each (default "1000 5000")
//   SERVICES   builds to compare, "label=path" separated by ";" (default
//              "service=$CALVOX_BIN")
//   PBX_DELAY  the PBX's round trip from the service in ms, one run each
//              (default "0"); above 0 every datagram between the service
//              and kamailio passes bench/udp_delay (UDP_DELAY_BIN), held half
//              of it each way
//   CPU        the cores the service is pinned to, a taskset list ("none":
//              no pinning; default none)
//   EXPIRE     registration expiry asked of the PBX, seconds (default 60)
//   KEEPALIVE  the service's keepalive_interval, seconds (default 10, the
//              service's own: every rewrite of the alive entry is a bucket
//              change that runs a reconciliation over all softphones, part
//              of the idle CPU)
//   IDLE_WINDOW seconds of the idle CPU window with N running (default
//              EXPIRE: one refresh of every softphone)
//   BASE_WINDOW seconds of the CPU window with no softphones (default 10)
//   RATE       register_rate of the service (default: the service's own)
//   KEEP       when set, the work folder is kept; a failed run always keeps it
//   LOG_LEVEL  the service's log level (default WARN); INFO logs each start
//   TIMELINE   when set, prints for each run when the alive entry first listed
//              10, 25, 50, 75, 90 and 100 % of the softphones, and when it
//              listed no more than 90, 75, 50, 25, 10 and 0 % after the deletes
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { calvoxBin, eventually, freePort, natsClient, portBlock, Proc, putEntriesAtOnce, runningCount, sc, startNats,
  startOpenRegistrar, tmpDir, userHash, writeConfig } from '../tests/e2e/lib/harness.mjs';

const Ns = (process.env.N || '1000 5000').split(/[\s,]+/).filter(Boolean).map(Number);
const delays = (process.env.PBX_DELAY || '0').split(/[\s,]+/).filter(Boolean).map(Number);
const EXPIRE = Number(process.env.EXPIRE || 60);
const KEEPALIVE = Number(process.env.KEEPALIVE || 10);
const IDLE_WINDOW = Number(process.env.IDLE_WINDOW || EXPIRE);
const BASE_WINDOW = Number(process.env.BASE_WINDOW || 10);
const cpu = process.env.CPU || 'none';
const extra = process.env.RATE ? `[sip]\nregister_rate=${process.env.RATE}\n` : '';
const services = (process.env.SERVICES || `service=${calvoxBin}`).split(';').filter(Boolean).map((s) => {
  const eq = s.indexOf('=');
  return eq > 0 ? { label: s.slice(0, eq), path: s.slice(eq + 1) } : { label: path.basename(path.dirname(s)), path: s };
});
const log = (s) => process.stderr.write(`users_per_location: ${s}\n`);
const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));
const here = path.dirname(new URL(import.meta.url).pathname);
const delayBin = process.env.UDP_DELAY_BIN || path.resolve('build/bench/udp_delay');
const clk = Number(execSync('getconf CLK_TCK').toString().trim());
const pinned = (cmd, args) => (cpu === 'none' ? [cmd, args] : ['taskset', ['-c', cpu, cmd, ...args]]);

// kamailio as the registrar (8 UDP workers), the number "uas" routed to
// uasPort. With a delay the clients reach it through bench/udp_delay;
// `port` is then the relay's, the address they are given.
async function startRegistrar(dir, uasPort, delayMs, procs) {
  const port = await freePort();
  let clientPort = port;
  if (delayMs > 0) {
    const relay = new Proc('udp_delay', delayBin, [String(port), String(delayMs / 2)]);
    procs.push(relay);
    clientPort = Number((await relay.waitFor(/listening (\d+)/, 10000))[1]);
  }
  const p = await startOpenRegistrar(dir, { name: 'kamailio', port, aliases: clientPort === port ? [] : [clientPort],
    defines: [`UAS_URI="sip:127.0.0.1:${uasPort}"`] });
  procs.push(p);
  p.port = clientPort;
  return p;
}

const statusKb = (pid, key) => {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : NaN;
};
const sample = (pid) => ({ threads: statusKb(pid, 'Threads'), rssKb: statusKb(pid, 'VmRSS'),
  fds: fs.readdirSync(`/proc/${pid}/fd`).length });
// utime + stime of pid in seconds (fields 14 and 15 of /proc/<pid>/stat,
// counted from the command name's closing parenthesis, which may hold blanks).
const cpuS = (pid) => {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / clk;
};
// The service's CPU over secs seconds, in % of one core.
async function cpuPct(pid, secs) {
  const c0 = cpuS(pid);
  const t0 = Date.now();
  await sleep(secs);
  return (cpuS(pid) - c0) / ((Date.now() - t0) / 1000) * 100;
}

const entry = (pbx) => sc.encode(JSON.stringify({ host: '127.0.0.1', port: pbx.port, protocol: 'udp',
  password: 'secret', location: '127.0.0.1', type: '' }));
// Polls the alive entry and kamailio's table from t0 until both hold
// `want` (all N up, or none left) and gives the seconds each took, and the
// most threads the service had at a poll; `marks` are the shares of N whose
// first crossing the timeline shows.
async function follow(nc, pbx, pid, t0, N, want, limitMs) {
  const up = want === N;
  const marks = up ? [0.1, 0.25, 0.5, 0.75, 0.9, 1] : [0.9, 0.75, 0.5, 0.25, 0.1, 0];
  const reached = [];
  let aliveS = null;
  let pbxS = null;
  let last = {};
  let threads = 0;
  const end = Date.now() + limitMs;
  for (;;) {
    threads = Math.max(threads, statusKb(pid, 'Threads'));
    const [n, r] = await Promise.all([runningCount(nc), pbxS === null ? pbx.registered() : want]);
    const s = (Date.now() - t0) / 1000;
    last = { n, r };
    while (reached.length < marks.length && (up ? n >= marks[reached.length] * N : n <= marks[reached.length] * N)) {
      reached.push(s);
    }
    if (aliveS === null && n === want) aliveS = s;
    if (pbxS === null && r === want) pbxS = s;
    if (aliveS !== null && pbxS !== null) break;
    if (Date.now() > end) throw new Error(`no ${want} in the alive entry and kamailio (last: ${JSON.stringify(last)})`);
    await sleep(0.05);
  }
  const timeline = marks.map((m, i) => `${m * 100}% ${reached[i].toFixed(2)} s`).join(', ');
  return { aliveS, pbxS, threads, timeline };
}

async function run(N, delayMs, service) {
  const dir = tmpDir();
  const procs = [];
  try {
    log(`N=${N}, PBX round trip +${delayMs} ms, ${service.label} (${service.path}), work folder ${dir}`);
    const nats = await startNats(dir);
    procs.push(nats);
    const users = Array.from({ length: N }, (_, i) => String(100000 + i));
    const oneMore = String(100000 + N);
    const uasPort = await freePort();
    const uas = new Proc('sipp-uas', 'sipp', ['-sf', path.join(here, 'sipp/echo_uas.xml'), '-i', '127.0.0.1',
      '-p', String(uasPort), '-nostdin', '-trace_err', '-error_file', path.join(dir, 'sipp-uas-errors.log')],
    { cwd: dir });
    procs.push(uas);
    const pbx = await startRegistrar(dir, uasPort, delayMs, procs);
    const sipPorts = N + 10;
    const base = portBlock(Math.ceil((sipPorts + 100) / 1000) * 1000);
    const cfg = writeConfig(dir, { location: 'main', natsUrl: nats.url, sipBase: base, mediaBase: base + sipPorts,
      sipPorts, mediaPorts: 100, registrationExpire: EXPIRE, logLevel: process.env.LOG_LEVEL || 'WARN', extra,
      keepaliveInterval: KEEPALIVE });
    const calvox = new Proc('calvox', ...pinned(service.path, ['-config', cfg]));
    procs.push(calvox);
    const nc = await natsClient(nats.url);
    await eventually(async () => (await nc.get('calvox-alive', 'main')) !== null, 30000, 'the alive entry');
    await sleep(2);
    const idle = sample(calvox.pid);
    const baseCpu = await cpuPct(calvox.pid, BASE_WINDOW);

    const limit = 60000 + N * 100;
    const data = entry(pbx);
    const t0 = await putEntriesAtOnce(nc, users, data);
    const putS = (Date.now() - t0) / 1000;
    const start = await follow(nc, pbx, calvox.pid, t0, N, N, limit);
    if (process.env.TIMELINE) log(`${service.label} N=${N} entries put by ${putS.toFixed(2)} s; alive entry: ${start.timeline}`);
    await sleep(3);
    const busy = sample(calvox.pid);
    const idleCpu = await cpuPct(calvox.pid, IDLE_WINDOW);

    // One more user with N running: the time until the alive entry lists it;
    // then its dial, timed to the reply.
    const t2 = Date.now();
    await nc.put('calvox-softphones', userHash(oneMore), sc.decode(data));
    await eventually(async () => (await runningCount(nc)) === N + 1, 30000, 'one more softphone in the alive entry');
    const oneMoreS = (Date.now() - t2) / 1000;
    const t3 = Date.now();
    const dialed = await nc.request(oneMore, 'dial', [[['uas']]], 30000);
    const dialS = (Date.now() - t3) / 1000;
    if (JSON.stringify(dialed) !== JSON.stringify([1, ['Dialing...']])) throw new Error(`dial: ${JSON.stringify(dialed)}`);
    await eventually(async () => (await nc.request(oneMore, 'hangup', [[[]]], 30000))[0] === 1, 30000, 'the hang-up');

    // Every entry deleted at once.
    const t4 = await putEntriesAtOnce(nc, [...users, oneMore], null);
    const gone = await follow(nc, pbx, calvox.pid, t4, N + 1, 0, limit);
    if (process.env.TIMELINE) log(`${service.label} N=${N} after the deletes: alive entry: ${gone.timeline}`);

    // Back to N running, then SIGTERM.
    await follow(nc, pbx, calvox.pid, await putEntriesAtOnce(nc, users, data), N, N, limit);
    await sleep(3);
    const t1 = Date.now();
    calvox.signal('SIGTERM');
    await calvox.exited;
    const stopS = (Date.now() - t1) / 1000;
    const leftAtPbx = await pbx.registered();
    if (leftAtPbx > 0) log(`${service.label} N=${N}: ${leftAtPbx} users still in kamailio's table after the exit`);
    await nc.nc.close();
    const per = (k) => ((busy[k] - idle[k]) / N);
    return { N, delayMs, label: service.label, startS: start.aliveS, pbxUpS: start.pbxS, oneMoreS, dialS,
      threadsIdle: idle.threads, threadsPeak: start.threads, threads: busy.threads, threadsStopPeak: gone.threads, rssMb: busy.rssKb / 1024, rssKbPerUser: per('rssKb'),
      fdsPerUser: per('fds'), baseCpu, cpuPer1k: (idleCpu - baseCpu) / (N / 1000), goneS: gone.aliveS,
      pbxGoneS: gone.pbxS, stopS, leftAtPbx };
  } catch (e) {
    process.env.KEEP = process.env.KEEP || '1';
    throw e;
  } finally {
    for (const p of procs.reverse()) await p.stop(60000);
    if (!process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The relay's sockets take ports of the system's choosing, one per softphone:
// in the service's SIP range they leave softphones without a port.
const ephemeralLow = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
if (delays.some((d) => d > 0) && ephemeralLow < 41000) {
  log(`the system picks ports from ${ephemeralLow} up, in the service's SIP range: softphones may find no port `
    + 'behind the relay (bench/users_per_location.sh as root runs in a namespace that picks them above 41000)');
}
const rows = [];
for (const N of Ns) {
  for (const delayMs of delays) {
    for (const service of services) rows.push(await run(N, delayMs, service));
  }
}
const fmt = (v, d = 1) => (typeof v === 'number' ? v.toFixed(d) : String(v));
console.log(`service on cores ${cpu}; registration expiry ${EXPIRE} s; alive entry every ${KEEPALIVE} s; `
  + `idle CPU over ${IDLE_WINDOW} s, `
  + `less the service's CPU with no softphones (${BASE_WINDOW} s)`);
console.log('| N | PBX RTT +ms | build | all running (s) | all at PBX (s) | one more (s) | its dial reply (s) '
  + '| threads idle → start peak → N → peak after the deletes | RSS (MB) | RSS/user (kB) | fds/user | CPU no users (%) | idle CPU per 1k users (%) '
  + '| deleted: alive empty (s) | deleted: PBX empty (s) | SIGTERM stop (s) |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.N} | ${r.delayMs} | ${r.label} | ${fmt(r.startS, 2)} | ${fmt(r.pbxUpS, 2)} | ${fmt(r.oneMoreS, 2)} `
    + `| ${fmt(r.dialS, 3)} | ${r.threadsIdle} → ${r.threadsPeak} → ${r.threads} → ${r.threadsStopPeak} | ${fmt(r.rssMb)} | ${fmt(r.rssKbPerUser)} `
    + `| ${fmt(r.fdsPerUser, 2)} | ${fmt(r.baseCpu, 2)} | ${fmt(r.cpuPer1k, 3)} | ${fmt(r.goneS, 2)} `
    + `| ${fmt(r.pbxGoneS, 2)} | ${fmt(r.stopS, 2)}${r.leftAtPbx ? ` (${r.leftAtPbx} left at PBX)` : ''} |`);
}
process.exit(0);
