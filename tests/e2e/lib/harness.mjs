// Peers of the end-to-end tests: each test starts its own nats-server,
// kamailio and calvox processes on free loopback ports in a fresh folder and
// stops them by process id. Waits are on output lines and bucket state, with
// generous limits for a loaded machine.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { connect, StringCodec, headers } = require('nats');
export const sc = StringCodec();

export const calvoxBin = process.env.CALVOX_BIN || path.resolve('build/calvox');
export const userHash = (user) => Buffer.from(user, 'utf8').toString('base64').replace(/=+$/, '');
// A fresh folder for a test's peers, logs and configuration. The folders
// go when the process ends with every test passed, and stay (with KEEP set,
// or after a failure) for whoever looks into the run.
const made = [];
process.on('exit', (code) => {
  if (code !== 0 || process.env.KEEP) return;
  for (const dir of made) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // A peer still writing there as the process ends: the folder stays.
    }
  }
});
export const tmpDir = () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calvox-e2e-'));
  made.push(dir);
  return dir;
};
const stripAnsi = (s) => s.replace(/\x1b\[[0-9;]*m/g, '');

// A free TCP port on loopback (the system's choice).
export async function freePort() {
  return (await freePorts(1))[0];
}

// n distinct free TCP ports on loopback: all are held until the last is
// picked, since a port just let go can be the system's next choice again.
// None lies in the blocks portBlock hands out, and none was handed out
// before (takeFreePort).
export async function freePorts(n) {
  const servers = [];
  const ports = [];
  try {
    while (ports.length < n) {
      if (servers.length >= n + 1000) throw new Error('freePorts: the system picks only ports of the blocks');
      const srv = net.createServer();
      servers.push(srv);
      await new Promise((r) => srv.listen(0, '127.0.0.1', r));
      const { port } = srv.address();
      if (takeFreePort(port)) ports.push(port);
    }
    return ports;
  } finally {
    await Promise.all(servers.map((srv) => new Promise((r) => srv.close(r))));
  }
}

// The range portBlock's blocks lie in. A port the system picks for a socket
// bound to port 0 can lie there too (its range starts at 32768 unless
// scripts/netns-run.sh moved it): the free ports the tests pick are taken
// from outside it, or a peer could be given a port that a service's range
// takes later.
const kBlocksFrom = 30000, kBlocksTo = 39000;
const inPortBlocks = (port) => port >= kBlocksFrom && port < kBlocksTo;

// Whether a port the system picked may be handed out, and if so marks it as
// handed out: not in the blocks, and not given before in this process. The
// system picks TCP and UDP ports apart, so a TCP pick and a UDP pick can
// come to one number, and both may become UDP ports (kamailio listens on
// UDP on a port picked free for TCP, beside coturn's UDP one).
const handedOut = new Set();
export function takeFreePort(port) {
  if (inPortBlocks(port) || handedOut.has(port)) return false;
  handedOut.add(port);
  return true;
}

// A base of `count` consecutive ports, picked at random in a range no other
// test of this suite uses; collisions are unlikely and would show as bind errors.
export function portBlock(count) {
  return kBlocksFrom + Math.floor(Math.random() * ((kBlocksTo - kBlocksFrom) / count)) * count;
}

// A child process whose output (both streams, colours removed) is kept for
// waits on lines.
export class Proc {
  constructor(name, cmd, args, opts = {}) {
    this.name = name;
    this.out = '';
    this.waiters = [];
    // In a process group of its own, so that a stop reaches the workers it
    // forks too (kamailio's can outlive their parent and keep its output open).
    this.child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true, ...opts });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    this.closed = new Promise((resolve) => this.child.on('close', resolve));
    this.child.stdout.on('data', (d) => this.feed(d));
    this.child.stderr.on('data', (d) => this.feed(d));
  }
  // Output of the process that comes another way (a log file or FIFO).
  feed(d) {
    this.out += stripAnsi(d.toString());
    for (const w of [...this.waiters]) w();
  }
  get pid() { return this.child.pid; }
  // Resolves once the output matches re (counting from offset `from`).
  waitFor(re, timeoutMs = 30000, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.out.slice(from).match(re);
        if (m) { cleanup(); resolve(m); return true; }
        return false;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`${this.name}: no ${re} within ${timeoutMs} ms; output:\n${this.out.slice(-4000)}`));
      }, timeoutMs);
      const cleanup = () => { clearTimeout(timer); this.waiters = this.waiters.filter((w) => w !== check); };
      if (!check()) this.waiters.push(check);
    });
  }
  // How many times re occurs in the output.
  count(re) { return (this.out.match(new RegExp(re.source, 'g')) || []).length; }
  // To the process's group; to the process alone where it left the group.
  // Not once it has exited: its id is free then and may be another's.
  signal(sig) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    try { process.kill(-this.child.pid, sig); } catch {
      try { process.kill(this.child.pid, sig); } catch { /* gone */ }
    }
  }
  async stop(timeoutMs = 20000) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.signal('SIGTERM');
      const t = setTimeout(() => this.signal('SIGKILL'), timeoutMs);
      await this.exited;
      clearTimeout(t);
    }
    await this.settle();
    return this.exited;
  }
  // Once the process has exited, its output is read to the end. Whatever it
  // left behind in its group still holding the output open after a while is
  // killed, and the output let go, so nothing keeps the test process alive.
  async settle(graceMs = 3000) {
    const within = (ms) => new Promise((resolve) => {
      const t = setTimeout(() => resolve(false), ms);
      this.closed.then(() => { clearTimeout(t); resolve(true); });
    });
    if (await within(graceMs)) return;
    try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* none left */ }
    if (await within(graceMs)) return;
    this.child.stdout?.destroy();
    this.child.stderr?.destroy();
  }
}

