/*
 * Runs one browser's WebRTC session: it answers the SDP offer, trades ICE candidates and exposes
 * the media as RTP and RTCP streams. WebRtc::New resolves the STUN server, builds the peer
 * connection and wraps it in small adapters that the streams use. Offers, remote candidates and
 * closing run in order on signal_, while the peer connection's events come back through an
 * observer that holds the session weakly. State shared between the two sides is guarded by mu_;
 * candidates that arrive before the offer wait in a buffer used only on signal_. Local candidates
 * are published over NATS as they are found and are also returned by HandleCandidates.
 */
#include "internal/webrtc/webrtc.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "internal/logging/logging.hpp"
#include "internal/utils/network.hpp"
#include "internal/utils/sdp.hpp"
#include "internal/utils/string.hpp"
#include "internal/webrtc/peer_connection_internal.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::webrtc {
namespace {

using internal::PeerConnection;

// Ties the spare room promised to RTP writers to the longest trailer SRTP may add, so changing
// either constant to a value that no longer fits stops the build.
static_assert(kRtpTrailerRoom >= internal::SrtpSession::kMaxRtpTrailer);

// The peer connection as the track streams see it.
class PcLocalTrack final : public LocalTrack {
 public:
  explicit PcLocalTrack(std::shared_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}
  // cap is the buffer's full size, not the packet's length, so the connection knows how much room
  // lies behind the packet.
  base::Result<void> WriteRtp(uint8_t* d, size_t len, size_t cap) override { return pc_->SendRtp(d, len, cap); }
  uint32_t Ssrc() override { return pc_->LocalSsrc(); }
  int TelephoneEventPayloadType() override { return pc_->TelephoneEventPayloadType(); }

 private:
  // Shared with the session and the other adapters, so a stream that outlives the session still
  // has a valid connection, though a closed one.
  std::shared_ptr<PeerConnection> pc_;
};

// Holds the codec name and clock rate as they were when the track was announced. The datagrams
// come from the connection itself, so two of these objects on one connection read from the same
// source.
class PcRemoteTrack final : public RemoteTrack {
 public:
  PcRemoteTrack(std::shared_ptr<PeerConnection> pc, std::string mime, uint32_t clock)
      : pc_(std::move(pc)), mime_(std::move(mime)), clock_(clock) {}
  std::string Kind() override { return "audio"; }
  std::string MimeType() override { return mime_; }
  uint32_t ClockRate() override { return clock_; }
  base::Result<std::optional<std::vector<uint8_t>>> ReadRtp(base::TimePoint deadline) override {
    return pc_->ReadRtp(deadline);
  }
  int TelephoneEventPayloadType() override { return pc_->TelephoneEventPayloadType(); }
  bool SetDatagramHandler(DatagramHandler handler) override { return pc_->SetRtpHandler(std::move(handler)); }

 private:
  std::shared_ptr<PeerConnection> pc_;
  const std::string mime_;
  const uint32_t clock_;
};

// Serves both streams: as RtpSender it tells the selected ports, and as RtcpTransport it sends
// RTCP.
class PcSender final : public RtpSender, public RtcpTransport {
 public:
  explicit PcSender(std::shared_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}
  std::optional<std::pair<uint16_t, uint16_t>> SelectedPorts() override {
    auto p = pc_->SelectedPair();
    if (!p.has_value()) return std::nullopt;
    // The order matters: the stream takes the first port as the local one and the second as the
    // remote one.
    return std::make_pair(p->first.Port, p->second.Port);
  }
  base::Result<void> WriteRtcp(std::vector<uint8_t>& d) override { return pc_->SendRtcp(d); }

 private:
  std::shared_ptr<PeerConnection> pc_;
};

// Browser-supplied text for a log attribute: control characters and invalid
// UTF-8 escaped.
std::string LogSafe(std::string_view s) { return logging::SanitizeText(s); }

// The interface's IPv4 addresses, the only ones host candidates may use.
base::Result<std::vector<std::string>> InterfaceAddresses(const std::string& name) {
  auto addrs = utils::InterfaceAddrs(name);
  if (!addrs.ok()) return addrs.error();
  std::vector<std::string> out;
  for (const auto& ip : *addrs) {
    // IPv4 addresses mapped into IPv6 are unwrapped to plain IPv4 text, and other IPv6 addresses
    // are skipped. An interface with IPv6 alone therefore gives an empty list and no error, a case
    // New reports separately.
    if (ip.Is4() || ip.Is4In6()) out.push_back(ip.Unmap().String());
  }
  return out;
}

// The selected pair of a report: the first succeeded and nominated pair and
// its two candidates (empty entries when not found).
std::optional<std::pair<internal::CandidateStats, internal::CandidateStats>> SelectedOf(
    const internal::StatsReport& report) {
  // Points into report.Pairs, so it is used only while the report is alive.
  const internal::CandidatePairStats* pair = nullptr;
  for (const auto& p : report.Pairs) {
    if (p.State == "succeeded" && p.Nominated) {
      pair = &p;
      break;
    }
  }
  if (pair == nullptr) return std::nullopt;
  internal::CandidateStats local, remote;
  // Candidates are matched by id in one pass, and an id that is not found leaves that side
  // default-constructed.
  for (const auto& c : report.Candidates) {
    if (c.Id == pair->LocalCandidateId) local = c;
    if (c.Id == pair->RemoteCandidateId) remote = c;
  }
  return std::make_pair(local, remote);
}

}  // namespace

