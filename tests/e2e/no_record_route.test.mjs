// Calls of one softphone through a kamailio that records no route: every
// request of a dialog after the INVITE goes straight to the far end's
// Contact, while a sipp far end sends all it sends to where the INVITE came
// from, the proxy, which drops the answers to requests it never saw. The
// ACK and the BYE leave from the softphone's own port, a hang-up whose 200
// is lost that way still ends the call, the far end's BYE ends it too, and
// the softphone stops once its entry is removed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, userHash } from './lib/harness.mjs';
import { exitCode, headerHas, recv, recvInvite, reply, RtpPeer, scenario, sdp, sendBye,
  startPhone } from './lib/calls.mjs';

test('calls through a proxy that records no route', { timeout: 200000 }, async (t) => {
  const phone = await startPhone(t, { farEnds: ['1002', '1003'], connectBrowser: false, recordRoute: false });
  const { nc, service, pbx } = phone;
  t.diagnostic(`work folder ${phone.dir}`);
  const sipPort = Number(pbx.out.match(/E2E REGISTERED 1001 src=127\.0\.0\.1:(\d+)/)[1]);
  const fromPhone = (name) => headerHas('Via', `SIP/2\\.0/UDP 127\\.0\\.0\\.1:${sipPort};`, name);
  const media = (await RtpPeer.open()).listen();
  phone.onStop(() => media.close());

  // 1. Our hang-up: the BYE reaches the far end from the softphone's port;
  // its 200 goes to the proxy and is lost. The request reports the missed
  // answer, and the call is over all the same.
  const far = await phone.far('1002', scenario('answer, take the bye', `
  ${recv('INVITE')}
  ${reply(180, 'Ringing', { tag: true })}
  ${reply(200, 'OK', { tag: true, body: sdp() })}
  ${recv('ACK', 'ACK', fromPhone('a'))}
  ${recv('BYE', 'BYE', fromPhone('b'))}
  ${reply(200, 'OK')}`), { rtpPort: media.port });
  const from1 = service.out.length;
  assert.deepEqual(await nc.request('1001', 'dial', [[['1002']]]), [1, ['Dialing...']]);
  await far.waitFor(/E2E ACK/, 30000);
  await service.waitFor(/Call state changed.*state=Active/, 20000, from1);
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'context deadline exceeded']);
  await far.waitFor(/E2E BYE/, 10000);
  await service.waitFor(/Call state changed.*state=Ended/, 10000, from1);
  assert.equal(await exitCode(far), 0, far.out);
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);

  // 2. The far end's BYE (through the proxy) ends the next call.
  const far2 = await phone.far('1003', scenario('answer, hang up', `
  ${recvInvite()}
  ${reply(200, 'OK', { tag: true, body: sdp() })}
  ${recv('ACK', 'ACK', fromPhone('a'))}
  <pause milliseconds="300"/>
  ${sendBye}`), { rtpPort: media.port });
  const from2 = service.out.length;
  assert.deepEqual(await nc.request('1001', 'dial', [[['1003']]]), [1, ['Dialing...']]);
  await far2.waitFor(/E2E BYE OK/, 30000);
  await service.waitFor(/Call state changed.*state=Ended/, 10000, from2);
  assert.equal(await exitCode(far2), 0, far2.out);

  // 3. No call is left: removing the entry stops (and unregisters) the softphone.
  const unregistered = pbx.count(/E2E REGISTERED 1001 .*expires=0/);
  const from3 = service.out.length;
  await nc.del('calvox-softphones', userHash('1001'));
  await service.waitFor(/Stopping calVox/, 30000, from3);
  assert.ok(!service.out.includes('User is in call, not stopping calVox'), 'no call kept the softphone');
  await eventually(() => pbx.count(/E2E REGISTERED 1001 .*expires=0/) > unregistered, 10000, 'the unregistration');
  assert.ok(!service.out.includes('ref went negative'), 'every connection counted once');
});
