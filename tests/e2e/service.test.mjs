// The whole service against real peers: a fresh start creating the buckets,
// a softphone registering through kamailio with digest authentication, the
// restart request, and two service processes ("main", "backup") sharing the
// users, moving them on SIGTERM and after a SIGKILL.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, natsClient, portBlock, startCalvox, startKamailio, startNats, tmpDir, userHash,
  writeConfig } from './lib/harness.mjs';

const running = async (nc, location) => {
  const v = await nc.get('calvox-alive', location);
  return v ? JSON.parse(v).running_calvoxs : null;
};

test('softphones start, restart and move between two locations', { timeout: 200000 }, async (t) => {
  const dir = tmpDir();
  const nats = await startNats(dir);
  t.after(() => nats.stop());
  const pbx = await startKamailio(dir, { 1001: 'pw1001' });
  t.after(() => pbx.stop());
  const mediaBase = portBlock(1000);
  const mainCfg = writeConfig(dir, { location: 'main', natsUrl: nats.url, sipBase: portBlock(10), mediaBase });
  const backupCfg = writeConfig(dir, { location: 'backup', natsUrl: nats.url, sipBase: portBlock(10),
    mediaBase: mediaBase + 500 });

  // A fresh start creates the three buckets, the default route and the alive entry.
  let main = startCalvox('main', mainCfg);
  t.after(() => main.stop());
  await main.waitFor(/no running calVoxs/, 30000);
  const nc = await natsClient(nats.url);
  t.after(() => nc.close());
  assert.equal(await nc.get('calvox-routing', '0.0.0.0/0'), '[main]');
  const alive = JSON.parse(await nc.get('calvox-alive', 'main'));
  assert.deepEqual(alive.running_calvoxs, []);
  assert.equal(alive.version, '2.16.0-0');
  const aliveStatus = await (await nc.kv('calvox-alive')).status();
  assert.equal(aliveStatus.ttl, 4000);  // twice the keep-alive interval, in ms

  // A softphones entry: the softphone registers through kamailio (401, then
  // the REGISTER with credentials) and the alive entry lists it.
  await nc.put('calvox-softphones', userHash('1001'), JSON.stringify({ host: '127.0.0.1', port: pbx.port,
    protocol: 'udp', password: 'pw1001', location: '127.0.0.1', type: '' }));
  await main.waitFor(/Successfully started CalVox/, 60000);
  await pbx.waitFor(/E2E CHALLENGE 1001/, 5000);
  await pbx.waitFor(/E2E REGISTERED 1001/, 5000);
  await eventually(async () => (await running(nc, 'main'))?.includes('1001'), 20000, '1001 in main\'s alive entry');
  assert.ok(!main.out.includes('pw1001'), 'the password is never logged');

  // No call: hang-up finds none.
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);

  // The restart request stops (unregisters) and starts the softphone again.
  const registered = pbx.count(/E2E REGISTERED 1001/);
  assert.deepEqual(await nc.request('1001', 'restart', [[[]]]), [1, ['success']]);
  await main.waitFor(/Restarting calVox/, 5000);
  await eventually(() => pbx.count(/E2E REGISTERED 1001/) >= registered + 2, 60000, 'unregistration and new REGISTER');
  assert.match(pbx.out, /E2E REGISTERED 1001 .*expires=0/);

  // A second location shares the users; 1001 stays on main while main is alive.
  await nc.put('calvox-routing', '0.0.0.0/0', '[main, backup]');
  const backup = startCalvox('backup', backupCfg);
  t.after(() => backup.stop());
  await backup.waitFor(/no running calVoxs[^]*no running calVoxs/, 30000);
  assert.deepEqual(await running(nc, 'backup'), []);
  assert.ok((await running(nc, 'main')).includes('1001'));

  // SIGTERM on main: its alive entry goes, backup starts 1001 and answers its requests.
  const unregistered = pbx.count(/E2E REGISTERED 1001 .*expires=0/);
  main.signal('SIGTERM');
  assert.equal((await main.exited).code, 0, main.out);
  assert.equal(await nc.get('calvox-alive', 'main'), null);
  assert.ok(main.out.lastIndexOf('Stopping calVox userName') > main.out.indexOf('Stopping manager'), 'alive entry, then softphones');
  await eventually(() => pbx.count(/E2E REGISTERED 1001 .*expires=0/) > unregistered, 10000, 'main\'s unregistration');
  await backup.waitFor(/Successfully started CalVox/, 60000);
  await eventually(async () => (await running(nc, 'backup'))?.includes('1001'), 20000, '1001 on backup');
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);

  // main comes back: backup gives 1001 up (not in a call) and main takes it.
  main = startCalvox('main', mainCfg);
  await eventually(async () => (await running(nc, 'main'))?.includes('1001'), 90000, '1001 back on main');
  await eventually(async () => !(await running(nc, 'backup'))?.includes('1001'), 20000, '1001 gone from backup');

  // SIGKILL on main: no clean stop, its alive entry only ages; backup takes 1001 over.
  const backupFrom = backup.out.length;
  main.signal('SIGKILL');
  await main.exited;
  await backup.waitFor(/Successfully started CalVox/, 90000, backupFrom);
  await eventually(async () => (await running(nc, 'backup'))?.includes('1001'), 20000, '1001 on backup after a crash');

  backup.signal('SIGTERM');
  assert.equal((await backup.exited).code, 0, backup.out);
});