std::string CandidatesMessage::Json() const {
  // Members in this order, as browsers' candidate-init records have them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : Candidates) {
    // Only the candidate text comes from c. The other members are the same for each entry, with
    // usernameFragment written as JSON null.
    list.push_back({{"candidate", c.Candidate}, {"sdpMid", ""}, {"sdpMLineIndex", 0}, {"usernameFragment", nullptr}});
  }
  nlohmann::ordered_json out = {{"sessionId", SessionId}, {"candidates", std::move(list)}};
  // Invalid UTF-8 is replaced instead of making dump throw. The indent of -1 keeps the message on
  // one line.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Turns a STUN URL into an IPv4 address and port. The scheme is matched without regard to case,
// and errors quote the URL as it was given. The host name is looked up here, so the call can block
// for as long as the resolver takes.
base::Result<StunAddress> ResolveStunUrl(const std::string& url) {
  std::string lower = base::ToLower(url);
  // Checked before the general scheme test so that a TURN URL gets its own message; the result has
  // room for a host and a port only.
  if (lower.rfind("turn:", 0) == 0 || lower.rfind("turns:", 0) == 0) {
    return base::New(fmt::format("TURN server {} needs credentials", base::Quote(url)));
  }
  if (lower.rfind("stun:", 0) != 0) return base::New(fmt::format("invalid STUN URL {}", base::Quote(url)));
  std::string rest = url.substr(5);
  // Drops a query part, so "stun:host:3478?transport=udp" leaves "host:3478".
  if (size_t q = rest.find('?'); q != std::string::npos) rest.resize(q);
  StunAddress a;
  std::string host = rest;
  // Must come before the search for the port, since the colons inside a bracketed IPv6 address
  // would be mistaken for the port separator.
  if (!rest.empty() && rest.front() == '[') {
    return base::New(fmt::format("invalid STUN URL {}: IPv6 STUN servers are not supported", base::Quote(url)));
  }
  if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    auto p = base::ParseUint(rest.substr(colon + 1), 16);
    // Parsing is limited to 16 bits, so 65536 is refused as well as 0. Without a colon this block
    // is skipped and Port keeps its default.
    if (!p.ok() || *p == 0) return base::New(fmt::format("invalid STUN URL {}: bad port", base::Quote(url)));
    a.Port = static_cast<uint16_t>(*p);
  }
  if (host.empty()) return base::New(fmt::format("invalid STUN URL {}: no host", base::Quote(url)));
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the sockaddr_in cast and the INET_ADDRSTRLEN
  // buffer below correct.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::New(fmt::format("STUN server {}: {}", base::Quote(host), gai_strerror(rc)));
  }
  char buf[INET_ADDRSTRLEN];
  // Uses the first address alone, even when the name has several. The text is copied to buf before
  // freeaddrinfo releases the list that owns it.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof(buf));
  freeaddrinfo(res);
  a.Host = buf;
  return a;
}

// Shows the remote address and port but only the port of the local side: remote port 61000 and
// local port 40002 give "W <address>:61000 <-> C:40002".
std::string formatPath(const internal::CandidateStats& local, const internal::CandidateStats& remote) {
  return fmt::format("W {}:{} <-> C:{}", remote.Address, remote.Port, local.Port);
}

std::string buildPathFromStats(const internal::StatsReport& report) {
  auto sel = SelectedOf(report);
  // The absence of a selected pair is reported as display text and not as an error, so callers can
  // show the result either way.
  if (!sel.has_value()) return "No active connection path found";
  return formatPath(sel->first, sel->second);
}