export async function startNats(dir) {
  const port = await freePort();
  const p = new Proc('nats-server', 'nats-server', ['-js', '-a', '127.0.0.1', '-p', String(port), '-sd',
    path.join(dir, 'js')]);
  await p.waitFor(/Server is ready/, 20000).catch(async (e) => {
    await p.stop();  // the caller never gets it to stop
    throw e;
  });
  p.port = port;
  p.url = `nats://127.0.0.1:${port}`;
  return p;
}

// A JetStream cluster of `size` nats-server nodes on loopback: each node its
// own client, route and monitoring port, server name and store. Resolves once
// every node is ready and the cluster has a JetStream meta leader. `url` lists
// every node's client URL, separated by ", " as operators write it.
export async function startNatsCluster(dir, size = 3) {
  const nodes = [];
  const ports = await freePorts(3 * size);
  for (let i = 0; i < size; i++) {
    nodes.push({ name: `n${i + 1}`, port: ports[3 * i], routePort: ports[3 * i + 1], monitorPort: ports[3 * i + 2] });
  }
  for (const n of nodes) {
    const routes = nodes.filter((o) => o !== n).map((o) => `nats://127.0.0.1:${o.routePort}`).join(',');
    n.proc = new Proc(`nats-${n.name}`, 'nats-server', ['-js', '-a', '127.0.0.1', '-p', String(n.port),
      '-m', String(n.monitorPort), '--server_name', n.name, '--cluster_name', 'calvox',
      '--cluster', `nats://127.0.0.1:${n.routePort}`, '--routes', routes, '-sd', path.join(dir, `js-${n.name}`)]);
    n.url = `nats://127.0.0.1:${n.port}`;
    const monitor = async (what) => (await fetch(`http://127.0.0.1:${n.monitorPort}/${what}`)).json();
    // The node's client connections ({lang, ...} of /connz).
    n.connections = async () => (await monitor('connz')).connections || [];
    n.metaLeader = async () => (await monitor('jsz')).meta_cluster?.leader;
    n.stop = () => n.proc.stop();
  }
  const stop = () => Promise.all(nodes.map((n) => n.stop()));
  try {
    await Promise.all(nodes.map((n) => n.proc.waitFor(/Server is ready/, 30000)));
    // Asked of the monitoring port: not every node logs the election.
    await Promise.all(nodes.map((n) => eventually(() => n.metaLeader(), 60000, `${n.name}'s JetStream meta leader`)));
  } catch (e) {
    await stop();  // the caller never gets the cluster to stop it
    throw e;
  }
  return { nodes, url: nodes.map((n) => n.url).join(', '), stop };
}

