// Attended transfer from the browser: the call to A is held, the target is
// dialled as a consultation call ("ringing"), and once the target answered a
// REFER in A's dialog names the target with the consultation dialog in its
// Replaces; A accepts it with 202 ("transferred"). A and the target are sipp
// scenarios. A then leaves the transferred call itself, or, as phones do,
// reports the transfer's outcome in a NOTIFY and leaves the end to the
// service's BYE.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually } from './lib/harness.mjs';
import { bodyHas, exitCode, recv, recvInvite, reply, RtpPeer, scenario, sdp, sendBye, sendInDialog,
  startPhone } from './lib/calls.mjs';

// A NOTIFY in A's dialog with the status line of A's INVITE to the target.
const sendNotify = (statusLine) => sendInDialog('NOTIFY', 101, {
  extra: 'Event: refer\nSubscription-State: terminated;reason=noresource\n'
    + 'Content-Type: message/sipfrag;version=2.0\n',
  body: statusLine,
});

// The transfer with A's part after its 202 given by afterRefer.
async function attendedTransfer(t, afterRefer) {
  const phone = await startPhone(t, { farEnds: ['1005', '1006'] });
  const { nc, service, pbx, dir } = phone;
  t.diagnostic(`work folder ${dir}`);
  const media = (await RtpPeer.open()).listen();
  phone.onStop(() => media.close());

  // A: answers, is held, accepts the REFER, then afterRefer.
  const a = await phone.far('1005', scenario('transferee', `
  ${recvInvite()}
  ${reply(180, 'Ringing', { tag: true })}
  ${reply(200, 'OK', { tag: true, body: sdp() })}
  ${recv('ACK')}
  ${recv('INVITE', 'HOLD', bodyHas('a=sendonly', 'held'))}
  ${reply(200, 'OK', { body: sdp('recvonly') })}
  ${recv('ACK', 'HOLD ACK')}
  <recv request="REFER">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Refer-To:" assign_to="referTo"/>
      <log message="E2E REFER [$referTo]"/>
    </action>
  </recv>
  ${reply(202, 'Accepted')}
  ${afterRefer}`), { rtpPort: media.port });
  // The target: rings, answers a moment later, and is hung up from the browser.
  const target = await phone.far('1006', scenario('transfer target', `
  <recv request="INVITE">
    <action>
      <ereg regexp="tag=([^;>]+)" search_in="hdr" header="From:" assign_to="all,fromTag"/>
      <log message="E2E INVITE callId=[call_id] fromTag=[$fromTag] toTag=[pid]far[call_number]"/>
    </action>
  </recv>
  ${reply(180, 'Ringing', { tag: true })}
  <pause/>
  ${reply(200, 'OK', { tag: true, body: sdp() })}
  ${recv('ACK')}
  ${recv('BYE')}
  ${reply(200, 'OK')}`), { rtpPort: media.port, args: ['-d', '1000'] });

  assert.deepEqual(await nc.request('1001', 'transfer', [[[null]]]), [0, 'no transfer call']);
  assert.deepEqual(await nc.request('1001', 'dial', [[['1005']]]), [1, ['Dialing...']]);
  await a.waitFor(/E2E ACK/, 20000);
  await service.waitFor(/Call state changed.*state=Active/, 10000);
  await eventually(() => media.received(8) >= 25, 20000, 'the page\'s audio at A');

  // Consultation: A held, the target rings.
  assert.deepEqual(await nc.request('1001', 'transfer', [[['1006']]]), [1, ['ringing']]);
  await a.waitFor(/E2E HOLD ACK/, 10000);
  const [, callId, fromTag, toTag] = (await target.waitFor(/E2E INVITE callId=(\S+) fromTag=(\S+) toTag=(\S+)/,
    10000));
  await target.waitFor(/E2E ACK/, 20000);

  // The REFER with Replaces naming the consultation dialog; A accepts it.
  assert.deepEqual(await nc.request('1001', 'transfer', [[[null]]]), [1, ['transferred']]);
  const [, referTo] = await a.waitFor(/E2E REFER (.*)/, 10000);
  assert.equal(referTo.trim(),
    `<sip:1006@127.0.0.1:${pbx.port}?Replaces=${callId}%3Bto-tag%3D${toTag}%3Bfrom-tag%3D${fromTag}>`);
  assert.deepEqual(await nc.request('1001', 'transfer', [[[null]]]), [0, 'no transfer call']);

  // The transferred call ends; the consultation call is hung up.
  assert.equal(await exitCode(a), 0, a.out.slice(-3000));
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [1, ['Hangup successful']]);
  assert.equal(await exitCode(target), 0, target.out.slice(-3000));
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);
  return { service };
}

test('attended transfer', { timeout: 200000 }, async (t) => {
  await attendedTransfer(t, sendBye);
});

test('attended transfer reported by a NOTIFY, ended by the service', { timeout: 200000 }, async (t) => {
  const { service } = await attendedTransfer(t, `
  ${sendNotify('SIP/2.0 200 OK')}
  ${recv('BYE', 'TRANSFEROR BYE')}
  ${reply(200, 'OK')}`);
  await service.waitFor(/Transfer completed, ending the transferred call/, 10000);
});
