// The phone page's peer connection, apart from how its offer, answer and
// candidates travel: the page's NATS flow (phone.js) and the browser tests'
// driver (tests/e2e/webrtc_browser.mjs, which relays them over its own
// lines) both open their peer connections here.
//
//   const peer = await openPeer({ onCandidate, onState, ... });
//   const offer = await peer.offer();        // the SDP to send
//   await peer.accept(answerSdp);            // the answer that came back
//   await peer.addCandidates([text, ...]);   // the far side's, before or after accept
//   await peer.stats();                      // the audio counters (peerStats)
//   peer.close();
//
// Options:
//   media        a microphone stream to share (several peers on one page);
//                without it the peer takes one of its own and stops it on close
//   audio        the <audio> element that plays the far side's audio; without
//                it the peer adds one to the page (removed on close)
//   play         false: the far side's audio is not played (nor decoded for
//                its energy)
//   dataChannel  the label of a data channel to open with the offer;
//                onDataChannelOpen(channel) is called once it opens
//   onCandidate  (text) for each of this side's ICE candidates, in order;
//                peer.gathered resolves once gathering has ended
//   onState      (what, pc) on a change of the connection's state ('connection'),
//                its ICE state ('ice') or its signalling state ('signaling')
//   log          (text) for what went wrong along the way

// The audio counters of a peer connection: what came in (packets, lost,
// energy so far, level now, jitter, codec, and the time of that report) and
// packets sent. Counters are 0 before the first packet.
export async function peerStats(pc) {
  const out = {
    connectionState: pc ? pc.connectionState : 'none',
    iceConnectionState: pc ? pc.iceConnectionState : 'none',
    inboundPackets: 0, inboundLost: 0, inboundEnergy: 0, inboundLevel: 0, inboundJitter: 0, inboundCodec: '',
    inboundTimestamp: 0, outboundPackets: 0,
  };
  if (!pc) return out;
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      out.inboundPackets = s.packetsReceived ?? 0;
      out.inboundLost = s.packetsLost ?? 0;
      out.inboundEnergy = s.totalAudioEnergy ?? 0;
      out.inboundLevel = s.audioLevel ?? 0;
      out.inboundJitter = s.jitter ?? 0;
      out.inboundCodec = s.codecId ?? '';
      out.inboundTimestamp = s.timestamp ?? 0;
    }
    if (s.type === 'outbound-rtp' && s.kind === 'audio') out.outboundPackets = s.packetsSent ?? 0;
  });
  return out;
}

export async function openPeer({ media = null, audio = null, play = true, dataChannel = null,
  onDataChannelOpen = () => {}, onCandidate = () => {}, onState = () => {}, log = () => {} } = {}) {
  const ownMedia = !media;
  if (ownMedia) media = await navigator.mediaDevices.getUserMedia({ audio: true });
  const pc = new RTCPeerConnection({ iceServers: [] });
  const track = media.getAudioTracks()[0];
  const sender = pc.addTrack(track, media);
  let ownAudio = null;
  // Remote audio is played, so that the page decodes it and measures its energy.
  pc.ontrack = (e) => {
    if (!play) return;
    if (!audio) {
      ownAudio = audio = document.createElement('audio');
      audio.autoplay = true;
      document.body.appendChild(audio);
    }
    audio.srcObject = e.streams[0] || new MediaStream([e.track]);
    audio.play().catch(() => log('press any button to let the page play audio'));
  };
  let channel = null;
  if (dataChannel !== null) {
    channel = pc.createDataChannel(dataChannel);
    channel.onopen = () => onDataChannelOpen(channel);
  }
  let gatheringEnded;
  const gathered = new Promise((resolve) => { gatheringEnded = resolve; });
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) onCandidate(e.candidate.candidate);
    else if (!e.candidate) gatheringEnded();
  };
  pc.onconnectionstatechange = () => onState('connection', pc);
  pc.oniceconnectionstatechange = () => onState('ice', pc);
  pc.onsignalingstatechange = () => onState('signaling', pc);

  // The far side's candidates wait for its answer.
  let pending = [];
  const add = (candidate) => pc.addIceCandidate({ candidate, sdpMLineIndex: 0 })
    .catch((e) => log(`candidate refused: ${e.message}`));
  return {
    pc,
    media,
    channel,
    gathered,
    async offer() {
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    },
    async accept(sdp) {
      await pc.setRemoteDescription({ type: 'answer', sdp });
      const list = pending;
      pending = null;
      for (const c of list) await add(c);
    },
    async addCandidates(list) {
      for (const c of list) {
        if (pending) pending.push(c);
        else await add(c);
      }
    },
    // Stops or resumes the outgoing audio (no RTP while stopped).
    async setSending(on) { await sender.replaceTrack(on ? track : null); },
    stats: () => peerStats(pc),
    close() {
      pc.close();
      if (ownMedia) media.getTracks().forEach((t) => t.stop());
      ownAudio?.remove();
    },
  };
}
