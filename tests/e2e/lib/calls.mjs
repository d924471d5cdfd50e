// Peers of the call tests: coturn for STUN, sipp far ends whose media is a
// UDP socket of the test, and the browser (webrtc_browser.mjs, one peer
// connection per driver process) whose signalling the test relays between the
// page and the service over NATS. `startPhone` brings up one softphone with
// its browser connected. Waits are on output lines, replies and counters.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { eventually, natsClient, portBlock, Proc, sc, startCalvox, startKamailio, startNats, takeFreePort, tmpDir,
  userHash, writeConfig } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// A free UDP port on loopback.
export async function freeUdpPort() {
  const held = [];
  try {
    for (;;) {
      if (held.length >= 1000) throw new Error('freeUdpPort: the system picks only ports of the blocks');
      const s = dgram.createSocket('udp4');
      held.push(s);
      await new Promise((r) => s.bind(0, '127.0.0.1', r));
      const { port } = s.address();
      if (takeFreePort(port)) return port;
    }
  } finally {
    await Promise.all(held.map((s) => new Promise((r) => s.close(r))));
  }
}

// coturn answering STUN only; ready once it answers a Binding request.
export async function startStun(dir) {
  const port = await freeUdpPort();
  const p = new Proc('turnserver', 'turnserver', ['-n', '--stun-only', '-L', '127.0.0.1', '-p', String(port),
    '--no-cli', '--no-tls', '--no-dtls', '--no-tcp', '--log-file=stdout', '--simple-log',
    '--pidfile', path.join(dir, 'turn.pid'), '--db', path.join(dir, 'turndb')]);
  p.port = port;
  const probe = dgram.createSocket('udp4');
  const answered = new Promise((r) => probe.on('message', (m) => { if (m.readUInt16BE(0) === 0x0101) r(); }));
  const request = Buffer.alloc(20);
  request.writeUInt16BE(0x0001, 0);  // Binding request, no attributes
  request.writeUInt32BE(0x2112a442, 4);
  for (let i = 8; i < 20; i++) request[i] = i;
  try {
    await eventually(async () => {
      probe.send(request, port, '127.0.0.1');
      return Promise.race([answered.then(() => true), new Promise((r) => setTimeout(() => r(false), 300))]);
    }, 20000, 'a STUN answer from coturn');
  } finally {
    probe.close();
  }
  return p;
}

// One far end's media: RTP received on `port` is counted by payload type
// (telephone events kept whole); `startSending` answers with 20 ms A-law
// frames to where the service's packets come from.
export class RtpPeer {
  static async open() {
    const peer = new RtpPeer();
    peer.sock = dgram.createSocket('udp4');
    await new Promise((r) => peer.sock.bind(0, '127.0.0.1', r));
    peer.port = peer.sock.address().port;
    return peer;
  }
  constructor() {
    this.byType = {};
    this.events = [];
    this.remote = null;
    this.timer = null;
    this.sent = 0;
  }
  handle(msg, rinfo) {
    if (msg.length < 12 || msg[0] >> 6 !== 2) return;
    const pt = msg[1] & 0x7f;
    this.remote = rinfo;
    this.byType[pt] = (this.byType[pt] || 0) + 1;
    if (pt === 101 && msg.length >= 16) {
      this.events.push({ marker: (msg[1] & 0x80) !== 0, timestamp: msg.readUInt32BE(4), event: msg[12],
        end: (msg[13] & 0x80) !== 0, volume: msg[13] & 0x3f, duration: msg.readUInt16BE(14) });
    }
  }
  listen() { this.sock.on('message', (m, r) => this.handle(m, r)); return this; }
  received(pt) { return this.byType[pt] || 0; }
  startSending() {
    if (this.timer) return;
    const payload = Buffer.alloc(160);
    for (let i = 0; i < 160; i++) payload[i] = (i % 8 < 4 ? 0xa5 : 0x25);  // loud square wave, A-law
    let seq = 1, ts = 0;
    this.timer = setInterval(() => {
      if (!this.remote) return;
      const h = Buffer.alloc(12);
      h[0] = 0x80; h[1] = 8; h.writeUInt16BE(seq++ & 0xffff, 2); h.writeUInt32BE(ts, 4); h.writeUInt32BE(0x1234, 8);
      ts += 160;
      this.sock.send(Buffer.concat([h, payload]), this.remote.port, this.remote.address);
      this.sent++;
    }, 20);
  }
  stopSending() { clearInterval(this.timer); this.timer = null; }
  close() { this.stopSending(); try { this.sock.close(); } catch { /* closed */ } }
}

