// The process's command line and its fatal start-up paths, run on the real
// binary: exit statuses and standard error texts, and a clean stop on SIGTERM.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { calvoxBin, natsClient, portBlock, Proc, startCalvox, startNats, tmpDir, writeConfig } from './lib/harness.mjs';

const usage = `Usage: ${calvoxBin} -config /path/to/calvox.conf\n`;

async function run(args) {
  const p = new Proc('calvox', calvoxBin, args);
  const { code } = await p.exited;
  return { code, out: p.out };
}

test('the command line answers with its usage text and exit statuses', async () => {
  const dir = tmpDir();
  const notIni = path.join(dir, 'bad.conf');
  fs.writeFileSync(notIni, 'garbage [[[\n');
  const cases = [
    { args: [], code: 1, starts: usage },
    { args: ['-h'], code: 0, starts: usage },
    { args: ['-help'], code: 0, starts: usage },
    { args: ['-bogus'], code: 2, starts: `flag provided but not defined: -bogus\n${usage}` },
    { args: ['-config'], code: 2, starts: `flag needs an argument: -config\n${usage}` },
    { args: ['--config', path.join(dir, 'none.conf')], code: 1,
      starts: `Error: config file not found: ${path.join(dir, 'none.conf')}\n\n${usage}` },
    { args: [`-config=${notIni}`], code: 1, includes: 'failed to load config: ' },
  ];
  for (const c of cases) {
    const r = await run(c.args);
    assert.equal(r.code, c.code, `${JSON.stringify(c.args)}: ${r.out}`);
    if (c.starts) assert.ok(r.out.startsWith(c.starts), `${JSON.stringify(c.args)}: ${r.out}`);
    if (c.includes) assert.ok(r.out.includes(c.includes), `${JSON.stringify(c.args)}: ${r.out}`);
  }
});

test('an interface without an IPv4 address ends the start with status 1 before any NATS connection', async () => {
  const dir = tmpDir();
  let connections = 0;
  const srv = net.createServer((s) => { connections++; s.destroy(); });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const cfg = writeConfig(dir, { natsUrl: `nats://127.0.0.1:${srv.address().port}`, sipBase: portBlock(10),
    mediaBase: portBlock(200), interfaceName: 'nosuch0' });
  const r = await run(['-config', cfg]);
  srv.close();
  assert.equal(r.code, 1, r.out);
  assert.match(r.out, /GetLocalIP err/);
  assert.match(r.out, /Wrong interface in config\?/);
  assert.equal(connections, 0);
});

test('an unreachable NATS server ends the start with status 1 after the retries', async () => {
  const dir = tmpDir();
  const cfg = writeConfig(dir, { natsUrl: 'nats://127.0.0.1:1', sipBase: portBlock(10), mediaBase: portBlock(200),
    extra: '' });
  const r = await run(['-config', cfg]);
  assert.equal(r.code, 1, r.out);
  assert.match(r.out, /Failed to start NATS/);
  assert.match(r.out, /calVox application Stopped/);
});

test('SIGTERM stops a running service with status 0 and its alive entry deleted', async (t) => {
  const dir = tmpDir();
  const nats = await startNats(dir);
  t.after(() => nats.stop());
  const cfg = writeConfig(dir, { natsUrl: nats.url, sipBase: portBlock(10), mediaBase: portBlock(200) });
  const svc = startCalvox('main', cfg);
  t.after(() => svc.stop());
  await svc.waitFor(/no running calVoxs/, 30000);
  const nc = await natsClient(nats.url);
  t.after(() => nc.close());
  assert.ok(await nc.get('calvox-alive', 'main'));
  svc.signal('SIGTERM');
  const { code } = await svc.exited;
  assert.equal(code, 0, svc.out);
  const order = ['Stopping calVox application...', 'Stopping manager', 'Manager stopped', 'Stopping nats...',
    'calVox application Stopped'].map((l) => svc.out.indexOf(l));
  assert.ok(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])), `shutdown order: ${svc.out}`);
  assert.equal(await nc.get('calvox-alive', 'main'), null);
});
