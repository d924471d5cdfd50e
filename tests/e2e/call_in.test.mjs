// Incoming calls to one softphone through kamailio: one auto-answered by its
// Call-Info header, one answered from the browser by its X-Unique-ID, and a
// third refused busy while that one is active. The callers are sipp
// scenarios whose media is a UDP socket of this test.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually } from './lib/harness.mjs';
import { exitCode, recv, RtpPeer, scenario, sdp, startPhone, startSipp } from './lib/calls.mjs';

// A caller's INVITE to 1001 at the PBX ([remote_ip]:[remote_port]).
const invite = (headers) => `<send retrans="500"><![CDATA[
INVITE sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]in[call_number]
To: <sip:1001@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:caller@[local_ip]:[local_port]>
Max-Forwards: 70
${headers}
${sdp()}
]]></send>`;
// The ACK of a 2xx, routed by the answer's Record-Route.
const ack = `<send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]in[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
[routes]
Max-Forwards: 70
Content-Length: 0

]]></send>`;
// A 180 whose To tag is a UUID, then the 200 with the service's A-law SDP.
const ringThenAnswer = `<recv response="100" optional="true"/>
  <recv response="180">
    <action>
      <log message="E2E 180"/>
      <ereg regexp="tag=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}" search_in="hdr" header="To:"
            check_it="true" assign_to="uuid"/>
    </action>
  </recv>
  <recv response="200" rrs="true">
    <action>
      <log message="E2E 200"/>
      <ereg regexp="m=audio [0-9]+ RTP/AVP 8" search_in="body" check_it="true" assign_to="pcma"/>
      <ereg regexp="a=sendrecv" search_in="body" check_it="true" assign_to="sendrecv"/>
    </action>
  </recv>
  ${ack}`;
const byeReceived = `${recv('BYE')}
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>`;

test('incoming calls: auto-answered, answered from the browser, refused busy', { timeout: 200000 }, async (t) => {
  const phone = await startPhone(t);
  const { nc, service, browser, pbx, dir } = phone;
  t.diagnostic(`work folder ${dir}`);
  const media = (await RtpPeer.open()).listen();
  phone.onStop(() => media.close());
  const pbxAddr = `127.0.0.1:${pbx.port}`;
  const caller = async (name, xml) => {
    const p = await startSipp(dir, name, xml, { target: pbxAddr, rtpPort: media.port });
    phone.onStop(() => p.stop());
    return p;
  };

  // 7a. Auto-answer: 180, then the 200 at once; audio both ways; the browser
  // hangs up.
  let from = service.out.length;
  const auto = await caller('caller-auto', scenario('auto-answered call', `
  ${invite('X-Unique-ID: u-42\nCall-Info: <sip:127.0.0.1>;answer-after=0')}
  ${ringThenAnswer}
  ${byeReceived}`));
  await auto.waitFor(/E2E 200/, 30000);
  await service.waitFor(/Auto-answer requested/, 10000, from);
  await service.waitFor(/Call state changed.*state=Active/, 10000, from);
  await eventually(() => media.received(8) >= 25, 20000, 'the page\'s audio at the caller');
  media.startSending();
  const answered = await browser.stats();
  await browser.statsUntil((s) => s.inboundPackets > answered.inboundPackets + 50, 'the caller\'s audio at the page');
  media.stopSending();
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [1, ['Hangup successful']]);
  assert.equal(await exitCode(auto), 0, auto.out.slice(-3000));
  await service.waitFor(/Bridge closed for call/, 10000, from);

  // 7b. Answered from the browser by the X-Unique-ID; the reply follows the ACK.
  from = service.out.length;
  const asked = await caller('caller-asked', scenario('call answered from the browser', `
  ${invite('X-Unique-ID: u-43')}
  ${ringThenAnswer}
  ${byeReceived}`));
  await asked.waitFor(/E2E 180/, 30000);
  await service.waitFor(/Received INVITE request/, 10000, from);
  assert.deepEqual(await nc.request('1001', 'answer', [[['nope']]]), [0, 'no active call']);
  assert.deepEqual(await nc.request('1001', 'answer', [[['u-43']]]), [1, []]);
  await asked.waitFor(/E2E 200/, 10000);
  await service.waitFor(/Call state changed.*state=Active/, 10000, from);
  const heard = media.received(8);
  await eventually(() => media.received(8) >= heard + 25, 20000, 'the page\'s audio at the caller');

  // 8. Busy: a second call while that one is active gets 486.
  const busy = await caller('caller-busy', scenario('refused busy', `
  ${invite('X-Unique-ID: u-44')}
  <recv response="100" optional="true"/>
  <recv response="486"><action><log message="E2E 486"/></action></recv>
  <send><![CDATA[
ACK sip:1001@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]in[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>`));
  assert.equal(await exitCode(busy), 0, busy.out.slice(-3000));
  await service.waitFor(/Received INVITE request, but there is already an active call/, 10000, from);

  // The answered call is hung up by its id.
  assert.deepEqual(await nc.request('1001', 'hangup', [[['u-43']]]), [1, ['Hangup successful']]);
  assert.equal(await exitCode(asked), 0, asked.out.slice(-3000));
  await service.waitFor(/Call state changed.*state=Ended/, 10000, from);
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);
});