// Describes the first format of the first audio section that has a numeric one. For a format list
// "111 8" with "rtpmap:111 opus/48000/2" the result is type 111, "audio/opus" and 48000. Later
// formats are not looked at, even if the first has no rtpmap.
base::Result<types::NegotiatedCodecParams> firstAudioCodecFromSDP(const std::string& sdp) {
  auto sd = utils::ParseSdp(sdp);
  if (!sd.ok()) return sd.error();
  for (const auto& m : sd->Media) {
    if (m.Media != "audio" || m.Formats.empty()) continue;
    auto pt = base::ParseUint(m.Formats[0], 8);
    // A first format that is no number, or does not fit in 8 bits, makes the search go on to the
    // next audio section.
    if (!pt.ok()) continue;
    types::NegotiatedCodecParams p;
    p.PayloadType = static_cast<uint8_t>(*pt);
    // The value's leading decimal number, as read with a format scan.
    auto leading = [](std::string_view v, size_t& used) -> std::optional<uint64_t> {
      size_t i = 0;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++;
      // Nineteen digits always fit in 64 bits, so the limit keeps stoull from throwing on a long
      // number.
      if (i == 0 || i > 19) return std::nullopt;
      used = i;
      return std::stoull(std::string(v.substr(0, i)));
    };
    for (const auto& a : m.Attributes) {
      size_t used = 0;
      if (a.Name == "fmtp") {
        auto n = leading(a.Value, used);
        // Attributes of the section's other formats are passed over, so only those of the chosen
        // payload type count.
        if (!n.has_value() || *n != p.PayloadType) continue;
        size_t sp = a.Value.find(' ');
        if (sp != std::string::npos) p.Fmtp = a.Value.substr(sp + 1);
      } else if (a.Name == "rtpmap") {
        auto n = leading(a.Value, used);
        if (!n.has_value() || *n != p.PayloadType) continue;
        std::string_view rest = std::string_view(a.Value).substr(used);
        size_t ws = 0;
        while (ws < rest.size() && (rest[ws] == ' ' || rest[ws] == '\t')) ws++;
        // At least one blank must separate the type from the name, so "111opus/48000" is ignored,
        // as is a line with nothing after the blanks.
        if (ws == 0 || ws == rest.size()) continue;
        std::string_view word = rest.substr(ws);
        word = word.substr(0, word.find_first_of(" \t"));
        size_t s1 = word.find('/');
        p.MimeType = "audio/" + std::string(word.substr(0, s1));
        if (s1 != std::string_view::npos) {
          std::string_view second = word.substr(s1 + 1);
          // Cuts off the channel count: "48000/2" becomes "48000".
          second = second.substr(0, second.find('/'));
          size_t u = 0;
          auto rate = leading(second, u);
          // A missing rate, or one beyond 32 bits, becomes 0, and the codec name is still
          // returned.
          p.ClockRate = rate.has_value() && *rate <= 0xFFFFFFFFull ? static_cast<uint32_t>(*rate) : 0;
        }
      }
    }
    // Decided after all attributes are read, because fmtp may stand before or after rtpmap.
    if (!p.MimeType.empty()) return p;
    return base::New(fmt::format("no rtpmap for PT {}", p.PayloadType));
  }
  return base::New("no audio media in SDP");
}

base::Result<std::shared_ptr<WebRtc>> NewWebRtc(const base::Context& ctx, std::shared_ptr<const config::Config> cfg,
                                                std::shared_ptr<types::CalVox> calVox,
                                                std::shared_ptr<types::NATSClient> natsClient,
                                                const std::string& callId) {
  // Empty options mean the session logs through the user's own logger.
  return WebRtc::New(ctx, std::move(cfg), std::move(calVox), std::move(natsClient), callId, {});
}

// The stack's settings for a session: ports, interface, STUN; "invalid port"
// and "failed to create peer connection: %w" (STUN) as New says them.
base::Result<internal::PeerConfig> WebRtc::peerConfigOf(const config::Config& cfg, const std::string& callId,
                                                        otel::Span& span, base::Error& interfaceError) {
  const config::Webrtc& wc = cfg.Webrtc;
  // Equal ports pass, giving a range of a single port.
  if (wc.StunCandidateMaxPort < wc.StunCandidateMinPort) return base::New("invalid port");
  internal::PeerConfig pcfg;
  pcfg.MinPort = wc.StunCandidateMinPort;
  pcfg.MaxPort = wc.StunCandidateMaxPort;
  if (!cfg.Sip.Interface.empty()) {
    // Set before the interface is listed, so a failed listing leaves an empty list with the
    // restriction on. No host candidates are offered then, instead of ones from other interfaces.
    pcfg.RestrictAddresses = true;
    if (auto addrs = InterfaceAddresses(cfg.Sip.Interface); addrs.ok()) {
      pcfg.LocalAddresses = std::move(*addrs);
    } else {
      // Handed back instead of failing the session. New logs it once the session has its logger.
      interfaceError = addrs.error();
    }
    span.SetAttr("ice.interface", cfg.Sip.Interface);
  }
  // Takes at most eight characters, and a shorter id is used whole. The result ends up in the SDP,
  // hence SdpSafe below.
  std::string idPart = callId.substr(0, 8);
  pcfg.TrackId = internal::SdpSafe("audio-" + idPart);
  pcfg.StreamId = internal::SdpSafe("stream-" + idPart);
  auto stun = ResolveStunUrl(wc.StunServer);
  // Carries the same prefix as a failure of the peer connection itself, so callers see one kind of
  // message for both.
  if (!stun.ok()) return base::Wrap("failed to create peer connection", stun.error());
  pcfg.StunHost = stun->Host;
  pcfg.StunPort = stun->Port;
  return pcfg;
}

