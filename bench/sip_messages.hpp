// The SIP messages the benchmarks parse and write: an INVITE and its 200 OK
// with an SDP body, a REGISTER with credentials and its 401 challenge.
#pragma once

#include <string>

namespace benchmsg {

// Holds fixed SIP texts as strings built at start-up, with withBody closing each head by a
// computed Content-Length, the blank line and the body. The SDP has to stay defined ahead of the
// INVITE and the 200 that copy it, since initialization runs in order within a source file. The
// parser comparison checks each message before timing it, so dropping a Contact or body it
// expects, or adding a header sofia-sip does not know, gets benchmarks skipped.
inline const std::string kSdp =
    "v=0\r\n"
    "o=- 3868454541 3868454541 IN IP4 10.0.0.1\r\n"
    "s=calvox\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/AVP 8 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

// The head must end in CRLF, because the length line is appended directly. kSdp gives
// Content-Length: 211; an empty body gives 0 and the text ends at the blank line.
inline std::string withBody(std::string head, const std::string& body) {
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head + body;
}

inline const std::string kInvite = withBody(
    "INVITE sip:1001@pbx.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK.b8KCwVuLKAnNd3q5;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice\" <sip:alice@pbx.example.com>;tag=Zx9Yq3MbW2aLp0Ck\r\n"
    "To: <sip:1001@pbx.example.com>\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@10.0.0.1:5070;transport=udp>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO\r\n"
    "User-Agent: calvox\r\n"
    "Content-Type: application/sdp\r\n",
    kSdp);

// Answers kInvite: branch, Call-ID, CSeq and From tag are the same and must change together. The
// To tag is added by the answering side, as are the received and rport values in the Via.
inline const std::string kOK = withBody(
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK.b8KCwVuLKAnNd3q5;rport=5070;received=10.0.0.1\r\n"
    "Record-Route: <sip:10.0.0.9;lr>\r\n"
    "From: \"Alice\" <sip:alice@pbx.example.com>;tag=Zx9Yq3MbW2aLp0Ck\r\n"
    "To: <sip:1001@pbx.example.com>;tag=as6f2d9e1b\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:1001@10.0.0.9:5060>\r\n"
    "Server: Asterisk PBX 20.5.0\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO\r\n"
    "Content-Type: application/sdp\r\n",
    kSdp);

// The second attempt, CSeq 2, carrying the realm and nonce that k401 hands out in answer to CSeq
// 1.
inline const std::string kRegister = withBody(
    "REGISTER sip:pbx.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK.Hq8d2LmN0pXv4sTz;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:alice@pbx.example.com>;tag=Q2w3E4r5T6y7U8i9\r\n"
    "To: <sip:alice@pbx.example.com>\r\n"
    "Call-ID: 5b1a9c3e-reg@10.0.0.1\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:alice@10.0.0.1:5070;transport=udp>;expires=3600\r\n"
    "Authorization: Digest username=\"alice\", realm=\"asterisk\", nonce=\"1f6c3a2b7d\", "
    "uri=\"sip:pbx.example.com\", response=\"2c7b9e1f4a8d6c3b5e7f9a1c3e5d7b9f\", algorithm=MD5\r\n"
    "Expires: 3600\r\n"
    "User-Agent: calvox\r\n",
    "");

// Has no Contact and no body, which the comparison's case table states as well.
inline const std::string k401 = withBody(
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK.Hq8d2LmN0pXv4sTz;rport=5070;received=10.0.0.1\r\n"
    "From: <sip:alice@pbx.example.com>;tag=Q2w3E4r5T6y7U8i9\r\n"
    "To: <sip:alice@pbx.example.com>;tag=as1b2c3d4e\r\n"
    "Call-ID: 5b1a9c3e-reg@10.0.0.1\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Server: Asterisk PBX 20.5.0\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO\r\n"
    "Supported: replaces, timer\r\n"
    "WWW-Authenticate: Digest algorithm=MD5, realm=\"asterisk\", nonce=\"1f6c3a2b7d\"\r\n",
    "");

}  // namespace benchmsg
