// The phone page: one softphone of a calvox service driven from the browser.
// It speaks NATS over WebSocket (the nats.ws client served beside the page):
// call control and signalling are requests on <subject>.<user hash>.<type>
// whose body is [[[argument, ...]]]; the service's ICE candidates arrive on
// calvox.<user hash>.candidates. The peer connection carries the microphone
// to the call and the call's audio to the page (peer.js, which the browser
// tests drive too).
import { connect, StringCodec } from './nats.js';
import { openPeer, peerStats } from './peer.js';

const sc = StringCodec();
const $ = (id) => document.getElementById(id);
// The key of a user's requests: standard Base64 of the UTF-8 name, no padding.
const userHash = (user) => btoa(String.fromCharCode(...new TextEncoder().encode(user))).replace(/=+$/, '');

const phone = {
  settings: null,
  nc: null,
  sub: null,
  peer: null,
  user: '',
  handshake: '',
  seen: new Set(),
  call: 'no call',
  replies: 0,
  lastIn: { packets: 0, at: 0 },
  openPeer,
};
window.phone = phone;

function log(line) {
  const el = $('log');
  el.textContent += `${new Date().toLocaleTimeString()}  ${line}\n`;
  el.scrollTop = el.scrollHeight;
}
function setText(id, text, cls = '') {
  $(id).textContent = text;
  $(id).className = cls;
}
function setCall(text) {
  phone.call = text;
  setText('call-status', text);
}

// One request; the reply parsed ([1, [...]] or [0, "text"]). `quiet` keeps
// it out of the "Last reply" line (candidates).
async function request(type, args, { quiet = false } = {}) {
  if (!phone.nc) throw new Error('not connected');
  const subject = `${phone.settings.subject}.${userHash(phone.user)}.${type}`;
  let text;
  try {
    const m = await phone.nc.request(subject, sc.encode(JSON.stringify([[args]])), { timeout: 45000 });
    text = sc.decode(m.data);
  } catch (e) {
    // No reply: no service runs this user's softphone (or it is busy).
    text = `[0, ${JSON.stringify(`no reply: ${e.message}`)}]`;
  }
  let reply;
  try { reply = JSON.parse(text); } catch { reply = [0, text]; }
  if (!quiet || reply[0] !== 1) {
    // SDP is long: the log shows its size.
    const brief = (v) => (typeof v === 'string' && v.startsWith('v=0') ? `<SDP, ${v.length} bytes>` : v);
    const shown = type === 'sdp' && reply[0] === 1 ? JSON.stringify([1, reply[1].map(brief)]) : text;
    log(`${type} ${JSON.stringify(args.map(brief))} -> ${shown}`);
    setText('reply', `${type}: ${shown}`, reply[0] === 1 ? 'good' : 'bad');
    phone.replies++;
  }
  return reply;
}
const ok = (reply) => reply[0] === 1;
const replyText = (reply) => (ok(reply) ? (reply[1][0] ?? '') : String(reply[1]));

function showPcState() {
  const pc = phone.peer?.pc;
  if (!pc) { setText('pc-state', 'none'); return; }
  const s = pc.connectionState;
  setText('pc-state', `${s} (ICE ${pc.iceConnectionState}, signalling ${pc.signalingState})`,
    s === 'connected' ? 'good' : (s === 'failed' || s === 'closed' ? 'bad' : ''));
}