// The SIP reply texts of sipp scenarios, for the scenario files of the tests.
const headers = (tag) => `[last_Via:]
[last_From:]
[last_To:]${tag ? `;tag=[pid]far[call_number]` : ''}
[last_Call-ID:]
[last_CSeq:]
[last_Record-Route:]`;
export const sdp = (dir = 'sendrecv') => `Content-Type: application/sdp
Content-Length: [len]

v=0
o=far 1 [cseq] IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio [rtpport] RTP/AVP 8 101
a=rtpmap:8 PCMA/8000
a=rtpmap:101 telephone-event/8000
a=fmtp:101 0-16
a=${dir}
`;
export const reply = (code, text, { tag = false, body = null, extra = '' } = {}) => `<send><![CDATA[
SIP/2.0 ${code} ${text}
${headers(tag)}
Contact: <sip:[local_ip]:[local_port]>${extra ? '\n' + extra : ''}
${body ?? 'Content-Length: 0\n'}
]]></send>`;
// A received request logged as "E2E <what>" on sipp's output.
export const recv = (method, what = method, checks = '') =>
  `<recv request="${method}"><action><log message="E2E ${what}"/>${checks}</action></recv>`;
// A check that the last message's body matches re (the call fails otherwise).
export const bodyHas = (re, name) => `<ereg regexp="${re}" search_in="body" check_it="true" assign_to="${name}"/>`;
// A check that the last message's header matches re.
export const headerHas = (header, re, name) =>
  `<ereg regexp="${re}" search_in="hdr" header="${header}:" check_it="true" assign_to="${name}"/>`;
// A far end's INVITE, kept for a BYE of its own later (`sendBye`).
export const recvInvite = (checks = '') => `<recv request="INVITE" rrs="true">
    <action>
      <log message="E2E INVITE"/>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="caller"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="callee"/>${checks}
    </action>
  </recv>`;
// A far end's own request in the dialog of `recvInvite`: extra header lines
// (a body's Content-Type among them), an optional body; its 200 is logged as
// "E2E <method> OK".
export const sendInDialog = (method, cseq, { extra = '', body = '' } = {}) => `<send><![CDATA[
${method} [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: [$callee];tag=[pid]far[call_number]
To: [$caller]
[last_Call-ID:]
CSeq: ${cseq} ${method}
[routes]
Max-Forwards: 70
${extra}${body ? 'Content-Length: [len]\n\n' + body + '\n' : 'Content-Length: 0\n\n'}]]></send>
  <recv response="200"><action><log message="E2E ${method} OK"/></action></recv>`;
export const sendBye = sendInDialog('BYE', 100);
export const scenario = (name, body) => {
  // Variables only checked are marked used, or sipp refuses the scenario.
  const vars = [...body.matchAll(/assign_to="([^"]+)"/g)].flatMap((m) => m[1].split(','));
  return `<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="${name}">
${body}
${vars.length ? `<Reference variables="${vars.join(',')}"/>` : ''}
</scenario>
`;
};