// A client of the test on one server URL or a list of them.
export async function natsClient(url) {
  const nc = await connect({ servers: url, timeout: 10000 });
  const js = nc.jetstream();
  // One handle per bucket: opening one asks the server for the stream's
  // information, which a poll or a burst of puts would otherwise repeat.
  const handles = new Map();
  const open = (bucket) => {
    if (!handles.has(bucket)) {
      handles.set(bucket, js.views.kv(bucket).catch((e) => { handles.delete(bucket); throw e; }));
    }
    return handles.get(bucket);
  };
  return {
    nc,
    kv: open,
    async get(bucket, key) {
      const e = await (await open(bucket)).get(key);
      return e && e.operation === 'PUT' ? sc.decode(e.value) : null;
    },
    async put(bucket, key, value) {
      await (await open(bucket)).put(key, sc.encode(value));
    },
    async del(bucket, key) {
      await (await open(bucket)).delete(key);
    },
    async request(user, type, data, timeout = 40000) {
      const m = await nc.request(`rpc.CalVox.${userHash(user)}.${type}`, sc.encode(JSON.stringify(data)), { timeout });
      return JSON.parse(sc.decode(m.data));
    },
    close() { return nc.close(); },
  };
}

// Polls fn until it returns a truthy value.
export async function eventually(fn, timeoutMs = 30000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`no ${what} within ${timeoutMs} ms (last: ${last})`);
}

// The service's configuration for location `location` in dir. The SIP range
// holds one port per softphone; the media range spans mediaPorts ports for
// the calls, then as many for the WebRTC host candidates. The alive entry is
// rewritten every keepaliveInterval seconds (short for the tests).
export function writeConfig(dir, { location = 'main', natsUrl, sipBase, mediaBase, interfaceName = 'lo',
  stunPort = 3478, sipPorts = 10, mediaPorts = 100, registrationExpire = 60, logLevel = 'DEBUG', extra = '',
  keepaliveInterval = 2 }) {
  const file = path.join(dir, `${location}.conf`);
  fs.writeFileSync(file, `[calvox]
location=${location}
keepalive_interval=${keepaliveInterval}
[sip]
interface=${interfaceName}
sip_min_port=${sipBase}
sip_max_port=${sipBase + sipPorts - 1}
media_min_port=${mediaBase}
media_max_port=${mediaBase + mediaPorts - 1}
registration_expire=${registrationExpire}
[webrtc]
stun_server=stun:127.0.0.1:${stunPort}
stun_candidate_min_port=${mediaBase + mediaPorts}
stun_candidate_max_port=${mediaBase + 2 * mediaPorts - 1}
[nats]
url=${natsUrl}
reconnect_attempts=2
[log]
level=${logLevel}
filename=${path.join(dir, location + '.log')}
${extra}`);
  return file;
}

export function startCalvox(name, configFile) {
  return new Proc(name, calvoxBin, ['-config', configFile]);
}

// kamailio as the PBX: registrar with digest authentication (passwords from
// an htable) of REGISTERs and of the users' INVITEs, records REGISTERs and
// INVITEs on its log for the tests. `routes` maps numbers that register
// nowhere to a far end's SIP URI. Without `recordRoute` it records no route:
// the requests of a dialog after the INVITE go straight to the Contacts.
export async function startKamailio(dir, users, routes = {}, { recordRoute = true } = {}) {
  const port = await freePort();
  const htable = [...Object.entries(users).map(([u, pw]) => `$sht(users=>${u}) = "${pw}";`),
    ...Object.entries(routes).map(([n, uri]) => `$sht(routes=>${n}) = "${uri}";`)].join(' ');
  const cfg = path.join(dir, 'kamailio.cfg');
  const tmpl = fs.readFileSync(path.join(here, '..', 'testdata', 'kamailio.cfg.in'), 'utf8');
  fs.writeFileSync(cfg, tmpl.replaceAll('@PORT@', String(port)).replaceAll('@TABLES@', () => htable));
  fs.mkdirSync(path.join(dir, 'kamrun'), { recursive: true });
  const defines = recordRoute ? [] : ['-A', 'NO_RECORD_ROUTE'];
  const p = new Proc('kamailio', 'kamailio', ['-f', cfg, ...defines, '-DD', '-E', '-Y', path.join(dir, 'kamrun'), '-w', dir]);
  await p.waitFor(/ready to process|INFO: .*main|init_child|child_init/, 20000).catch(() => {});
  p.port = port;
  return p;
}

