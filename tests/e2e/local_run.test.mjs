// The local run as a new user meets it: `bash scripts/run.sh --with-pbx`
// (nats-server with its WebSocket listener, coturn, kamailio with 1001 and
// 1002, baresip answering at 1002 with a tone, the phone page, the service),
// then the README's calvox-nats.mjs commands as the README writes them, and
// the phone page in headless Chromium through a call to baresip and one
// from it. Ctrl-C (SIGINT to the script's process group) ends it with status
// 0 and nothing it started left running. The local run uses its fixed ports:
// CTest runs each test file in a loopback-only network namespace of its own
// (scripts/netns-run.sh); on a host's network these tests are skipped.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { calvoxBin, eventually, launchChromium, natsClient, Proc, tmpDir, userHash } from './lib/harness.mjs';

// Only in a namespace of its own: on the host's network the fixed ports could
// meet a local run already going (whose NATS the script would then use).
const isolated = Object.keys(os.networkInterfaces()).every((name) => name === 'lo');
const skip = isolated ? false : 'needs a loopback-only network namespace (scripts/netns-run.sh)';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const outDir = process.env.CALVOX_TEST_OUT || tmpDir();

const alive = (pid) => {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code !== 'ESRCH'; }
};

// The README's run command in the background, in a process group of its own
// as a terminal would run it; its peers' files under dir.
async function startLocalRun(t, dir) {
  const run = new Proc('run.sh', 'bash', ['scripts/run.sh', '--with-pbx'], {
    cwd: repo, detached: true, env: { ...process.env, CALVOX_BIN: calvoxBin, RUN_DIR: dir },
  });
  run.dir = dir;
  run.started = () => [...run.out.matchAll(/^run: started (\S+) \(pid (\d+)/gm)].map((m) => ({ name: m[1],
    pid: Number(m[2]) }));
  // Ctrl-C: SIGINT to the whole foreground group.
  run.interrupt = async () => {
    try { process.kill(-run.pid, 'SIGINT'); } catch { /* gone */ }
    return run.exited;
  };
  t.after(async () => {
    if (run.child.exitCode === null && run.child.signalCode === null) {
      const kill = setTimeout(() => { try { process.kill(-run.pid, 'SIGKILL'); } catch { /* gone */ } }, 30000);
      await run.interrupt();
      clearTimeout(kill);
    }
    for (const { pid } of run.started()) {
      try { process.kill(-pid, 'SIGKILL'); } catch { if (alive(pid)) process.kill(pid, 'SIGKILL'); }
    }
  });
  await run.waitFor(/no running calVoxs|did not come up|^run: .*(taken|not an executable)/m, 90000);
  assert.match(run.out, /no running calVoxs/, run.out.slice(-3000));
  return run;
}

// Ctrl-C ends the run with status 0, and every process it started has gone.
async function interruptAndCheck(run) {
  const names = run.started().map((s) => s.name).sort();
  assert.deepEqual(names, ['baresip', 'calvox', 'kamailio', 'nats-server', 'phone-page', 'stun']);
  const { code, signal } = await run.interrupt();
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, run.out.slice(-3000));
  assert.match(run.out, /calVox application Stopped/);
  assert.doesNotMatch(run.out, /Sanitizer|runtime error:/);
  assert.deepEqual(run.started().filter((s) => alive(s.pid)), []);
}

