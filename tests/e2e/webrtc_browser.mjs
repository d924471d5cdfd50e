// Drives Debian's chromium (headless, fake microphone) as the browser side of
// one WebRTC session. It talks to the test over stdin/stdout, one JSON object
// per line:
//   out: {"offer": sdp}, {"candidate": text}, {"state": text}, {"dataChannel": "open"}, {"stats": {...}},
//        {"closed": true}, {"error": text}
//   in:  {"answer": sdp}, {"candidates": [text, ...]}, {"stats": true}, {"close": true}
// The browser is the system binary (CHROMIUM, default /usr/bin/chromium);
// nothing is downloaded. The page is the phone page (web/, served here on
// loopback as the local run serves it), and the peer connection is the
// page's own (web/peer.js) with a data channel "chat" that says "hello"
// once open; its signalling goes over these lines instead of NATS.
import readline from 'node:readline';
import { servePhonePage } from '../../scripts/phone-page.mjs';
import { launchChromium } from './lib/harness.mjs';

const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const server = await servePhonePage({ port: 0 });
const url = `http://127.0.0.1:${server.address().port}/phone.html`;

const browser = await launchChromium();
const page = await browser.newPage();
page.on('pageerror', (e) => process.stderr.write(`webrtc_browser: page error: ${e.message}\n`));
page.on('console', (m) => process.stderr.write(`webrtc_browser: page: ${m.text()}\n`));
await page.exposeFunction('sendToTest', (o) => send(o));
await page.goto(url);
await page.waitForFunction(() => window.phone?.openPeer);
await page.evaluate(async () => {
  window.peer = await window.phone.openPeer({
    dataChannel: 'chat',
    onDataChannelOpen: (dc) => {
      dc.send('hello');
      window.sendToTest({ dataChannel: 'open' });
    },
    onCandidate: (candidate) => window.sendToTest({ candidate }),
    onState: (what, pc) => { if (what === 'connection') window.sendToTest({ state: pc.connectionState }); },
    log: (text) => console.log(text),
  });
  window.sendToTest({ offer: await window.peer.offer() });
});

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
      await page.evaluate((sdp) => window.peer.accept(sdp), msg.answer);
    } else if (msg.candidates !== undefined) {
      await page.evaluate((list) => window.peer.addCandidates(list), msg.candidates);
    } else if (msg.stats) {
      send({ stats: await page.evaluate(() => window.peer.stats()) });
    } else if (msg.close) {
      // The page goes without a word to the far side, as a closed tab does.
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
