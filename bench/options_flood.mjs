#!/usr/bin/env node
// A request flood at a registered softphone: the service (one softphone
// registered at kamailio on loopback, driven through nats-server as in
// bench/softphones_load.mjs) gets RATE distinct OPTIONS a second for SECONDS
// seconds from 127.0.0.1 (the PBX's own address, another port) at the
// softphone's SIP port, sent by bench/options_flood. Every one is a new
// server transaction that lingers for Timer J (32 s) once answered. Reported
// per service build, from /proc/<pid>/status: resident memory idle (the
// softphone registered), at the peak (sampled every 100 ms during the flood
// and for 3 s after), and AFTER seconds after the flood ended; the requests
// sent and answered; and the memory the flood added per lingering transaction
// (at the peak every answered request lingers, up to the build's bound).
//
//   node bench/options_flood.mjs        (bench/options_flood.sh builds and runs it)
// Environment:
//   SERVICES  builds, "label=path" separated by ";" (default "service=build/calvox")
//   BOUNDS    "label=N" separated by ";": the most transactions a build keeps
//             lingering per listener (default: unbounded)
//   FLOOD_BIN the sender (default build/bench/options_flood)
//   RATE      requests a second (default 30000)
//   FLOOD_SECONDS seconds of flood (default 10)
//   AFTER     seconds after the flood for the last figure (default 40)
//   CPU       core the service is pinned to ("none": not pinned; default none)
//   KEEP      when set, the work folders are kept
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { eventually, natsClient, portBlock, Proc, startKamailio, startNats, tmpDir, userHash, writeConfig }
  from '../tests/e2e/lib/harness.mjs';

const RATE = Number(process.env.RATE || 30000);
const SECONDS = Number(process.env.FLOOD_SECONDS || 10);
const AFTER = Number(process.env.AFTER || 40);
const cpu = process.env.CPU || 'none';
const floodBin = process.env.FLOOD_BIN || path.resolve('build/bench/options_flood');
const services = (process.env.SERVICES || `service=${path.resolve('build/calvox')}`).split(';').filter(Boolean)
  .map((s) => {
    const eq = s.indexOf('=');
    return eq > 0 ? { label: s.slice(0, eq), path: s.slice(eq + 1) } : { label: path.basename(s), path: s };
  });
const bounds = Object.fromEntries((process.env.BOUNDS || '').split(';').filter(Boolean).map((s) => {
  const eq = s.indexOf('=');
  return [s.slice(0, eq), Number(s.slice(eq + 1))];
}));
const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));
const log = (s) => process.stderr.write(`options_flood: ${s}\n`);
const rssKb = (pid) => {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m);
  return m ? Number(m[1]) : NaN;
};

// The UDP port pid listens on within [from, to].
function listenPort(pid, from, to) {
  const out = execFileSync('ss', ['-Hulnp'], { encoding: 'utf8' });
  for (const line of out.split('\n')) {
    if (!line.includes(`pid=${pid},`)) continue;
    const m = line.match(/127\.0\.0\.1:(\d+)\s/) || line.match(/:(\d+)\s/);
    const port = m ? Number(m[1]) : 0;
    if (port >= from && port <= to) return port;
  }
  return 0;
}

