#pragma once
// SDP bodies as real peers write them, for the tests of every package that
// reads a browser's offer.
#include <string>
#include <string_view>

namespace calvox::utils::testing {

// Chromium's offer of one microphone track and a data channel (trimmed of
// most header extensions): its DTLS role (setup), with or without PCMA, the
// data channel and a video track.
inline std::string ChromiumOffer(std::string_view setup = "actpass", bool withPcma = true, bool withData = true,
                                 bool withVideo = false) {
  std::string mids = withData ? "0 1" : "0";
  if (withVideo) mids += " 2";
  std::string s =
      "v=0\r\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE " +
      mids +
      "\r\n"
      "a=extmap-allow-mixed\r\n"
      "a=msid-semantic: WMS 2b8c\r\n";
  s += withPcma ? "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
                : "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 13 110 126\r\n";
  s += "c=IN IP4 0.0.0.0\r\n"
       "a=rtcp:9 IN IP4 0.0.0.0\r\n"
       "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 network-id 1\r\n"
       "a=ice-ufrag:Qp0z\r\n"
       "a=ice-pwd:q2sW1tFmZ3TfTWh0yqoCe8GN\r\n"
       "a=ice-options:trickle\r\n"
       "a=fingerprint:sha-256 "
       "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F\r\n"
       "a=setup:" +
       std::string(setup) +
       "\r\n"
       "a=mid:0\r\n"
       "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
       "a=sendrecv\r\n"
       "a=msid:2b8c 7d1e\r\n"
       "a=rtcp-mux\r\n"
       "a=rtpmap:111 opus/48000/2\r\n"
       "a=rtcp-fb:111 transport-cc\r\n"
       "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
       "a=rtpmap:63 red/48000/2\r\n"
       "a=fmtp:63 111/111\r\n"
       "a=rtpmap:9 G722/8000\r\n"
       "a=rtpmap:0 PCMU/8000\r\n";
  if (withPcma) s += "a=rtpmap:8 PCMA/8000\r\n";
  s += "a=rtpmap:13 CN/8000\r\n"
       "a=rtpmap:110 telephone-event/48000\r\n"
       "a=rtpmap:126 telephone-event/8000\r\n"
       "a=ssrc:3735928559 cname:abcd\r\n";
  if (withData) {
    s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Qp0z\r\n"
         "a=ice-pwd:q2sW1tFmZ3TfTWh0yqoCe8GN\r\n"
         "a=fingerprint:sha-256 "
         "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F\r\n"
         "a=setup:actpass\r\n"
         "a=mid:1\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
  }
  if (withVideo) {
    s += "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:2\r\n"
         "a=sendrecv\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtpmap:97 rtx/90000\r\n";
  }
  return s;
}

}  // namespace calvox::utils::testing