// The peer connection's events, to w while it lives.
internal::PeerObserver WebRtc::observerOf(const std::shared_ptr<WebRtc>& w) {
  // The session owns the connection, which holds these callbacks. A strong pointer here would
  // close a cycle, and the destructor that closes the connection would not run.
  std::weak_ptr<WebRtc> weak = w;
  internal::PeerObserver obs;
  obs.OnConnectionState = [weak](types::WebRtcPeerState s) {
    // The lock keeps the session alive for the length of the callback. An event that comes after
    // the session is gone is dropped.
    if (auto self = weak.lock()) self->handleConnectionStateChange(s);
  };
  obs.OnIceState = [weak](types::WebRtcIceState s) {
    if (auto self = weak.lock()) self->handleICEConnectionStateChange(s);
  };
  obs.OnDataChannel = [weak](const std::string& label) {
    if (auto self = weak.lock()) self->handleDataChannel(label);
  };
  obs.OnDataChannelOpen = [weak](const std::string& label) {
    if (auto self = weak.lock())
      self->log_.Info("Data channel opened", "callId", self->callId_, "label", LogSafe(label));
  };
  obs.OnDataChannelMessage = [weak](const std::string& label, const std::string& message) {
    if (auto self = weak.lock()) {
      self->log_.Info("Message received on data channel", "callId", self->callId_, "label", LogSafe(label), "message",
                      LogSafe(message));
    }
  };
  obs.OnRemoteTrack = [weak](const internal::RemoteTrackInfo& t) {
    // Only audio tracks reach the RTP stream; a track of another kind is ignored here.
    if (auto self = weak.lock(); self && t.Kind == "audio") self->onRemoteTrack(t.MimeType, t.ClockRate);
  };
  obs.OnLocalCandidate = [weak](std::optional<types::IceCandidateInit> c, uint16_t port) {
    // Nothing needs to be passed on here, as HandleSdp waits on GatheringDone instead.
    if (!c.has_value()) return;  // the end of gathering
    if (auto self = weak.lock()) self->onLocalCandidate(*c, port);
  };
  return obs;
}