// kamailio as the SIP stack tests' registrar for thousands of users: it lets
// every user in with the password "secret" (a table of thousands of users
// does not fit its configuration parser), runs `children` UDP workers as a
// PBX of a location has, answers where each request came from (rport) and
// opens its control socket, through which `registered()` counts the users in
// its location table (kamcmd). On `port` when given, also taking requests
// for the addresses `aliases` (ports of relays in front of it) as its own;
// `defines` go to its command line (-A). Its files are named after `name`.
export async function startOpenRegistrar(dir, { name = 'registrar', port, children = 8, aliases = [],
  defines = [] } = {}) {
  port = port || await freePort();
  const cfg = path.join(dir, `${name}.cfg`);
  const ctl = path.join(dir, `${name}_ctl`);
  const tmpl = fs.readFileSync(path.join(here, '..', '..', '..', 'internal', 'sip', 'stack', 'testdata',
    'kamailio.cfg.in'), 'utf8');
  fs.writeFileSync(cfg, tmpl.replaceAll('@PORT@', String(port)).replaceAll('@USERS_ANY@', '1')
    .replace(/^children=2$/m, `children=${children}`)
    .replace(/^alias=.*$/m, (a) => [a, ...aliases.map((p) => `alias="127.0.0.1:${p}"`)].join('\n'))
    .replace(/^loadmodule "htable.so"$/m, (l) => `${l}\nloadmodule "ctl.so"\nmodparam("ctl", "binrpc", "unix:${ctl}")`)
    .replace(/^request_route \{$/m, (l) => `${l}\n  force_rport();`));
  const run = path.join(dir, `${name}-run`);
  fs.mkdirSync(run, { recursive: true });
  const p = new Proc(name, 'kamailio', ['-f', cfg, ...defines.flatMap((d) => ['-A', d]), '-DD', '-E', '-Y', run,
    '-w', dir]);
  await p.waitFor(/SO_RCVBUF is finally/, 20000).catch(async (e) => {
    await p.stop();  // the caller never gets it to stop
    throw e;
  });
  p.port = port;
  p.registered = async () => {
    const { stdout } = await promisify(execFile)('kamcmd', ['-s', `unix:${ctl}`, 'stats.get_statistics', 'usrloc:']);
    const m = stdout.match(/registered_users\s*=\s*(\d+)/);
    if (!m) throw new Error(`kamcmd: ${stdout}`);
    return Number(m[1]);
  };
  return p;
}

// The entries of many users at once, as plain messages on the bucket's
// subjects: a put that awaits its acknowledgement before the next paces them
// at this client (10,000 such puts take seconds), where a load run measures
// the service. `value` (bytes) is every user's entry; without it the entries
// are deleted (the message with the "KV-Operation: DEL" header). Resolves to
// the time (ms) the first went out, once all are flushed.
export async function putEntriesAtOnce(client, users, value) {
  const h = value ? undefined : headers();
  if (h) h.set('KV-Operation', 'DEL');
  const t0 = Date.now();
  for (const u of users) client.nc.publish(`$KV.calvox-softphones.${userHash(u)}`, value || sc.encode(''), { headers: h });
  await client.nc.flush();
  return t0;
}

// How many softphones the alive entry of `location` lists.
export async function runningCount(client, location = 'main') {
  const v = await client.get('calvox-alive', location);
  return v ? JSON.parse(v).running_calvoxs.length : 0;
}

// coturn answering STUN Binding requests on a free loopback port.
export async function startStun(dir) {
  const port = await freePort();
  const p = new Proc('turnserver', 'turnserver', ['-n', '--stun-only', '-L', '127.0.0.1', '-p', String(port),
    '--no-cli', '--no-tls', '--no-dtls', '--no-tcp', '--log-file=stdout', '--simple-log',
    '--pidfile', path.join(dir, 'turnserver.pid')]);
  await p.waitFor(/Total General servers|turn server id=\d+ created/, 20000);
  p.port = port;
  return p;
}

// Debian's chromium, headless, with a fake microphone and host candidates on
// loopback (a page holding the microphone offers plain addresses, not mDNS
// names). Nothing is downloaded: the browser is the system binary (CHROMIUM,
// default /usr/bin/chromium).
export async function launchChromium(extraArgs = []) {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // A loaded machine can take longer than the default 30 s to start it.
    timeout: 120000,
    args: [
      '--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--autoplay-policy=no-user-gesture-required',
      ...extraArgs,
    ],
  });
}
