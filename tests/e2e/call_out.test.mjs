// Outgoing calls of one softphone driven from the browser: signalling with
// trickled candidates, a dial that rings (the tone reaches the page), answer
// and audio both ways, DTMF as telephone events and as SIP INFO, hold and
// resume, hang-up from the browser and from the far end, and a dial
// cancelled while it rings. The far ends are sipp scenarios whose media is
// a UDP socket of this test.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually } from './lib/harness.mjs';
import { bodyHas, exitCode, headerHas, recv, recvInvite, reply, RtpPeer, scenario, sdp, sendBye,
  startPhone } from './lib/calls.mjs';

test('outgoing calls from the browser', { timeout: 200000 }, async (t) => {
  const phone = await startPhone(t, { extraConfig: '[sip]\ndtmf_mode=all\n', farEnds: ['1002', '1003', '1004'] });
  const { nc, service, browser, signalling, dir } = phone;
  t.diagnostic(`work folder ${dir}`);

  // 1. Signalling: the answer, the service's host candidates on the
  // candidates subject under the offer's session id, the page's candidates
  // relayed as requests, the page connected.
  const sessionId = signalling.offer.match(/^o=\S+ (\d+)/m)[1];
  assert.match(signalling.answer, /^m=audio /m);
  assert.ok(signalling.notices.length > 0, 'candidate notices');
  for (const n of signalling.notices) assert.equal(n.sessionId, sessionId);
  const theirs = signalling.notices.flatMap((n) => n.candidates.map((c) => c.candidate));
  const hosts = theirs.map((c) => c.match(/^candidate:\S+ \d+ udp \d+ 127\.0\.0\.1 (\d+) typ host/i)).filter(Boolean);
  assert.ok(hosts.length > 0, theirs.join('\n'));
  for (const port of hosts.map((m) => Number(m[1]))) {
    assert.ok(port >= phone.mediaBase + 100 && port <= phone.mediaBase + 199, `candidate port ${port}`);
  }
  assert.ok(signalling.sent.length > 0, 'the page trickled candidates');
  await service.waitFor(/Connection state changed.*connected/, 30000);

  // 2. Dial out: the far end rings for a while (the tone reaches the page),
  // then answers; audio flows both ways through the bridge.
  const media = (await RtpPeer.open()).listen();
  phone.onStop(() => media.close());
  const relay = (name) => headerHas('Content-Type', 'application/dtmf-relay', name);
  const far = await phone.far('1002', scenario('ring, answer, dtmf, hold, resume, bye', `
  ${recv('INVITE')}
  ${reply(100, 'Trying')}
  ${reply(180, 'Ringing', { tag: true })}
  <pause/>
  ${reply(200, 'OK', { tag: true, body: sdp() })}
  ${recv('ACK')}
  ${recv('INFO', 'INFO 1', bodyHas('Signal=1\\r\\nDuration=200', 'i1') + relay('c1'))}
  ${reply(200, 'OK')}
  ${recv('INFO', 'INFO #', bodyHas('Signal=#\\r\\nDuration=200', 'i2') + relay('c2'))}
  ${reply(200, 'OK')}
  ${recv('INVITE', 'HOLD', bodyHas('a=sendonly', 'h'))}
  ${reply(200, 'OK', { body: sdp('recvonly') })}
  ${recv('ACK', 'HOLD ACK')}
  ${recv('INVITE', 'RESUME', bodyHas('a=sendrecv', 'r'))}
  ${reply(200, 'OK', { body: sdp() })}
  ${recv('ACK', 'RESUME ACK')}
  ${recv('BYE')}
  ${reply(200, 'OK')}`), { rtpPort: media.port, args: ['-d', '8000'] });
  const before = await browser.stats();
  const ringFrom = service.out.length;
  assert.deepEqual(await nc.request('1001', 'dial', [[['1002']]]), [1, ['Dialing...']]);
  await far.waitFor(/E2E INVITE/, 20000);
  await phone.pbx.waitFor(/E2E INVITE CHALLENGE 1001 [^]*E2E INVITE 1001 to 1002 /, 10000);  // 407, then credentials
  await service.waitFor(/Outgoing call ringing/, 20000, ringFrom);
  await service.waitFor(/Added ringing tone.*codec=PCMA/, 20000, ringFrom);
  const ringing = await browser.statsUntil((s) => s.inboundPackets > before.inboundPackets + 20,
    'the ringing tone at the page');
  assert.ok(!far.out.includes('E2E ACK'), 'the tone came before the answer');
  assert.ok(!/Call state changed.*state=Active/.test(service.out.slice(ringFrom)), 'still ringing');
  assert.ok(ringing.inboundEnergy > before.inboundEnergy, `tone energy ${JSON.stringify(ringing)}`);
  assert.deepEqual(await nc.request('1001', 'dial', [[['1002']]]), [0, 'call already active']);

  await far.waitFor(/E2E ACK/, 30000);
  await service.waitFor(/Call state changed.*state=Active/, 20000, ringFrom);
  // The page's microphone reaches the far end; the far end's frames reach the page.
  await eventually(() => media.received(8) >= 25, 20000, 'PCMA from the service at the far end');
  media.startSending();
  const answered = await browser.stats();
  await browser.statsUntil((s) => s.inboundPackets > answered.inboundPackets + 50, 'the far end\'s audio at the page');

  // 3. DTMF: telephone events in the RTP stream and one INFO per digit.
  assert.deepEqual(await nc.request('1001', 'dtmf', [[['1x']]]), [0, "invalid DTMF digit 'x'"]);
  assert.deepEqual(await nc.request('1001', 'dtmf', [[['1#']]]), [1, []]);
  await far.waitFor(/E2E INFO 1[^]*E2E INFO #/, 20000);
  await eventually(() => media.events.filter((e) => e.event === 11 && e.end).length === 3, 10000, 'the end of #');
  for (const digit of [1, 11]) {
    const ev = media.events.filter((e) => e.event === digit);
    assert.ok(ev[0].marker, `marker on the first packet of ${digit}`);
    assert.ok(ev.slice(1).every((e) => !e.marker), `no marker after the first of ${digit}`);
    assert.equal(ev.filter((e) => e.end).length, 3, `three end packets of ${digit}`);
    assert.ok(ev.every((e) => e.timestamp === ev[0].timestamp && e.volume === 10), `one event ${digit}`);
    assert.equal(ev.at(-1).duration, 1600);
  }

  // 4. Hold and resume: re-INVITEs with sendonly and sendrecv.
  assert.deepEqual(await nc.request('1001', 'hold', [[[]]]), [1, ['Holding...']]);
  await far.waitFor(/E2E HOLD ACK/, 10000);
  await service.waitFor(/Call state changed.*state=On Hold/, 10000, ringFrom);
  assert.deepEqual(await nc.request('1001', 'resume', [[[]]]), [1, ['Resumed']]);
  await far.waitFor(/E2E RESUME ACK/, 10000);
  const resumed = await browser.stats();
  await browser.statsUntil((s) => s.inboundPackets > resumed.inboundPackets + 25, 'audio after resume');

  // 5a. Hang-up from the browser: a BYE, the bridge closed.
  const endFrom = service.out.length;
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [1, ['Hangup successful']]);
  assert.equal(await exitCode(far), 0, far.out.slice(-3000));
  await service.waitFor(/Call state changed.*state=Ended/, 10000, endFrom);
  await service.waitFor(/Bridge closed for call/, 10000, endFrom);
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);
  media.stopSending();

  // 5b. Hang-up from the far end: it answers, then sends a BYE.
  const far2 = await phone.far('1004', scenario('answer, then bye', `
  ${recvInvite()}
  ${reply(180, 'Ringing', { tag: true })}
  ${reply(200, 'OK', { tag: true, body: sdp() })}
  ${recv('ACK')}
  ${sendBye}`),
  { rtpPort: media.port });
  const end2From = service.out.length;
  assert.deepEqual(await nc.request('1001', 'dial', [[['1004']]]), [1, ['Dialing...']]);
  await far2.waitFor(/E2E BYE OK/, 30000);
  assert.equal(await exitCode(far2), 0, far2.out.slice(-3000));
  await service.waitFor(/Call state changed.*state=Ended/, 10000, end2From);
  await service.waitFor(/Bridge closed for call/, 10000, end2From);
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);

  // 6. Cancel while ringing: CANCEL at the far end, 487 to the INVITE (with
  // the INVITE's Vias: the CANCEL from the PBX carries only its own).
  const twoVias = 'Via: [^V]*Via: [-/.:;=a-zA-Z0-9 ]*';  // the PBX's line and the service's
  const far3 = await phone.far('1003', scenario('ring until cancelled', `
  <recv request="INVITE">
    <action>
      <log message="E2E INVITE"/>
      <ereg regexp="([0-9]+)" search_in="hdr" header="CSeq:" assign_to="all,cseq"/>
      <ereg regexp="${twoVias}" search_in="msg" check_it="true" assign_to="vias"/>
    </action>
  </recv>
  ${reply(180, 'Ringing', { tag: true })}
  ${recv('CANCEL')}
  ${reply(200, 'OK', { tag: true })}
  <send><![CDATA[
SIP/2.0 487 Request Terminated
[$vias]
[last_From:]
[last_To:];tag=[pid]far[call_number]
[last_Call-ID:]
CSeq: [$cseq] INVITE
Content-Length: 0

]]></send>
  ${recv('ACK')}`), { rtpPort: media.port });
  const cancelFrom = service.out.length;
  assert.deepEqual(await nc.request('1001', 'dial', [[['1003']]]), [1, ['Dialing...']]);
  await service.waitFor(/Outgoing call ringing/, 20000, cancelFrom);
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [1, ['Hangup successful']]);
  assert.equal(await exitCode(far3), 0, far3.out.slice(-3000));
  await service.waitFor(/Call state changed.*state=Canceled/, 10000, cancelFrom);
  assert.deepEqual(await nc.request('1001', 'hangup', [[[]]]), [0, 'sip call not found']);
});