async function connectPhone() {
  phone.user = $('user').value.trim();
  if (!phone.user) return;
  $('connect').disabled = true;
  try {
    phone.settings = phone.settings || await (await fetch('config.json')).json();
    setText('nats-state', `connecting to ${phone.settings.nats}`);
    phone.nc = await connect({ servers: phone.settings.nats, timeout: 10000 });
    setText('nats-state', `connected to ${phone.settings.nats}`, 'good');
    phone.nc.closed().then((err) => setText('nats-state', err ? `closed: ${err.message}` : 'closed', 'bad'));

    // The page's candidates, one request each, in order, for this exchange.
    phone.handshake = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0'))
      .join('');
    const handshake = phone.handshake;
    let chain = Promise.resolve();
    const peer = await openPeer({
      audio: $('remote'),
      log,
      onState: (what, pc) => {
        showPcState();
        if (what === 'connection') log(`peer connection ${pc.connectionState}`);
      },
      onCandidate: (c) => {
        chain = chain.then(() => request('candidate', [[{ candidate: c }], '', handshake], { quiet: true }));
      },
    });
    phone.peer = peer;

    // The service's candidates: every notice lists all it has so far.
    phone.seen = new Set();
    phone.sub = phone.nc.subscribe(`calvox.${userHash(phone.user)}.candidates`);
    (async () => {
      for await (const m of phone.sub) {
        let notice;
        try { notice = JSON.parse(sc.decode(m.data)); } catch { continue; }
        for (const c of notice.candidates || []) {
          if (!c.candidate || phone.seen.has(c.candidate)) continue;
          phone.seen.add(c.candidate);
          peer.addCandidates([c.candidate]);
        }
      }
    })();
    const reply = await request('sdp', ['offer', await peer.offer(), '', handshake]);
    if (!ok(reply) || reply[1][0] !== 'answer') throw new Error(`offer refused: ${replyText(reply)}`);
    await peer.accept(reply[1][1]);
    $('controls').disabled = false;
    $('disconnect').disabled = false;
  } catch (e) {
    log(`connect failed: ${e.message}`);
    setText('reply', `connect: ${e.message}`, 'bad');
    await disconnectPhone();
  }
}

async function disconnectPhone() {
  $('controls').disabled = true;
  $('disconnect').disabled = true;
  phone.peer?.close();
  phone.peer = null;
  phone.sub?.unsubscribe();
  phone.sub = null;
  const nc = phone.nc;
  phone.nc = null;
  await nc?.close().catch(() => {});
  showPcState();
  $('connect').disabled = false;
}

// What the call's requests did, as far as their replies tell: the service
// sends no call events, so an end from the far side shows as audio that stops.
const actions = {
  dial: async () => {
    const number = $('number').value.trim();
    const r = await request('dial', [number]);
    if (ok(r)) setCall(`calling ${number}`);
  },
  answer: async () => {
    const r = await request('answer', [$('call-id').value.trim()]);
    if (ok(r)) setCall('in a call');
  },
  hangup: async () => {
    const r = await request('hangup', [$('call-id').value.trim()]);
    if (ok(r) || replyText(r) === 'sip call not found') setCall('no call');
  },
  hold: async () => {
    const r = await request('hold', [$('call-id').value.trim()]);
    if (ok(r)) setCall('on hold');
  },
  resume: async () => {
    const r = await request('resume', [$('call-id').value.trim()]);
    if (ok(r)) setCall('in a call');
  },
  dtmf: async (digits = $('digits').value.trim()) => { await request('dtmf', [digits]); },
  transfer: async () => {
    const to = $('transfer-to').value.trim();
    const r = await request('transfer', [to]);
    if (ok(r)) setCall(`transferring: consultation call to ${to} ${replyText(r)}`);
  },
  'transfer-finish': async () => {
    const r = await request('transfer', [null]);
    if (ok(r)) setCall(replyText(r));
  },
};
for (const [id, run] of Object.entries(actions)) {
  $(id).addEventListener('click', () => { run().catch((e) => log(`${id}: ${e.message}`)); });
}
for (const key of '123456789*0#') {
  const b = document.createElement('button');
  b.textContent = key;
  b.addEventListener('click', () => { actions.dtmf(key).catch((e) => log(`dtmf: ${e.message}`)); });
  $('keypad').appendChild(b);
}
$('connect').addEventListener('click', connectPhone);
$('disconnect').addEventListener('click', disconnectPhone);

// The peer connection's audio counters (peerStats) and the call as the
// replies tell it.
phone.stats = async () => ({ ...(await peerStats(phone.peer?.pc)), call: phone.call });
setInterval(async () => {
  if (!phone.peer) { setText('audio-in', '-'); setText('audio-out', '-'); return; }
  const s = await phone.stats();
  const now = Date.now();
  if (s.inboundPackets !== phone.lastIn.packets) phone.lastIn = { packets: s.inboundPackets, at: now };
  const quiet = phone.lastIn.at ? Math.floor((now - phone.lastIn.at) / 1000) : 0;
  setText('audio-in', `${s.inboundPackets} packets, level ${s.inboundLevel.toFixed(3)}, energy ${
    s.inboundEnergy.toFixed(3)}${quiet >= 3 ? ` (nothing for ${quiet} s)` : ''}`, quiet < 3 && s.inboundPackets ? 'good' : '');
  setText('audio-out', `${s.outboundPackets} packets`);
}, 1000);