// The README's block of calvox-nats.mjs commands: each line "command  # output".
function readmeCommands() {
  const readme = fs.readFileSync(path.join(repo, 'README.md'), 'utf8');
  const block = readme.match(/```\n((?:[^`]*\n)*?)```/g).find((b) => b.includes('calvox-nats.mjs softphone'));
  assert.ok(block, 'the README shows the calvox-nats.mjs commands');
  return block.split('\n').filter((l) => /^\S.*calvox-nats\.mjs /.test(l)).map((l) => {
    const i = l.indexOf('#');
    assert.ok(i > 0, `the README gives the output of: ${l}`);
    return { command: l.slice(0, i).trim(), output: l.slice(i + 1).trim() };
  });
}
// The output the README shows, "..." standing for any text.
const outputPattern = (shown) => new RegExp(`^${shown.split('...').map((s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
  .join('.*')}$`);

test('the README\'s commands work as written against the local run with --with-pbx',
  { timeout: 240000, skip }, async (t) => {
  const run = await startLocalRun(t, tmpDir());
  const commands = readmeCommands();
  assert.deepEqual(commands.map((c) => c.command.match(/calvox-nats\.mjs (\S+)/)[1]),
    ['softphone', 'get', 'request', 'request', 'remove']);
  for (const { command, output } of commands) {
    const want = outputPattern(output);
    const sh = async () => (await promisify(execFile)('bash', ['-c', command], { cwd: repo })).stdout.trim();
    let got;
    if (/ get /.test(command)) {
      // A read: the softphone shows once it has registered; asked again until then.
      got = await eventually(async () => { const o = await sh().catch((e) => e.message); return want.test(o) && o; },
        60000, `${command} giving ${output}`);
    } else {
      // A person hangs up once the far end has answered.
      if (/ hangup/.test(command)) await run.waitFor(/Call state changed.*state=Active/, 30000);
      got = await sh();
    }
    assert.match(got, want, command);
  }
  await run.waitFor(/Call state changed.*state=Ended/, 20000);
  await interruptAndCheck(run);
});

test('the phone page calls baresip (audio, DTMF, hold, resume, hang-up) and answers its call',
  { timeout: 240000, skip }, async (t) => {
  const dir = tmpDir();
  const run = await startLocalRun(t, dir);
  const page = run.out.match(/^run: phone page on (http:\/\/127\.0\.0\.1:\d+\/)/m)[1];
  const baresip = () => fs.readFileSync(path.join(dir, 'baresip.log'), 'latin1');
  const nc = await natsClient('nats://127.0.0.1:4222');
  t.after(() => nc.close());
  await nc.put('calvox-softphones', userHash('1001'), JSON.stringify({ host: '127.0.0.1', port: 5060,
    protocol: 'udp', password: 'secret', location: '127.0.0.1', type: '' }));
  await run.waitFor(/Successfully started CalVox/, 60000);

  const browser = await launchChromium();
  t.after(() => browser.close());
  const tab = await browser.newPage();
  tab.on('pageerror', (e) => t.diagnostic(`page error: ${e.message}`));
  await tab.goto(page);
  const text = (id) => tab.textContent(`#${id}`);
  const replied = async (type, re) => {
    await tab.waitForFunction(([t, src]) => new RegExp(`^${t}: ${src}`).test(document.getElementById('reply')
      .textContent), [type, re.source], { timeout: 45000 }).catch(async (e) => {
      throw new Error(`${e.message}; reply ${await text('reply')}; log:\n${await text('log')}`);
    });
  };
  const stats = () => tab.evaluate(() => window.phone.stats());
  // Audio from the call: packets and energy beyond `from`.
  const hears = async (from, what) => {
    let last;
    await eventually(async () => {
      last = await stats();
      return last.inboundPackets > from.inboundPackets + 100 && last.inboundEnergy > from.inboundEnergy + 0.05;
    }, 30000, what).catch((e) => { throw new Error(`${e.message}; ${JSON.stringify({ from, last })}`); });
    return last;
  };

  // Connect: the offer, the answer and the candidates over NATS; the peer
  // connection comes up.
  await tab.click('#connect');
  await tab.waitForFunction(() => document.getElementById('pc-state').textContent.startsWith('connected'), null,
    { timeout: 60000 }).catch(async (e) => { throw new Error(`${e.message}; log:\n${await text('log')}`); });
  assert.match(await text('nats-state'), /^connected to ws:\/\/127\.0\.0\.1:\d+$/);

  // Dial 1002: baresip answers and its tone reaches the page.
  const from = run.out.length;
  await tab.fill('#number', '1002');
  await tab.click('#dial');
  await replied('dial', /\[1, \["Dialing\.\.\."\]\]$/);
  assert.equal(await text('call-status'), 'calling 1002');
  await run.waitFor(/Call state changed.*state=Active/, 30000, from);
  await hears(await stats(), 'baresip\'s tone at the page');
  fs.mkdirSync(outDir, { recursive: true });
  await tab.screenshot({ path: path.join(outDir, 'phone_page_in_call.png'), fullPage: true });
  t.diagnostic(`screenshot ${path.join(outDir, 'phone_page_in_call.png')}`);

  // DTMF from the keypad and the digits field: telephone events at baresip.
  await tab.click('#keypad >> text=5');
  await replied('dtmf', /\[1, \[\]\]$/);
  await tab.fill('#digits', '#9');
  await tab.click('#dtmf');
  await eventually(() => ['5', '#', '9'].every((d) => baresip().includes(`received event: '${d}' (end=1)`)), 20000,
    'the digits at baresip');

  // Hold and resume: re-INVITEs; the tone comes back after resume.
  await tab.click('#hold');
  await replied('hold', /\[1, \["Holding\.\.\."\]\]$/);
  assert.equal(await text('call-status'), 'on hold');
  await tab.click('#resume');
  await replied('resume', /\[1, \["Resumed"\]\]$/);
  assert.equal(await text('call-status'), 'in a call');
  await hears(await stats(), 'the tone after resume');

  // Hang up: the call ends at baresip.
  await tab.click('#hangup');
  await replied('hangup', /\[1, \["Hangup successful"\]\]$/);
  assert.equal(await text('call-status'), 'no call');
  await run.waitFor(/Call state changed.*state=Ended/, 20000, from);
  await eventually(() => /Call with sip:1001@\S+ terminated/.test(baresip()), 20000, 'the call ended at baresip');
  await tab.click('#hangup');
  await replied('hangup', /\[0, "sip call not found"\]$/);

  // A call from 1002 (told on baresip's console): it rings, the page answers
  // and hears the tone, then hangs up.
  const console = dgram.createSocket('udp4');
  await new Promise((r) => console.send('/dial 1001\n', 5555, '127.0.0.1', r));
  console.close();
  await eventually(() => baresip().includes('SIP Progress: 180 Ringing'), 20000, 'the page\'s softphone ringing');
  // The 180 goes out just before the call is recorded as the active one: a
  // person who is too quick hears "no active call" and presses again.
  await eventually(async () => {
    const n = await tab.evaluate(() => window.phone.replies);
    await tab.click('#answer');
    await tab.waitForFunction((k) => window.phone.replies > k, n, { timeout: 45000 });
    const reply = await text('reply');
    if (reply === 'answer: [0, "no active call"]') return false;
    assert.equal(reply, 'answer: [1, []]');
    return true;
  }, 20000, 'the call answered');
  assert.equal(await text('call-status'), 'in a call');
  await hears(await stats(), 'baresip\'s tone on its call');
  await tab.click('#hangup');
  await replied('hangup', /\[1, \["Hangup successful"\]\]$/);
  await eventually(() => (baresip().match(/Call with sip:1001@\S+ terminated/g) || []).length === 2, 20000,
    'the second call ended at baresip');

  await browser.close();
  await interruptAndCheck(run);
});
