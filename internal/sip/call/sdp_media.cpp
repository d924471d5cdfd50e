// The call's media: the RTP/RTCP port pair, the streams on it, the call's own
// SDP bodies and the application of the PBX's bodies to the streams.
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "internal/media/stream/stream.hpp"
#include "internal/sip/call/call.hpp"
#include "internal/utils/network.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/netaddr.hpp"
#include "pkg/base/random.hpp"

namespace calvox::sip::call {

namespace {

constexpr int kMaxPortAttempts = 50;

std::string listText(const std::vector<int>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += ' ';
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

base::Result<std::shared_ptr<types::UDPConnection>> Call::listen(int port) {
  return networkProvider_->ListenUDP("udp", types::UDPAddr{base::IpAddr::V4Any(), port});
}

base::Result<Call::mediaConnections> Call::allocateMediaConnections(const base::Context& ctx) {
  if (!networkProvider_) return base::New("failed to find consecutive ports");
  int64_t min = networkProvider_->GetMediaMinPort();
  int64_t max = networkProvider_->GetMediaMaxPort();
  auto [sctx, span] = startSpan(ctx, "call.allocate_media_connections",
                                base::Attrs("port.min", min, "port.max", max, "max.attempts", kMaxPortAttempts));
  (void)sctx;
  // Random pairs first; when those are all taken (a busy host), every pair
  // not tried yet, from a random one on: the call fails only when no pair
  // of the range is free.
  const int64_t n = (max - min) / 2;
  if (n >= 1) {
    auto bindPair = [&](int64_t pair) -> std::optional<mediaConnections> {
      const int64_t rtpPort = min + 2 * pair;
      if (rtpPort < 0 || rtpPort + 1 > 65535) return std::nullopt;
      auto rtp = listen(static_cast<int>(rtpPort));
      if (!rtp.ok()) return std::nullopt;
      auto rtcp = listen(static_cast<int>(rtpPort + 1));
      if (!rtcp.ok()) {
        (void)(*rtp)->Close();
        return std::nullopt;
      }
      return mediaConnections{*rtp, *rtcp};
    };
    auto done = [&, span = span](int64_t attempts, int64_t pair, mediaConnections conns) {
      span->SetAttr("attempts", attempts, "rtp.port", min + 2 * pair, "rtcp.port", min + 2 * pair + 1);
      otel::EndWithOk(span, "ports allocated");
      return conns;
    };
    std::vector<bool> tried(static_cast<size_t>(n));
    int64_t attempts = 0;
    for (int attempt = 1; attempt <= kMaxPortAttempts; attempt++) {
      const int64_t pair = base::Int63n(n);
      ++attempts;
      tried[static_cast<size_t>(pair)] = true;
      if (auto c = bindPair(pair)) return done(attempts, pair, std::move(*c));
    }
    const int64_t start = base::Int63n(n);
    for (int64_t i = 0; i < n; i++) {
      const int64_t pair = (start + i) % n;
      if (tried[static_cast<size_t>(pair)]) continue;
      ++attempts;
      if (auto c = bindPair(pair)) return done(attempts, pair, std::move(*c));
    }
  }
  return otel::EndWithError(span, base::New("failed to find consecutive ports"));
}

base::Result<void> Call::setupStreams(const base::Context& ctx) {
  auto [sctx, span] = startSpan(ctx, "call.setup_streams");
  auto conns = allocateMediaConnections(sctx);
  if (!conns.ok()) return otel::EndWithError(span, conns.error());
  std::string callId = GetID();
  auto rtp = media::stream::NewRtpStream(log_, conns->rtp, userName_, utils::MakeUserHash(userName_), callId,
                                         std::optional<std::string>(callId));
  auto rtcp = media::stream::NewRtcpStream(log_, conns->rtcp);
  SetRtpStream(rtp);
  SetRtcpStream(rtcp);
  span->SetAttr("rtp.port", rtp->GetLocalPort(), "rtcp.port", rtcp->GetLocalPort());
  otel::EndWithOk(span, "streams ready");
  return {};
}

base::Result<std::string> Call::generateSDP(const mediaPlan& plan) {
  if (!networkProvider_) return base::New("RtpStream or RtcpStream not initialized");
  auto local = networkProvider_->GetLocalIP();
  if (!local.Err.ok()) return local.Err;
  auto rtp = GetRtpStream();
  auto rtcp = GetRtcpStream();
  if (!rtp || !rtcp) return base::New("RtpStream or RtcpStream not initialized");
  setStreamCodec("PCMA");
  return sdp_->Generate(local.IP, static_cast<int>(rtp->GetLocalPort()), static_cast<int>(rtcp->GetLocalPort()),
                        std::string(DirectionName(plan.dir)), "PCMA", plan.telephoneEvent);
}

base::Result<std::string> Call::generateSDPWithCodec(const types::NegotiatedCodecParams& params,
                                                     const mediaPlan& plan) {
  if (!networkProvider_) return base::New("RtpStream or RtcpStream not initialized");
  auto local = networkProvider_->GetLocalIP();
  if (!local.Err.ok()) return local.Err;
  auto rtp = GetRtpStream();
  auto rtcp = GetRtcpStream();
  if (!rtp || !rtcp) return base::New("RtpStream or RtcpStream not initialized");
  return sdp_->GenerateWithCodecParams(local.IP, static_cast<int>(rtp->GetLocalPort()),
                                       static_cast<int>(rtcp->GetLocalPort()), std::string(DirectionName(plan.dir)),
                                       params, plan.telephoneEvent);
}

// ---------------------------------------------------------------------------
// The negotiation of direction and telephone events

Call::mediaPlan Call::planOffer(bool hold) {
  base::WriterLock lk(mu_);
  mediaPlan plan;
  // Holding a call the PBX holds leaves it inactive.
  plan.dir = hold ? Intersect(mediaDirection_, Direction::SendOnly) : Direction::SendRecv;
  plan.telephoneEvent = telephoneEventPT_ >= 0 ? telephoneEventPT_ : kOfferTelephoneEventPT;
  offeredDirection_ = plan.dir;
  offeredHold_ = hold;
  return plan;
}

void Call::takeAnswer(const RemoteSDP* answer) {
  base::WriterLock lk(mu_);
  holding_ = offeredHold_;
  mediaDirection_ = answer ? Intersect(offeredDirection_, Reverse(answer->Dir)) : offeredDirection_;
  if (answer) telephoneEventPT_ = answer->TelephoneEventPT;
  applyMediaState();
}

Call::mediaPlan Call::takeOffer(const RemoteSDP* offer) {
  base::WriterLock lk(mu_);
  mediaPlan plan;
  if (!offer) {
    // Nothing to answer: the body is what the call would offer.
    plan.dir = holding_ ? Intersect(mediaDirection_, Direction::SendOnly) : Direction::SendRecv;
    plan.telephoneEvent = telephoneEventPT_ >= 0 ? telephoneEventPT_ : kOfferTelephoneEventPT;
    return plan;
  }
  plan.dir = AnswerDirection(offer->Dir, holding_ ? Direction::SendOnly : Direction::SendRecv);
  plan.telephoneEvent = offer->TelephoneEventPT;
  mediaDirection_ = plan.dir;
  telephoneEventPT_ = offer->TelephoneEventPT;
  applyMediaState();
  return plan;
}

void Call::applyMediaState() {
  auto rtp = std::dynamic_pointer_cast<media::stream::RtpStream>(rtpStream_);
  if (!rtp) return;
  rtp->SetSending(Sends(mediaDirection_));
  rtp->SetTelephoneEventPayloadType(telephoneEventPT_);
}

base::Result<std::string> Call::AnswerOffer(const base::Context& ctx, const std::string& offer) {
  auto [sctx, span] = startSpan(ctx, "call.answer_offer", base::Attrs("sdp.size", static_cast<int64_t>(offer.size())));
  (void)sctx;
  std::optional<RemoteSDP> remote;
  if (!offer.empty()) {
    auto r = ParseRemoteSDP(offer);
    if (r.ok()) {
      remote = std::move(*r);
    } else {
      log_.Warn("Unreadable SDP offer in the dialog, media left as they are", "callId", GetID(), "error", r.error());
    }
  }
  auto plan = takeOffer(remote ? &*remote : nullptr);
  span->SetAttr("sdp.direction", std::string(DirectionName(plan.dir)));
  auto answer = generateSDP(plan);
  if (!answer.ok()) return otel::EndWithError(span, answer.error());
  log_.Debug("SDP exchange [SIP answer → PBX, in dialog]", "callId", GetID(), "sdp", *answer);
  otel::EndWithOk(span, "offer answered");
  return answer;
}

base::Result<void> Call::setupRemoteMedia(const base::Context& ctx, const std::string& sdp) {
  auto remote = ParseRemoteSDP(sdp);
  if (!remote.ok()) {
    auto [sctx, span] =
        startSpan(ctx, "call.setup_remote_media", base::Attrs("sdp.size", static_cast<int64_t>(sdp.size())));
    (void)sctx;
    return otel::EndWithError(span, remote.error());
  }
  if (auto r = applyRemoteSDP(ctx, sdp, &*remote); !r.ok()) return r;
  takeAnswer(&*remote);
  return {};
}

base::Result<void> Call::applyRemoteSDP(const base::Context& ctx, const std::string& sdp, const RemoteSDP* parsed) {
  auto [sctx, span] =
      startSpan(ctx, "call.setup_remote_media", base::Attrs("sdp.size", static_cast<int64_t>(sdp.size())));
  RemoteSDP remote;
  if (parsed) {
    remote = *parsed;
  } else {
    auto r = ParseRemoteSDP(sdp);
    if (!r.ok()) return otel::EndWithError(span, r.error());
    remote = std::move(*r);
  }
  // Without an audio section there is nothing to send to.
  if (remote.RTPPort == 0) return otel::EndWithError(span, base::New("remote SDP has no audio media"));
  if (!remote.Codec.empty()) {
    setStreamCodec(remote.Codec);
    span->SetAttr("sip.codec", remote.Codec);
  }
  log_.Info("SDP codec selected from remote SDP", "callId", GetID(), "codec", remote.Codec, "payload_types",
            listText(remote.Codecs), "remote_ip", remote.IP, "remote_rtp_port", remote.RTPPort);
  if (auto r = connectToRemote(sctx, remote); !r.ok()) return otel::EndWithError(span, r.error());
  otel::EndWithOk(span, "remote media configured");
  return {};
}

base::Result<void> Call::FollowRemoteMedia(const base::Context& ctx, std::string_view sdp) {
  auto remote = ParseRemoteSDP(sdp);
  if (!remote.ok()) return remote.error();
  // No audio, or the old form of hold (c=0.0.0.0): the far end stays where it is.
  if (remote->RTPPort == 0) return {};
  if (auto ip = base::IpAddr::Parse(remote->IP); ip.has_value() && ip->IsUnspecified()) return {};
  return connectToRemote(ctx, *remote);
}

base::Result<void> Call::connectToRemote(const base::Context& ctx, const RemoteSDP& remote) {
  auto [sctx, span] = startSpan(
      ctx, "call.connect_to_remote",
      base::Attrs("remote.ip", remote.IP, "remote.rtp.port", remote.RTPPort, "remote.rtcp.port", remote.RTCPPort));
  auto rtpAddr = utils::ResolveUDPAddr(fmt::format("{}:{}", remote.IP, remote.RTPPort));
  if (!rtpAddr.ok())
    return otel::EndWithError(span, base::Wrap("failed to resolve remote RTP address", rtpAddr.error()));
  auto rtp = GetRtpStream();
  if (!rtp) return otel::EndWithError(span, base::New("RTP stream not initialized"));
  if (auto r = rtp->SetRemoteAddress(sctx, *rtpAddr); !r.ok()) {
    return otel::EndWithError(span, base::Wrap("failed to set remote RTP address", r.error()));
  }
  auto rtcpAddr = utils::ResolveUDPAddr(fmt::format("{}:{}", remote.IP, remote.RTCPPort));
  if (!rtcpAddr.ok())
    return otel::EndWithError(span, base::Wrap("failed to resolve remote RTCP address", rtcpAddr.error()));
  auto rtcp = GetRtcpStream();
  if (!rtcp) return otel::EndWithError(span, base::New("RTCP stream not initialized"));
  if (auto r = rtcp->SetRemoteAddress(*rtcpAddr); !r.ok()) {
    return otel::EndWithError(span, base::Wrap("failed to set remote RTCP address", r.error()));
  }
  log_.Info("Connected to remote media endpoints", "callId", GetID(), "rtpAddress", rtpAddr->String(), "rtcpAddress",
            rtcpAddr->String(), "codecs", listText(remote.Codecs), "ssrc", remote.SSRC);
  otel::EndWithOk(span, "connected to remote");
  return {};
}

void Call::setStreamCodec(const types::Codec& codec) {
  auto rtp = std::dynamic_pointer_cast<media::stream::RtpStream>(GetRtpStream());
  if (rtp) rtp->SetCodec(codec);
}

}  // namespace calvox::sip::call
