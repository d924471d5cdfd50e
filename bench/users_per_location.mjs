// Users per location: one calvox service process, nats-server and kamailio
// (digest registrar) on loopback; N softphones entries put at once. For each
// N and each build it measures:
//   - the time from the entries until every softphone runs (the alive entry
//     lists all N), and then the time one more entry takes to run;
//   - threads, resident memory (VmRSS) and descriptors with no softphones and
//     with N registered, and what each softphone adds;
//   - the time the service takes to stop (SIGTERM to exit), unregistering all.
//
//   node bench/users_per_location.mjs        (bench/users_per_location.sh runs it)
// Environment:
//   N          softphones, one run each (default "1000 5000")
//   SERVICES   builds to compare, "label=path" separated by ";" (default
//              "service=$CALVOX_BIN")
//   EXPIRE     registration expiry asked of the PBX, seconds (default 60)
//   RATE       register_rate of the service (default: the service's own)
//   KEEP       when set, the work folder is kept; a failed run always keeps it
//   LOG_LEVEL  the service's log level (default WARN); INFO logs each start
//   TIMELINE   when set, prints for each run when the alive entry first listed
//              10, 25, 50, 75, 90 and 100 % of the softphones
import fs from 'node:fs';
import path from 'node:path';
import { calvoxBin, eventually, freePort, natsClient, portBlock, Proc, sc, startNats, tmpDir, userHash,
  writeConfig } from '../tests/e2e/lib/harness.mjs';

const Ns = (process.env.N || '1000 5000').split(/[\s,]+/).filter(Boolean).map(Number);
const EXPIRE = Number(process.env.EXPIRE || 60);
const extra = process.env.RATE ? `[sip]\nregister_rate=${process.env.RATE}\n` : '';
const services = (process.env.SERVICES || `service=${calvoxBin}`).split(';').filter(Boolean).map((s) => {
  const eq = s.indexOf('=');
  return eq > 0 ? { label: s.slice(0, eq), path: s.slice(eq + 1) } : { label: path.basename(path.dirname(s)), path: s };
});
const log = (s) => process.stderr.write(`users_per_location: ${s}\n`);
const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));
const here = path.dirname(new URL(import.meta.url).pathname);

// kamailio as the stack tests' registrar, letting every user in with the
// password "secret" (a table of thousands of users does not fit its
// configuration parser), with 8 UDP workers as a PBX of a location has.
async function startRegistrar(dir) {
  const port = await freePort();
  const cfg = path.join(dir, 'kamailio.cfg');
  const tmpl = fs.readFileSync(path.join(here, '..', 'internal', 'sip', 'stack', 'testdata', 'kamailio.cfg.in'), 'utf8');
  fs.writeFileSync(cfg, tmpl.replaceAll('@PORT@', String(port)).replaceAll('@USERS_ANY@', '1')
    .replace(/^children=2$/m, 'children=8'));
  fs.mkdirSync(path.join(dir, 'kamrun'), { recursive: true });
  const p = new Proc('kamailio', 'kamailio', ['-f', cfg, '-DD', '-E', '-Y', path.join(dir, 'kamrun'), '-w', dir]);
  await p.waitFor(/SO_RCVBUF is finally/, 20000);
  p.port = port;
  return p;
}

const statusKb = (pid, key) => {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : NaN;
};
const sample = (pid) => ({ threads: statusKb(pid, 'Threads'), rssKb: statusKb(pid, 'VmRSS'),
  fds: fs.readdirSync(`/proc/${pid}/fd`).length });