base::Result<std::shared_ptr<WebRtc>> WebRtc::New(const base::Context&, std::shared_ptr<const config::Config> cfg,
                                                  std::shared_ptr<types::CalVox> calVox,
                                                  std::shared_ptr<types::NATSClient> natsClient,
                                                  const std::string& callId, Options opts) {
  auto tracer = otel::GetTracer("webrtc");
  const config::Webrtc& wc = cfg->Webrtc;
  otel::SpanStartOptions so;
  so.attributes =
      base::Attrs("stun.server", wc.StunServer, "stun.port.min", static_cast<int64_t>(wc.StunCandidateMinPort),
                  "stun.port.max", static_cast<int64_t>(wc.StunCandidateMaxPort));
  // Starts from the background context, so the span does not hang below the caller's. Its context
  // is kept for publishing candidates, which have no caller of their own.
  auto [spanCtx, span] = tracer->Start(base::Context::Background(), "webrtc.new", so);
  // Error returns after this point go through fail; a plain return would leave the span without an
  // end.
  auto fail = [&, span = span](base::Error err) -> base::Result<std::shared_ptr<WebRtc>> {
    span->RecordError(err);
    span->SetStatus(otel::StatusCode::Error, err.Message());
    span->End();
    return err;
  };

  base::Error interfaceError;  // the interface could not be listed: no host candidate
  auto settings = peerConfigOf(*cfg, callId, *span, interfaceError);
  if (!settings.ok()) return fail(settings.error());
  internal::PeerConfig pcfg = std::move(*settings);

  std::shared_ptr<WebRtc> w(new WebRtc());
  // CalVox may have no configuration yet, in which case the user name and hash stay empty. The
  // CalVox pointer itself is used without a check and must not be null.
  auto sipCfg = calVox->GetConfig();
  std::string user = sipCfg ? sipCfg->UserName : "";
  // On the user's loop, with the calls' legs and tone.
  pcfg.Loop = &media::Loop::For(user);
  // A logger in the options takes the place of the user's, and the connection and the session then
  // share it.
  pcfg.Log = opts.Log.has_value() ? *opts.Log : logging::GetLogger(user, utils::MakeUserHash(user));
  auto pc = PeerConnection::New(pcfg, observerOf(w));
  if (!pc.ok()) return fail(base::Wrap("failed to create peer connection", pc.error()));

  std::string hash = sipCfg ? sipCfg->UserHash : "";
  std::optional<std::string> activeCallId;
  if (auto call = calVox->GetActiveCall()) activeCallId = call->GetID();
  span->SetAttr("enduser.id", user, "enduser.hash", hash);

  auto sender = std::make_shared<PcSender>(*pc);
  w->rtpStream_ = NewWebRtcRtpStream(std::make_shared<PcLocalTrack>(*pc), sender, user, hash, "webrtc", activeCallId);
  // The one sender fills both roles, as RTCP transport and as source of the selected ports.
  w->rtcpStream_ = NewWebRtcRtcpStream(sender, sender);
  w->log_ = pcfg.Log;
  // Tells apart an interface that could not be listed from one that has no IPv4 address. Both only
  // warn, and the session is still created.
  if (cfg->Sip.Interface.size() && pcfg.LocalAddresses.empty()) {
    if (!interfaceError.ok()) {
      w->log_.Warn("Interface has no IPv4 address: no ICE candidates", "interface", cfg->Sip.Interface, "error",
                   interfaceError);
    } else {
      w->log_.Warn("Interface has no IPv4 address: no ICE candidates", "interface", cfg->Sip.Interface);
    }
  }
  w->peerConnection_ = *pc;
  w->settings_ = wc;
  w->natsClient_ = std::move(natsClient);
  // Kept as a weak reference, so methods have to lock it and cope with CalVox being gone.
  w->calVox_ = calVox;
  w->tracer_ = tracer;
  w->callId_ = callId;
  w->constructionCtx_ = spanCtx;
  {
    base::MutexLock lock(w->mu_);
    // Set last and under mu_, so a thread that reads true under the same lock also sees the fields
    // filled in above.
    w->initialized_ = true;
  }
  otel::EndWithOk(span, "webrtc created");
  return w;
}

WebRtc::~WebRtc() {
  // The streams' adapters share the connection, so dropping the pointer alone might not end it.
  // The pointer is null if New failed before storing it.
  if (peerConnection_) (void)peerConnection_->Close();
}

std::string WebRtc::userName() {
  // Looked up on each call, so a changed configuration shows in later spans. The result is empty
  // once CalVox is gone.
  auto cv = calVox_.lock();
  auto c = cv ? cv->GetConfig() : nullptr;
  return c ? c->UserName : "";
}

std::string WebRtc::userHash() {
  auto cv = calVox_.lock();
  auto c = cv ? cv->GetConfig() : nullptr;
  return c ? c->UserHash : "";
}

std::pair<base::Context, std::shared_ptr<otel::Span>> WebRtc::startSpan(const base::Context* ctx, std::string_view name,
                                                                        std::vector<base::Attr> attrs) {
  otel::SpanStartOptions so;
  so.attributes = base::Attrs("component", "webrtc", "enduser.id", userName(), "enduser.hash", userHash());
  for (auto& a : attrs) so.attributes.push_back(std::move(a));
  // Event handlers have no caller's context and pass null, which starts a new trace.
  return tracer_->Start(ctx != nullptr ? *ctx : base::Context::Background(), name, so);
}

namespace {}  // namespace

void WebRtc::onRemoteTrack(const std::string& mime, uint32_t clockRate) {
  // A new track replaces the one before it, and a sink already set on the stream is offered to the
  // new track.
  rtpStream_->SetRemoteTrack(std::make_shared<PcRemoteTrack>(peerConnection_, mime, clockRate));
  rtpStream_->SetReceiver(peerConnection_);
  log_.Info("WebRTC remote track received", "callId", callId_, "codec", mime);
}

void WebRtc::onLocalCandidate(const types::IceCandidateInit& c, uint16_t port) {
  log_.Info("ICE Candidate", "callId", callId_, "candidate", c.Candidate, "port", static_cast<int64_t>(port));
  {
    base::MutexLock lock(mu_);
    // The lock ends with this block, because NotifyCandidates takes mu_ itself.
    candidates_.push_back(c);
  }
  NotifyCandidates(constructionCtx_);
}

