// The service on a three-node JetStream cluster, configured with the list of
// the nodes' URLs as operators write it: when the node it is connected to
// dies, the service reconnects to another node, answers requests again at
// once, keeps refreshing its alive entry and follows the buckets; its
// softphone stays up.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { natsClient, portBlock, sc, startCalvox, startKamailio, startNatsCluster, tmpDir, userHash,
  writeConfig } from './lib/harness.mjs';

// Polls fn every 50 ms until it returns a truthy value or the limit passes.
async function waitUntil(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no ${what} within ${timeoutMs} ms (last: ${last})`);
}

test('losing the cluster node the service is connected to', { timeout: 200000 }, async (t) => {
  const dir = tmpDir();
  const cluster = await startNatsCluster(dir, 3);
  t.after(() => cluster.stop());

  // The buckets at three replicas, made before the service starts (a missing
  // bucket would be created at one replica); keep-alive 2 s, so alive entries
  // live 4 s.
  const admin = await natsClient(cluster.nodes.map((n) => n.url));
  await waitUntil(async () => {
    const js = admin.nc.jetstream();
    await js.views.kv('calvox-routing', { replicas: 3, history: 1 });
    await js.views.kv('calvox-softphones', { replicas: 3, history: 1 });
    await js.views.kv('calvox-alive', { replicas: 3, history: 1, ttl: 4000 });
    return true;
  }, 60000, 'buckets at three replicas');
  await admin.put('calvox-routing', '0.0.0.0/0', '[main]');

  const pbx = await startKamailio(dir, { 1001: 'pw1001', 1002: 'pw1002' });
  t.after(() => pbx.stop());
  const cfg = writeConfig(dir, { location: 'main', natsUrl: cluster.url, sipBase: portBlock(10),
    mediaBase: portBlock(1000) });
  const main = startCalvox('main', cfg);
  t.after(() => main.stop());
  await main.waitFor(/NATS connected successfully/, 30000);
  await main.waitFor(/no running calVoxs/, 30000);
  await admin.put('calvox-softphones', userHash('1001'), JSON.stringify({ host: '127.0.0.1', port: pbx.port,
    protocol: 'udp', password: 'pw1001', location: '127.0.0.1', type: '' }));
  await pbx.waitFor(/E2E REGISTERED 1001/, 60000);

  // The node the service is connected to (nats.c connects as lang "C"), and a
  // client on another node, which stays up.
  const victim = await waitUntil(async () => {
    const on = [];
    for (const n of cluster.nodes) if ((await n.connections()).some((c) => c.lang === 'C')) on.push(n);
    return on.length === 1 ? on[0] : null;
  }, 20000, 'the service\'s node');
  const survivor = cluster.nodes.find((n) => n !== victim);
  const nc = await natsClient(survivor.url);
  t.after(() => nc.close());
  await admin.close();
  const alive = await nc.kv('calvox-alive');
  await waitUntil(async () => {
    const e = await alive.get('main');
    return e && JSON.parse(sc.decode(e.value)).running_calvoxs.includes('1001');
  }, 20000, '1001 in main\'s alive entry');
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);

  // The worst case: the lost node also leads the buckets' streams, so that
  // they must elect another leader before the service can write again.
  const jsm = await nc.nc.jetstreamManager();
  for (const stream of ['KV_calvox-alive', 'KV_calvox-softphones']) {
    await waitUntil(async () => {
      const leader = (await jsm.streams.info(stream)).cluster?.leader;
      if (leader === victim.name) return true;
      if (leader) await nc.nc.request(`$JS.API.STREAM.LEADER.STEPDOWN.${stream}`, sc.encode(''), { timeout: 5000 });
      return false;
    }, 60000, `${stream} led by ${victim.name}`);
  }
  const before = await alive.get('main');

  // SIGKILL: the node goes as in a crash, without a word to its clients.
  const from = main.out.length;
  const killedAt = Date.now();
  victim.proc.signal('SIGKILL');
  await victim.proc.exited;

  // Requests are answered again within 2 s (each try gives up after 250 ms;
  // with no subscriber yet the server answers "no responders" at once).
  const subject = `rpc.CalVox.${userHash('1001')}.hangup`;
  const reply = await waitUntil(async () => {
    const m = await nc.nc.request(subject, sc.encode(JSON.stringify([[[]]])), { timeout: 250 });
    return JSON.parse(sc.decode(m.data));
  }, 2000, 'reply after the node\'s loss');
  const servedAfter = Date.now() - killedAt;
  t.diagnostic(`requests served again ${servedAfter} ms after the node's loss`);
  assert.deepEqual(reply, [0, 'sip call not found']);
  const reconnected = await main.waitFor(/NATS reconnected.*server=(\S+)/, 10000, from);
  assert.notEqual(reconnected[1], victim.url);

  // The alive entry keeps being refreshed (two more writes, 2 s apart, once
  // the bucket has elected a leader in place of the lost node) and still lists
  // 1001, whose softphone was never stopped. The server's time stamps of the
  // writes seen give the longest pause.
  const writes = [before.created.getTime()];
  await waitUntil(async () => {
    const e = await alive.get('main');
    if (!e || e.revision === before.revision) return false;
    if (e.created.getTime() !== writes[writes.length - 1]) writes.push(e.created.getTime());
    return e.revision >= before.revision + 2 && JSON.parse(sc.decode(e.value)).running_calvoxs.includes('1001');
  }, 60000, 'two alive refreshes after the node\'s loss');
  const pause = Math.max(...writes.slice(1).map((w, i) => w - writes[i]));
  t.diagnostic(`two alive refreshes ${Date.now() - killedAt} ms after the node's loss; longest pause between ` +
    `alive writes ${pause} ms (the entries live 4000 ms)`);

  // The service still follows the buckets: a new user starts. (Its watch of
  // the softphones bucket, whose leader was lost too, comes back once the
  // client library notices the missing heartbeats: 5 to 50 s here.)
  await waitUntil(async () => {
    await nc.put('calvox-softphones', userHash('1002'), JSON.stringify({ host: '127.0.0.1', port: pbx.port,
      protocol: 'udp', password: 'pw1002', location: '127.0.0.1', type: '' }));
    return true;
  }, 30000, 'a softphones entry for 1002');
  await pbx.waitFor(/E2E REGISTERED 1002/, 120000);
  await waitUntil(async () => {
    const e = await alive.get('main');
    return e && JSON.parse(sc.decode(e.value)).running_calvoxs.includes('1002');
  }, 30000, '1002 in main\'s alive entry');
  t.diagnostic(`1002 running ${Date.now() - killedAt} ms after the node's loss`);
  const after = main.out.slice(from);
  assert.ok(!/Stopping calVox userName|no alive locations found/.test(after), after);

  main.signal('SIGTERM');
  assert.equal((await main.exited).code, 0, main.out);
  assert.equal(await nc.get('calvox-alive', 'main'), null);
});