async function run(N, service) {
  const dir = tmpDir();
  const procs = [];
  try {
    log(`N=${N}, ${service.label} (${service.path}), work folder ${dir}`);
    const nats = await startNats(dir);
    procs.push(nats);
    const users = Array.from({ length: N }, (_, i) => String(100000 + i));
    const pbx = await startRegistrar(dir);
    procs.push(pbx);
    const sipPorts = N + 10;
    const base = portBlock(Math.ceil((sipPorts + 100) / 1000) * 1000);
    const cfg = writeConfig(dir, { location: 'main', natsUrl: nats.url, sipBase: base, mediaBase: base + sipPorts,
      sipPorts, mediaPorts: 100, registrationExpire: EXPIRE, logLevel: process.env.LOG_LEVEL || 'WARN', extra });
    const calvox = new Proc('calvox', service.path, ['-config', cfg]);
    procs.push(calvox);
    const nc = await natsClient(nats.url);
    await eventually(async () => (await nc.get('calvox-alive', 'main')) !== null, 30000, 'the alive entry');
    await sleep(2);
    const idle = sample(calvox.pid);
    // The entries go out as plain messages on the bucket's subjects, all at
    // once: a put that awaits its acknowledgement before the next paces them
    // at this client (10,000 such puts take seconds), and what is measured is
    // the service.
    const entry = sc.encode(JSON.stringify({ host: '127.0.0.1', port: pbx.port, protocol: 'udp', password: 'secret',
      location: '127.0.0.1', type: '' }));
    const t0 = Date.now();
    for (const u of users) nc.nc.publish(`$KV.calvox-softphones.${userHash(u)}`, entry);
    await nc.nc.flush();
    const putS = (Date.now() - t0) / 1000;
    const marks = [0.1, 0.25, 0.5, 0.75, 0.9, 1];
    const reached = [];
    const end = Date.now() + 60000 + N * 100;
    for (;;) {
      const v = await nc.get('calvox-alive', 'main');
      const n = v ? JSON.parse(v).running_calvoxs.length : 0;
      while (reached.length < marks.length && n >= marks[reached.length] * N) reached.push((Date.now() - t0) / 1000);
      if (n === N) break;
      if (Date.now() > end) throw new Error(`no ${N} softphones in the alive entry (last: ${n})`);
      await sleep(0.05);
    }
    const startS = (Date.now() - t0) / 1000;
    if (process.env.TIMELINE) {
      log(`${service.label} N=${N} entries put by ${putS.toFixed(2)} s; alive entry: ${marks.map((m, i) => `${m * 100}% ${reached[i].toFixed(2)} s`).join(', ')}`);
    }
    await sleep(3);
    const busy = sample(calvox.pid);
    // One more user with N running: the time until the alive entry lists it.
    const t2 = Date.now();
    await nc.put('calvox-softphones', userHash(String(100000 + N)), JSON.stringify({ host: '127.0.0.1',
      port: pbx.port, protocol: 'udp', password: 'secret', location: '127.0.0.1', type: '' }));
    await eventually(async () => {
      const v = await nc.get('calvox-alive', 'main');
      return v && JSON.parse(v).running_calvoxs.length === N + 1;
    }, 30000, 'one more softphone in the alive entry');
    const oneMoreS = (Date.now() - t2) / 1000;
    const t1 = Date.now();
    calvox.signal('SIGTERM');
    await calvox.exited;
    const stopS = (Date.now() - t1) / 1000;
    await nc.nc.close();
    const per = (k) => ((busy[k] - idle[k]) / N);
    return { N, label: service.label, startS, oneMoreS, stopS, threads: busy.threads, threadsPerUser: per('threads'),
      rssMb: busy.rssKb / 1024, rssKbPerUser: per('rssKb'), fds: busy.fds, fdsPerUser: per('fds') };
  } catch (e) {
    process.env.KEEP = process.env.KEEP || '1';
    throw e;
  } finally {
    for (const p of procs.reverse()) await p.stop(60000);
    if (!process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true });
  }
}

const rows = [];
for (const N of Ns) {
  for (const service of services) rows.push(await run(N, service));
}
const fmt = (v, d = 1) => (typeof v === 'number' ? v.toFixed(d) : String(v));
console.log('| N | build | all running (s) | one more (s) | threads | threads/user | RSS (MB) | RSS/user (kB) | fds | fds/user | stop (s) |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.N} | ${r.label} | ${fmt(r.startS)} | ${fmt(r.oneMoreS, 2)} | ${r.threads} | ${fmt(r.threadsPerUser, 3)} | ${fmt(r.rssMb)} | `
    + `${fmt(r.rssKbPerUser)} | ${r.fds} | ${fmt(r.fdsPerUser, 2)} | ${fmt(r.stopS)} |`);
}
process.exit(0);