void WebRtc::NotifyCandidates(const base::Context& ctx) {
  auto [sctx, span] = startSpan(&ctx, "webrtc.notify_candidates", {});
  CandidatesMessage msg;
  {
    base::MutexLock lock(mu_);
    // Copies the list and leaves it in place for HandleCandidates. Each message thus repeats the
    // candidates not yet collected: if none are collected, the third candidate brings a message
    // with three entries.
    msg.Candidates = candidates_;
    // Candidates published before an offer has come carry no session id.
    if (remoteSdp_) msg.SessionId = remoteSdp_->SessionId;
  }
  span->SetAttr("candidates.count", static_cast<int64_t>(msg.Candidates.size()), "session.id", msg.SessionId);
  std::string subject = fmt::format("calvox.{}.candidates", utils::MakeUserHash(userName()));
  std::string body = msg.Json();
  span->SetAttr("nats.subject", subject);
  log_.Debug("Publishing candidates event via ", "callId", callId_, "subject", subject);
  // A missing client is turned into an error, so it shares the path of a failed publish: a warning
  // and a failed span. The candidates stay in the list and go out again with the next message.
  auto r = natsClient_ ? natsClient_->Publish(subject, body) : base::Result<void>(base::New("no NATS client"));
  if (!r.ok()) {
    log_.Warn("Unable to publish candidates: ", "callId", callId_, "error", r.error());
    otel::EndWithError(span, r.error());
    return;
  }
  otel::EndWithOk(span, "candidates published");
}

base::Result<void> WebRtc::syncLocalTrackCodec(const std::shared_ptr<otel::Span>& span, const std::string& sdp) {
  // The browser's first codec is read for the log only and does not affect the choice below. If it
  // can't be read, the negotiated values stay as they were.
  auto browser = firstAudioCodecFromSDP(sdp);
  if (!browser.ok()) return base::Wrap("failed to parse browser SDP", browser.error());
  log_.Info("Browser offered codec", "callId", callId_, "mime", browser->MimeType, "pt",
            static_cast<int64_t>(browser->PayloadType), "clock", static_cast<int64_t>(browser->ClockRate), "fmtp",
            LogSafe(browser->Fmtp));
  // The browser side runs on PCMA at 8000 Hz, payload type 8, even if the offer names another
  // codec first, such as opus.
  const types::NegotiatedCodecParams params{8, "audio/PCMA", 8000, ""};
  {
    base::MutexLock lock(mu_);
    negotiatedCodecParams_ = params;
    negotiatedCodec_ = "PCMA";
  }
  log_.Info("WebRTC negotiated codec params", "callId", callId_, "mime", params.MimeType, "pt",
            static_cast<int64_t>(params.PayloadType), "clock", static_cast<int64_t>(params.ClockRate));
  span->SetAttr("webrtc.codec.negotiated", "audio/PCMA");
  return {};
}

base::Result<std::string> WebRtc::HandleSdp(const base::Context& ctx,
                                            std::shared_ptr<const types::WebRtcSdpMessage> msg) {
  auto [sctx, span] = startSpan(&ctx, "webrtc.handle_sdp", base::Attrs("session.id", msg ? msg->SessionId : ""));
  // The lambda captures locals by reference, which holds because PostAndWait returns only after it
  // has run.
  auto applied = signal_->PostAndWait([&, span = span] {
    onSignal_.AssertHere();
    return applyOffer(span, msg);
  });
  if (!applied.ok()) {
    otel::EndWithError(span, applied.error());
    return applied.error();
  }
  // Waits on the caller's thread and not on signal_, so remote candidates can still be handled
  // while gathering goes on.
  const base::Signal& gathered = peerConnection_->GatheringDone();
  auto timeout = settings_.GatherTimeout();
  if (gathered.WaitFor(timeout)) {
    span->SetAttr("ice.gather.timeout", false);
  } else {
    log_.Warn("ICE gathering timeout, sending SDP with partial candidates", "callId", callId_, "timeout", timeout);
    span->SetAttr("ice.gather.timeout", true);
  }
  // Read after the wait, so the answer includes the candidates gathered by then. After a timeout,
  // later ones still reach the browser through NotifyCandidates.
  std::string local = peerConnection_->CurrentLocalDescription();
  log_.Debug("SDP exchange [WebRTC answer → browser]", "callId", callId_, "sdp", local);
  otel::EndWithOk(span, "sdp handled");
  return local;
}