async function run(service) {
  const dir = tmpDir();
  const procs = [];
  try {
    log(`${service.label} (${service.path}), work folder ${dir}`);
    const nats = await startNats(dir);
    procs.push(nats);
    const user = '1000';
    const password = 'pw1000';
    const pbx = await startKamailio(dir, { [user]: password });
    procs.push(pbx);
    const sipPorts = 10;
    const base = portBlock(1000);
    const cfg = writeConfig(dir, { location: 'main', natsUrl: nats.url, sipBase: base, mediaBase: base + sipPorts,
      sipPorts, mediaPorts: 100, registrationExpire: 600, logLevel: 'INFO' });
    const cmd = cpu === 'none' ? [service.path, ['-config', cfg]] : ['taskset', ['-c', cpu, service.path, '-config', cfg]];
    const calvox = new Proc('calvox', ...cmd);
    procs.push(calvox);
    await calvox.waitFor(/no running calVoxs/, 30000);
    const pid = calvox.pid;
    const nc = await natsClient(nats.url);
    try {
      const started = calvox.waitFor(/Successfully started CalVox/, 60000, calvox.out.length);
      await nc.put('calvox-softphones', userHash(user), JSON.stringify({ host: '127.0.0.1', port: pbx.port,
        protocol: 'udp', password, location: '127.0.0.1', type: '' }));
      await started;
      await eventually(async () => {
        const v = await nc.get('calvox-alive', 'main');
        return v && JSON.parse(v).running_calvoxs.length === 1;
      }, 30000, 'the softphone in the alive entry');
    } finally {
      await nc.close();
    }
    const port = await eventually(() => listenPort(pid, base, base + sipPorts - 1), 10000, 'the softphone\'s port');
    await sleep(3);
    const idle = rssKb(pid);
    log(`${service.label}: softphone at 127.0.0.1:${port}, idle ${(idle / 1024).toFixed(1)} MB; ` +
      `${RATE}/s for ${SECONDS} s`);

    let peak = idle;
    const sampler = setInterval(() => { peak = Math.max(peak, rssKb(pid)); }, 100);
    const flood = new Proc('options_flood', floodBin, [`127.0.0.1:${port}`, String(RATE), String(SECONDS)]);
    const exit = await flood.exited;
    await flood.settle();
    const floodEnd = Date.now();
    if (exit.code !== 0) throw new Error(`options_flood failed:\n${flood.out}`);
    const m = flood.out.match(/sent (\d+) answered (\d+) in ([\d.]+) s \(answers of (\d+) bytes\)/);
    if (!m) throw new Error(`options_flood said:\n${flood.out}`);
    const [sent, answered, took, answerBytes] = [Number(m[1]), Number(m[2]), Number(m[3]), Number(m[4])];
    await sleep(3);
    clearInterval(sampler);
    peak = Math.max(peak, rssKb(pid));
    await sleep(Math.max(0, AFTER - (Date.now() - floodEnd) / 1000));
    const after = rssKb(pid);
    if (calvox.child.exitCode !== null) throw new Error('the service ended during the run');
    const bound = bounds[service.label];
    const lingering = bound > 0 ? Math.min(answered, bound) : answered;
    return { label: service.label, idle, peak, after, sent, answered, took, lingering, bound, answerBytes };
  } catch (e) {
    process.env.KEEP = process.env.KEEP || '1';
    const svc = procs.find((p) => p.name === 'calvox');
    if (svc) e.message += `\ncalvox output (tail):\n${svc.out.slice(-3000)}`;
    throw e;
  } finally {
    for (const p of procs.reverse()) await p.stop(10000);
    if (!process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true });
  }
}

try {
  const rows = [];
  for (const s of services) rows.push(await run(s));
  const mb = (kb) => (kb / 1024).toFixed(1).padStart(7);
  console.log(`options_flood: ${RATE}/s distinct OPTIONS for ${SECONDS} s from 127.0.0.1 to one registered softphone; ` +
    `resident memory (MB) idle, at the peak, ${AFTER} s after the flood`);
  console.log(`${'build'.padEnd(10)} ${'idle'.padStart(7)} ${'peak'.padStart(7)} ${'after'.padStart(7)} ` +
    `${'added'.padStart(7)} ${'sent'.padStart(8)} ${'answered'.padStart(8)} ${'lingering'.padStart(9)}  per lingering`);
  for (const r of rows) {
    const per = ((r.peak - r.idle) * 1024) / Math.max(1, r.lingering);
    console.log(`${r.label.padEnd(10)} ${mb(r.idle)} ${mb(r.peak)} ${mb(r.after)} ${mb(r.peak - r.idle)} ` +
      `${String(r.sent).padStart(8)} ${String(r.answered).padStart(8)} ${String(r.lingering).padStart(9)}  ` +
      `${per.toFixed(0)} B${r.bound > 0 ? ` (bound ${r.bound})` : ''}; sent in ${r.took.toFixed(1)} s, ` +
      `answers of ${r.answerBytes} B`);
  }
} catch (e) {
  console.error(`options_flood: ${e.stack || e}`);
  process.exit(1);
}
