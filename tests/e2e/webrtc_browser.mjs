// Drives Debian's chromium (headless, fake microphone) as the browser side of
// one WebRTC session. It talks to the test over stdin/stdout, one JSON object
// per line:
//   out: {"offer": sdp}, {"candidate": text}, {"state": text}, {"dataChannel": "open"}, {"stats": {...}},
//        {"closed": true}, {"error": text}
//   in:  {"answer": sdp}, {"candidates": [text, ...]}, {"stats": true}, {"close": true}
// The browser is the system binary (CHROMIUM, default /usr/bin/chromium);
// nothing is downloaded.
import http from 'node:http';
import readline from 'node:readline';
import { launchChromium } from './lib/harness.mjs';

const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>calvox</title>');
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await launchChromium();
const page = await browser.newPage();
await page.goto(url);
await page.exposeFunction('sendToTest', (o) => send(o));
await page.evaluate(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  window.pending = [];
  window.answered = false;
  const media = await navigator.mediaDevices.getUserMedia({ audio: true });
  for (const t of media.getAudioTracks()) pc.addTrack(t, media);
  const dc = pc.createDataChannel('chat');
  dc.onopen = () => {
    dc.send('hello');
    window.sendToTest({ dataChannel: 'open' });
  };
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) window.sendToTest({ candidate: e.candidate.candidate });
  };
  // Remote audio is played, so that the page decodes it and measures its energy.
  pc.ontrack = (e) => {
    const audio = document.createElement('audio');
    audio.autoplay = true;
    audio.srcObject = e.streams[0] || new MediaStream([e.track]);
    document.body.appendChild(audio);
    audio.play().catch(() => {});
  };
  pc.onconnectionstatechange = () => window.sendToTest({ state: pc.connectionState });
  await pc.setLocalDescription(await pc.createOffer());
  window.sendToTest({ offer: pc.localDescription.sdp });
});

async function stats() {
  return page.evaluate(async () => {
    const out = { connectionState: pc.connectionState, iceConnectionState: pc.iceConnectionState };
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        out.inboundPackets = s.packetsReceived;
        out.inboundLost = s.packetsLost;
        out.inboundCodec = s.codecId;
        out.inboundEnergy = s.totalAudioEnergy;
      }
      if (s.type === 'outbound-rtp' && s.kind === 'audio') out.outboundPackets = s.packetsSent;
    });
    return out;
  });
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    send({ error: 'bad line: ' + line });
    continue;
  }
  try {
    if (msg.answer !== undefined) {
      await page.evaluate(async (sdp) => {
        await pc.setRemoteDescription({ type: 'answer', sdp });
        window.answered = true;
        for (const c of window.pending) await pc.addIceCandidate(c).catch(() => {});
        window.pending = [];
      }, msg.answer);
    } else if (msg.candidates !== undefined) {
      await page.evaluate(async (list) => {
        for (const candidate of list) {
          const c = { candidate, sdpMid: '', sdpMLineIndex: 0 };
          if (window.answered) await pc.addIceCandidate(c).catch(() => {});
          else window.pending.push(c);
        }
      }, msg.candidates);
    } else if (msg.stats) {
      send({ stats: await stats() });
    } else if (msg.close) {
      await page.close();
      send({ closed: true });
    } else if (msg.quit) {
      break;
    }
  } catch (e) {
    send({ error: String(e) });
  }
}
await browser.close().catch(() => {});
server.close();
process.exit(0);