// Runs on signal_ and keeps a fixed order: remote offer, buffered candidates, answer, local
// answer. A failing step ends the call, and HandleSdp then returns the error without waiting for
// gathering.
base::Result<void> WebRtc::applyOffer(const std::shared_ptr<otel::Span>& span,
                                      const std::shared_ptr<const types::WebRtcSdpMessage>& msg) {
  {
    base::MutexLock lock(mu_);
    if (!initialized_ || msg == nullptr) return base::New("WebRTC handler not initialized");
    // Stored before the offer is applied, so candidates found from here on are published with its
    // session id.
    remoteSdp_ = msg;
  }
  log_.Debug("SDP exchange [browser offer → WebRTC]", "callId", callId_, "sdp", msg->Sdp);
  if (auto r = peerConnection_->SetRemoteOffer(msg->Sdp); !r.ok()) {
    return base::Wrap("failed to set remote description", r.error());
  }
  if (!pendingRemoteCandidates_.empty()) {
    log_.Info("Flushing pending remote candidates", "callId", callId_, "count",
              static_cast<int64_t>(pendingRemoteCandidates_.size()));
    // The buffered candidates belong to the offer's description and can be added only after it is
    // set. The buffer is cleared once all were accepted.
    for (const auto& c : pendingRemoteCandidates_) {
      if (auto r = peerConnection_->AddRemoteCandidate(c); !r.ok()) {
        return base::Wrap("failed to add pending ICE candidate", r.error());
      }
    }
    pendingRemoteCandidates_.clear();
  }
  auto answer = peerConnection_->CreateAnswer();
  if (!answer.ok()) return base::Wrap("failed to create answer", answer.error());
  if (auto r = peerConnection_->SetLocalAnswer(*answer); !r.ok()) {
    return base::Wrap("failed to set local description", r.error());
  }
  // Only warns on failure, since the answer is already in place and this step merely records the
  // codec.
  if (auto r = syncLocalTrackCodec(span, msg->Sdp); !r.ok()) {
    log_.Warn("Failed to sync local track codec", "callId", callId_, "error", r.error());
  }
  return {};
}

// Works in both directions: it applies the browser's candidates and returns the local ones
// gathered since the last successful call. If the browser's are refused, the local ones stay in
// the list for a later call.
base::Result<std::vector<types::IceCandidateInit>> WebRtc::HandleCandidates(
    const base::Context& ctx, const std::vector<std::string>& candidates) {
  auto [sctx, span] = startSpan(&ctx, "webrtc.handle_candidates",
                                base::Attrs("candidates.count", static_cast<int64_t>(candidates.size())));
  auto added = signal_->PostAndWait([&] {
    onSignal_.AssertHere();
    return takeRemoteCandidates(candidates);
  });
  if (!added.ok()) {
    otel::EndWithError(span, added.error());
    return added.error();
  }
  std::vector<types::IceCandidateInit> out;
  {
    base::MutexLock lock(mu_);
    out = std::move(candidates_);
    // A moved-from vector has no guaranteed content, so clear makes sure that no candidate is
    // handed out twice.
    candidates_.clear();
  }
  span->SetAttr("local.candidates.count", static_cast<int64_t>(out.size()));
  otel::EndWithOk(span, "candidates handled");
  return out;
}

base::Result<void> WebRtc::takeRemoteCandidates(const std::vector<std::string>& candidates) {
  bool offered;
  {
    base::MutexLock lock(mu_);
    if (!initialized_) return base::New("WebRTC handler not initialized");
    // Still holds after the lock is released, because applyOffer, which sets remoteSdp_, runs on
    // signal_ as this method does.
    offered = remoteSdp_ != nullptr;
  }
  if (offered) {
    for (const auto& c : candidates) {
      // Stops at the first refused candidate; those before it stay added.
      if (auto r = peerConnection_->AddRemoteCandidate(c); !r.ok()) return r.error();
    }
    return {};
  }
  log_.Info("SDP not yet received, buffering remote candidates", "callId", callId_, "count",
            static_cast<int64_t>(candidates.size()));
  size_t dropped = 0;
  for (const auto& c : candidates) {
    // The limit counts what earlier calls left in the buffer. With room for three more and five
    // arriving, the first three are kept and two are dropped, which the caller doesn't see as an
    // error.
    if (pendingRemoteCandidates_.size() >= kMaxPendingRemoteCandidates) {
      dropped++;
      continue;
    }
    pendingRemoteCandidates_.push_back(c);
  }
  if (dropped > 0) {
    log_.Warn("Too many remote candidates before the offer, dropped", "callId", callId_, "count",
              static_cast<int64_t>(dropped));
  }
  return {};
}

void WebRtc::handleConnectionStateChange(types::WebRtcPeerState state) {
  auto [sctx, span] = startSpan(nullptr, "webrtc.handle_connection_state_change",
                                base::Attrs("webrtc.connection.state", types::ToString(state)));
  // Passes the call id but not the new state. The same call is made for ICE changes, so it says
  // only that something changed.
  if (auto cv = calVox_.lock()) cv->WebRtcStateChanged(sctx, callId_);
  log_.Info("Connection state changed", "callId", callId_, "state", types::ToString(state));
  otel::EndWithOk(span, "state changed");
}