// One sipp instance running a scenario text for one call; its <log> actions
// come out on its output. `target` makes it a client.
export async function startSipp(dir, name, xml, { port = 0, target = null, rtpPort = 0, args = [] } = {}) {
  const file = path.join(dir, `${name}.xml`);
  fs.writeFileSync(file, xml);
  if (!port) port = await freeUdpPort();
  // The <log> lines come through a FIFO: sipp opens its log by name, and the
  // test's own output pipes are sockets that cannot be opened so. Opened
  // read-write here, it never blocks and never ends; unreferenced, it keeps
  // nothing alive.
  const fifo = path.join(dir, `${name}.fifo`);
  execFileSync('mkfifo', [fifo]);
  const log = new net.Socket({ fd: fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK),
    readable: true, writable: false });
  const p = new Proc(name, 'sipp', ['-sf', file, '-i', '127.0.0.1', '-p', String(port), '-m', '1', '-nostdin',
    '-cp', String(await freeUdpPort()), '-mp', String(await freeUdpPort()), '-key', 'rtpport', String(rtpPort),
    '-trace_logs', '-trace_err', '-trace_msg', '-log_file', fifo, '-timeout', '120', '-timeout_error', ...args,
    ...(target ? [target] : [])], { cwd: dir });
  log.on('data', (d) => p.feed(d)).on('error', () => {}).unref();
  p.port = port;
  p.uri = `sip:127.0.0.1:${port}`;
  return p;
}

// The exit status of a far end that ends by itself, within a limit.
export async function exitCode(p, timeoutMs = 30000) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${p.name}: still running after ${timeoutMs} ms; output:\n${
      p.out.slice(-3000)}`)), timeoutMs);
  });
  try {
    return (await Promise.race([p.exited, limit])).code;
  } finally {
    clearTimeout(timer);
  }
}

// The browser: the page's offer and candidates go to the service as "sdp"
// and "candidate" requests; the service's candidate notices go to the page.
export class Browser {
  constructor(dir) {
    this.proc = new Proc('browser', process.execPath, [path.join(here, '..', 'webrtc_browser.mjs')],
      { cwd: path.join(here, '..'), stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.states = [];
    readline.createInterface({ input: this.proc.child.stdout }).on('line', (l) => {
      let m;
      try { m = JSON.parse(l); } catch { return; }
      this.lines.push(m);
      if (m.state) this.states.push(m.state);
      for (const w of [...this.waiters]) w();
    });
  }
  send(o) { this.proc.child.stdin.write(JSON.stringify(o) + '\n'); }
  next(key, timeoutMs = 30000, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.lines.slice(from).find((l) => l[key] !== undefined);
        if (!m) return false;
        this.waiters = this.waiters.filter((w) => w !== check);
        clearTimeout(timer);
        resolve(m);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`browser: no ${key} within ${timeoutMs} ms; lines: ${
          JSON.stringify(this.lines).slice(-2000)}\n${this.proc.out.slice(-2000)}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }
  // The page's statistics; packet counts and energy are 0 before any packet.
  async stats() {
    const from = this.lines.length;
    this.send({ stats: true });
    const { stats } = await this.next('stats', 20000, from);
    return { inboundPackets: 0, inboundEnergy: 0, outboundPackets: 0, ...stats };
  }
  // Polls the page's statistics until pred holds.
  async statsUntil(pred, what, timeoutMs = 30000) {
    let last;
    await eventually(async () => pred(last = await this.stats()), timeoutMs, what).catch((e) => {
      throw new Error(`${e.message}; stats ${JSON.stringify(last)}`);
    });
    return last;
  }
  // Offer, answer and trickled candidates with the service for user until
  // the page's peer connection is "connected". Returns what was exchanged.
  async connect(nc, user, handshake = 'hs-00000001') {
    const seen = new Set();
    const notices = [];
    const sub = nc.nc.subscribe(`calvox.${userHash(user)}.candidates`);
    this.sub = sub;
    (async () => {
      for await (const m of sub) {
        const n = JSON.parse(sc.decode(m.data));
        notices.push(n);
        const fresh = n.candidates.map((c) => c.candidate).filter((c) => !seen.has(c));
        fresh.forEach((c) => seen.add(c));
        if (fresh.length) this.send({ candidates: fresh });
      }
    })();
    // The page's candidates, one "candidate" request each, in order.
    const sent = [];
    let chain = Promise.resolve();
    let relayed = 0;
    const relay = () => {
      for (; relayed < this.lines.length; relayed++) {
        const c = this.lines[relayed].candidate;
        if (c === undefined) continue;
        sent.push(c);
        chain = chain.then(async () => {
          assert.deepEqual(await nc.request(user, 'candidate', [[[[{ candidate: c }], '', handshake]]]), [1, []]);
        });
      }
    };
    this.waiters.push(relay);
    relay();
    const { offer } = await this.next('offer', 60000);
    const answer = await nc.request(user, 'sdp', [[['offer', offer, '', handshake]]]);
    assert.equal(answer[0], 1, JSON.stringify(answer));
    assert.equal(answer[1][0], 'answer');
    this.send({ answer: answer[1][1] });
    await eventually(() => this.states.includes('connected'), 60000, 'the page connected').catch((e) => {
      throw new Error(`${e.message}; states ${this.states}`);
    });
    this.waiters = this.waiters.filter((w) => w !== relay);
    await chain;
    return { offer, answer: answer[1][1], notices, sent };
  }
  async stop() {
    this.stopped = true;
    this.sub?.unsubscribe();
    try { this.send({ quit: true }); } catch { /* gone */ }
    const t = setTimeout(() => this.proc.signal('SIGKILL'), 10000);
    await this.proc.exited;
    clearTimeout(t);
    await this.proc.settle();
  }
}

