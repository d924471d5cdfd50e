#include "internal/types/types.hpp"

namespace calvox::types {

const std::vector<Codec> SupportedCodecs = {"PCMA", "PCMU", "G722", "opus"};

const std::map<int64_t, Codec> PayloadTypeToCodec = {
    {0, "PCMU"}, {8, "PCMA"}, {9, "G722"}, {96, "opus"}, {111, "opus"},
};

std::string StatusString(SipCallStatus status) {
  switch (status) {
    case SipCallStatusIdle:
      return "Idle";
    case SipCallStatusRinging:
      return "Ringing";
    case SipCallStatusFailed:
      return "Failed";
    case SipCallStatusConnecting:
      return "Connecting";
    case SipCallStatusEarlyMedia:
      return "Early Media";
    case SipCallStatusActive:
      return "Active";
    case SipCallStatusOnHold:
      return "On Hold";
    case SipCallStatusTransferring:
      return "Transferring";
    case SipCallStatusCanceled:
      return "Canceled";
    case SipCallStatusEnded:
      return "Ended";
  }
  return "Unknown";
}

bool IsFinalStatus(SipCallStatus status) {
  return status == SipCallStatusFailed || status == SipCallStatusCanceled || status == SipCallStatusEnded;
}

std::string ToString(WebRtcPeerState state) {
  switch (state) {
    case WebRtcPeerStateUnknown:
      return "unknown";
    case WebRtcPeerStateNew:
      return "new";
    case WebRtcPeerStateConnecting:
      return "connecting";
    case WebRtcPeerStateConnected:
      return "connected";
    case WebRtcPeerStateDisconnected:
      return "disconnected";
    case WebRtcPeerStateFailed:
      return "failed";
    case WebRtcPeerStateClosed:
      return "closed";
  }
  return "unknown";
}

std::string ToString(WebRtcIceState state) {
  switch (state) {
    case WebRtcIceStateUnknown:
      return "unknown";
    case WebRtcIceStateNew:
      return "new";
    case WebRtcIceStateChecking:
      return "checking";
    case WebRtcIceStateConnected:
      return "connected";
    case WebRtcIceStateCompleted:
      return "completed";
    case WebRtcIceStateDisconnected:
      return "disconnected";
    case WebRtcIceStateFailed:
      return "failed";
    case WebRtcIceStateClosed:
      return "closed";
  }
  return "unknown";
}

bool IsFreshEntry(const BucketEntry& entry, base::Duration maxAge, base::WallTime now) {
  if (maxAge <= base::Duration::zero()) return true;
  return now - entry.Updated <= maxAge;
}

base::Result<bool> RtpStream::ReadInto(const base::Context& ctx, RtpPacket& out) {
  auto read = Read(ctx);
  if (!read.ok()) return read.error();
  if (!read->has_value()) return false;
  out = std::move(**read);
  return true;
}

base::Result<void> RtpStream::WriteDatagram(const base::Context&, RtpDatagram&) {
  return base::Sentinel([] { return "rtp: the stream takes no datagrams"; });
}

}  // namespace calvox::types