void WebRtc::handleICEConnectionStateChange(types::WebRtcIceState state) {
  auto [sctx, span] = startSpan(nullptr, "webrtc.handle_ice_connection_state_change",
                                base::Attrs("webrtc.ice.connection.state", types::ToString(state)));
  if (auto cv = calVox_.lock()) cv->WebRtcStateChanged(sctx, callId_);
  log_.Info("ICE connection state changed", "callId", callId_, "state", types::ToString(state));
  // The selected pair is logged only on this state, as before it there may be none to report.
  if (state == types::WebRtcIceStateConnected) {
    std::shared_ptr<PeerConnection> pc;
    {
      base::MutexLock lock(mu_);
      // The pointer is copied under the lock, and the statistics are then fetched without holding
      // mu_.
      pc = peerConnection_;
    }
    if (pc) logSelectedCandidatePair(sctx, pc->GetStats());
  }
  otel::EndWithOk(span, "ice state changed");
}

void WebRtc::handleDataChannel(const std::string& label) {
  // The label is chosen by the browser, so it is escaped before it reaches the log.
  log_.Info("New data channel", "callId", callId_, "label", LogSafe(label));
}

void WebRtc::logSelectedCandidatePair(const base::Context&, const internal::StatsReport& report) {
  auto sel = SelectedOf(report);
  // Without a selected pair nothing is logged.
  if (!sel.has_value()) return;
  const auto& [l, r] = *sel;
  log_.Debug("ICE selected candidate pair", "callId", callId_, "local_type",
             std::string(internal::CandidateTypeText(l.Type)), "local_addr", fmt::format("{}:{}", l.Address, l.Port),
             "local_proto", l.Protocol, "remote_type", std::string(internal::CandidateTypeText(r.Type)), "remote_addr",
             fmt::format("{}:{}", r.Address, r.Port), "remote_proto", r.Protocol);
}

bool WebRtc::initialized() {
  base::MutexLock lock(mu_);
  return initialized_ && peerConnection_ != nullptr;
}

std::string WebRtc::GetStateString() {
  if (!initialized()) return "not initialized";
  // The two states are asked for one after the other, so they may not belong to the same moment.
  return fmt::format("connection: {}, ice: {}", types::ToString(peerConnection_->ConnectionState()),
                     types::ToString(peerConnection_->IceConnectionState()));
}

std::string WebRtc::GetWebRtcPath() {
  if (!initialized()) return "WebRTC not initialized";
  return buildPathFromStats(peerConnection_->GetStats());
}

// Closes the connection but keeps the pointer and initialized_ set, so state queries after it
// still ask the connection instead of answering "not initialized".
base::Result<void> WebRtc::Close(const base::Context& ctx) {
  auto [sctx, span] = startSpan(&ctx, "webrtc.close", {});
  if (!peerConnection_) {
    otel::EndWithOk(span, "no peer connection to close");
    return {};
  }
  // Behind an offer or candidates being applied, as they came.
  auto closed = signal_->PostAndWait([this] { return peerConnection_->Close(); });
  if (!closed.ok()) {
    otel::EndWithError(span, closed.error());
    return closed.error();
  }
  otel::EndWithOk(span, "webrtc closed");
  return {};
}

types::Codec WebRtc::GetCodec() {
  {
    base::MutexLock lock(mu_);
    // The negotiated codec wins once an offer has been handled. Before that the answer comes from
    // the remote track, and is empty if there is none.
    if (!negotiatedCodec_.empty()) return negotiatedCodec_;
  }
  return rtpStream_->GetCodec();
}

types::NegotiatedCodecParams WebRtc::GetNegotiatedCodecParams() {
  // Returns a copy made under the lock. Until an offer has been handled it holds the default
  // values.
  base::MutexLock lock(mu_);
  return negotiatedCodecParams_;
}

// Makes no check for a missing connection, unlike GetStateString; New stores the pointer before it
// hands out the session.
types::WebRtcPeerState WebRtc::GetConnectionState() { return peerConnection_->ConnectionState(); }
types::WebRtcIceState WebRtc::GetIceConnectionState() { return peerConnection_->IceConnectionState(); }
std::shared_ptr<types::RtcpStream> WebRtc::GetRtcpStream() { return rtcpStream_; }
std::shared_ptr<types::RtpStream> WebRtc::GetRtpStream() { return rtpStream_; }

}  // namespace calvox::webrtc