// One softphone ("1001") on its own service, registered through kamailio,
// far ends routed by number (`farEnds`: each gets a port in `farPorts` for
// its sipp) and the browser connected. Everything started is
// stopped by t.after.
export async function startPhone(t, { extraConfig = '', farEnds = [], connectBrowser = true, recordRoute = true } = {}) {
  // Stopped in the reverse order of starting: the service before NATS.
  const stops = [];
  const onStop = (f) => stops.push(f);
  t.after(async () => {
    const errors = [];
    for (const f of stops.reverse()) await Promise.resolve().then(f).catch((e) => errors.push(e));
    if (errors.length) throw errors[0];
  });
  const dir = tmpDir();
  const nats = await startNats(dir);
  onStop(() => nats.stop());
  const farPorts = {};
  for (const n of farEnds) farPorts[n] = await freeUdpPort();
  const routes = Object.fromEntries(Object.entries(farPorts).map(([n, p]) => [n, `sip:127.0.0.1:${p}`]));
  const pbx = await startKamailio(dir, { 1001: 'pw1001' }, routes, { recordRoute });
  onStop(() => pbx.stop());
  const stun = await startStun(dir);
  onStop(() => stun.stop());
  const mediaBase = portBlock(1000);
  const cfg = writeConfig(dir, { natsUrl: nats.url, sipBase: portBlock(10), mediaBase, stunPort: stun.port,
    extra: extraConfig });
  const service = startCalvox('main', cfg);
  // A clean stop, and no sanitizer report (in the sanitizer builds) along the way.
  onStop(async () => {
    const { code, signal } = await service.stop();
    assert.doesNotMatch(service.out, /Sanitizer|runtime error:/);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, service.out.slice(-3000));
  });
  await service.waitFor(/no running calVoxs/, 30000);
  const nc = await natsClient(nats.url);
  onStop(() => nc.close());
  await nc.put('calvox-softphones', userHash('1001'), JSON.stringify({ host: '127.0.0.1', port: pbx.port,
    protocol: 'udp', password: 'pw1001', location: '127.0.0.1', type: '' }));
  await service.waitFor(/Successfully started CalVox/, 60000);
  await pbx.waitFor(/E2E REGISTERED 1001/, 10000);
  const phone = { dir, nats, pbx, stun, service, nc, farPorts, mediaBase, onStop, browser: null, signalling: null };
  // A far end's sipp (startSipp's arguments), stopped with the rest.
  phone.far = async (number, xml, opts = {}) => {
    const p = await startSipp(dir, `far-${number}`, xml, { port: farPorts[number], ...opts });
    onStop(() => p.stop());
    return p;
  };
  if (connectBrowser) {
    phone.browser = new Browser(dir);
    onStop(() => phone.browser.stop());
    phone.signalling = await phone.browser.connect(nc, '1001');
  }
  return phone;
}
