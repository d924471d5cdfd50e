#include <agent.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/webrtc/peer_connection_internal.hpp"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/random.hpp"

namespace calvox::webrtc::internal {
namespace {

// Payload type of PCMA: the one audio codec of the answer.
constexpr uint8_t kPcmaPt = 8;

void RecvCb(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
  // libnice hands datagrams over from inside its socket's source. GLib takes a
  // source that may not recurse out of the poll set while it runs and puts it
  // back after, and each of those writes the loop's wake-up eventfd, which costs
  // an extra poll and read too: three syscalls per datagram. Neither libnice's
  // callback nor ours runs the loop, so the source may as well recurse.
  //
  // Once a pair is selected, its remote's RTP and RTCP no longer come this
  // way (see OnSelectedPair), only another validated pair's: libnice reads
  // each socket until it would block, two reads per datagram, and only it
  // may read STUN (checks, consent), which it learns of by reading the
  // socket itself.
  if (GSource* s = g_main_current_source(); s != nullptr && !g_source_get_can_recurse(s)) {
    g_source_set_can_recurse(s, TRUE);
  }
  static_cast<PeerConnection*>(self)->OnReceive(reinterpret_cast<const uint8_t*>(buf), len);
}
void NewCandidateCb(NiceAgent*, NiceCandidate* c, gpointer self) {
  static_cast<PeerConnection*>(self)->OnNewCandidate(c);
}
void GatheringDoneCb(NiceAgent*, guint, gpointer self) { static_cast<PeerConnection*>(self)->OnGatheringDone(); }
void ComponentStateCb(NiceAgent*, guint, guint, guint state, gpointer self) {
  static_cast<PeerConnection*>(self)->OnComponentState(state);
}
void SelectedPairCb(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer self) {
  static_cast<PeerConnection*>(self)->OnSelectedPair(l, r);
}
gboolean DtlsTimerCb(gpointer self) {
  static_cast<PeerConnection*>(self)->OnDtlsTimer();
  return G_SOURCE_REMOVE;
}
gboolean ConnectTimerCb(gpointer self) {
  static_cast<PeerConnection*>(self)->OnConnectTimeout();
  return G_SOURCE_REMOVE;
}
gboolean LivenessTimerCb(gpointer self) {
  static_cast<PeerConnection*>(self)->OnLivenessTick();
  return G_SOURCE_CONTINUE;
}

// A timer source on ctx calling fn with self.
GSource* AttachTimer(GMainContext* ctx, std::chrono::milliseconds after, GSourceFunc fn, void* self) {
  auto ms = after.count();
  GSource* t = g_timeout_source_new(static_cast<guint>(ms < 1 ? 1 : ms));
  g_source_set_callback(t, fn, self, nullptr);
  g_source_attach(t, ctx);
  return t;
}

void DropTimer(GSource** t) {
  if (*t == nullptr) return;
  g_source_destroy(*t);
  g_source_unref(*t);
  *t = nullptr;
}

CandidateType TypeOf(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return CandidateType::Host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return CandidateType::Srflx;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return CandidateType::Prflx;
    case NICE_CANDIDATE_TYPE_RELAYED:
      return CandidateType::Relay;
    default:
      return CandidateType::Unknown;
  }
}

NiceCandidateType NiceTypeOf(CandidateType t) {
  switch (t) {
    case CandidateType::Srflx:
      return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    case CandidateType::Prflx:
      return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    case CandidateType::Relay:
      return NICE_CANDIDATE_TYPE_RELAYED;
    default:
      return NICE_CANDIDATE_TYPE_HOST;
  }
}

std::string AddressText(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  return buf;
}

Candidate FromNice(const NiceCandidate* c) {
  Candidate out;
  out.Foundation = c->foundation;
  out.Component = c->component_id;
  out.Transport = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  out.Priority = c->priority;
  out.Address = AddressText(c->addr);
  out.Port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
  out.Type = TypeOf(c->type);
  if (out.Type != CandidateType::Host) {
    out.RelatedAddress = AddressText(c->base_addr);
    out.RelatedPort = static_cast<uint16_t>(nice_address_get_port(&c->base_addr));
  }
  return out;
}

base::Result<void> niceSend(NiceAgent* agent, unsigned stream, const uint8_t* packet, size_t len) {
  if (nice_agent_send(agent, stream, 1, static_cast<guint>(len), reinterpret_cast<const gchar*>(packet)) < 0) {
    return base::New("ICE send failed");
  }
  return {};
}

CandidateStats StatsOf(const NiceCandidate* c, const char* side) {
  Candidate k = FromNice(c);
  return CandidateStats{fmt::format("{}-{}-{}", side, k.Foundation, k.Port), k.Address, k.Port, k.Transport, k.Type};
}

}  // namespace

PeerConnection::PeerConnection(PeerConfig cfg, PeerObserver observer)
    : cfg_(std::move(cfg)),
      loop_(cfg_.Loop != nullptr ? *cfg_.Loop : media::Loop::Get()),
      observer_(std::move(observer)),
      ssrc_(static_cast<uint32_t>(base::Int63n(0xFFFFFFFEll) + 1)),
      cname_(fmt::format("calvox{:08x}", static_cast<uint32_t>(base::Int63n(0xFFFFFFFFll)))),
      sessionId_(static_cast<uint64_t>(base::Int63n(0x7FFFFFFFFFFFFFFFll))) {}

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::New(PeerConfig cfg, PeerObserver observer) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(cfg), std::move(observer)));
  base::Result<void> r;
  pc->loop_.Run([&] {
    pc->onLoop_.AssertHere();
    r = pc->Init();
  });
  if (!r.ok()) return r.error();
  return pc;
}

base::Result<void> PeerConnection::Init() {
  agent_ = nice_agent_new_full(
      loop_.Context(), NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (agent_ == nullptr) return base::New("ice agent could not be created");
  g_object_set(G_OBJECT(agent_), "controlling-mode", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, nullptr);
  if (!cfg_.StunHost.empty()) {
    g_object_set(G_OBJECT(agent_), "stun-server", cfg_.StunHost.c_str(), "stun-server-port",
                 static_cast<guint>(cfg_.StunPort), nullptr);
  }
  for (const auto& a : cfg_.LocalAddresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent_, &addr);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return base::New("ice stream could not be created");
  nice_agent_set_stream_name(agent_, stream_, "audio");
  if (cfg_.MinPort != 0 || cfg_.MaxPort != 0) nice_agent_set_port_range(agent_, stream_, 1, cfg_.MinPort, cfg_.MaxPort);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  localUfrag_ = ufrag ? ufrag : "";
  localPwd_ = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  g_signal_connect(G_OBJECT(agent_), "new-candidate-full", G_CALLBACK(NewCandidateCb), this);
  g_signal_connect(G_OBJECT(agent_), "candidate-gathering-done", G_CALLBACK(GatheringDoneCb), this);
  g_signal_connect(G_OBJECT(agent_), "component-state-changed", G_CALLBACK(ComponentStateCb), this);
  g_signal_connect(G_OBJECT(agent_), "new-selected-pair-full", G_CALLBACK(SelectedPairCb), this);
  nice_agent_attach_recv(agent_, stream_, 1, loop_.Context(), RecvCb, this);
  return {};
}

PeerConnection::~PeerConnection() {
  (void)Close();
  delete handler_.exchange(nullptr);  // none left after a close; for a connection whose Init failed
}

void PeerConnection::PostEvent(std::function<void(PeerObserver&)> fn) {
  // The lane keeps the connection alive until the event has run; a
  // connection being destroyed reports nothing more.
  auto self = weak_from_this().lock();
  if (self == nullptr) return;
  eventLane_->Post([self, fn = std::move(fn)] { fn(self->observer_); });
}

base::Result<void> PeerConnection::SetRemoteOffer(const std::string& sdp) {
  base::Result<void> r;
  loop_.Run([&] {
    onLoop_.AssertHere();
    if (agent_ == nullptr) {
      r = base::New("peer connection is closed");
      return;
    }
    if (offer_.has_value()) {
      r = base::New("remote description already set");
      return;
    }
    auto o = ReadOffer(sdp);
    if (!o.ok()) {
      r = o.error();
      return;
    }
    if (o->Fingerprints.empty()) {
      offer_ = std::move(*o);  // nothing to connect: every section is rejected
      return;
    }
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    NiceAgent* agent = agent_;
    unsigned stream = stream_;
    auto dtls = DtlsEndpoint::New(WeAreDtlsClient(*o), o->Fingerprints, [agent, stream](const uint8_t* d, size_t n) {
      nice_agent_send(agent, stream, 1, static_cast<guint>(n), reinterpret_cast<const gchar*>(d));
    });
    if (!dtls.ok()) {
      r = dtls.error();
      return;
    }
    dtls_ = std::move(*dtls);
    if (!nice_agent_set_remote_credentials(agent_, stream_, o->IceUfrag.c_str(), o->IcePwd.c_str())) {
      r = base::New("remote ICE credentials refused");
      return;
    }
    telephoneEventPt_.store(o->TelephoneEventPt);
    std::vector<std::string> cands = o->Candidates;
    offer_ = std::move(*o);
    for (const auto& c : cands) (void)AddRemoteCandidate(c);  // the offer's own; a bad one is skipped
  });
  return r;
}

base::Result<void> PeerConnection::AddRemoteCandidate(const std::string& text) {
  base::Result<void> r;
  loop_.Run([&] {
    onLoop_.AssertHere();
    if (agent_ == nullptr) {
      r = base::New("peer connection is closed");
      return;
    }
    if (!offer_.has_value()) {
      r = base::New("remote description not set");
      return;
    }
    if (text.empty()) {
      if (!remoteGatheringDone_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
      remoteGatheringDone_ = true;
      return;
    }
    auto c = ParseCandidate(text);
    if (!c.ok()) {
      r = c.error();
      return;
    }
    if (c->Transport != "udp" || c->Component != 1 || IsMdnsAddress(c->Address)) return;
    NiceCandidate* nc = nice_candidate_new(NiceTypeOf(c->Type));
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->stream_id = stream_;
    nc->component_id = 1;
    nc->priority = c->Priority;
    g_strlcpy(nc->foundation, c->Foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&nc->addr, c->Address.c_str())) {
      nice_candidate_free(nc);
      r = base::New("malformed ICE candidate: address is not an IP address");
      return;
    }
    nice_address_set_port(&nc->addr, c->Port);
    if (!c->RelatedAddress.empty() && nice_address_set_from_string(&nc->base_addr, c->RelatedAddress.c_str())) {
      nice_address_set_port(&nc->base_addr, c->RelatedPort);
    }
    GSList* list = g_slist_append(nullptr, nc);
    int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added < 0) r = base::New("ICE candidate refused by the agent");
  });
  return r;
}

base::Result<std::string> PeerConnection::CreateAnswer() {
  base::Result<std::string> r = base::New("remote description not set");
  loop_.Run([&] {
    onLoop_.AssertHere();
    if (agent_ == nullptr) {
      r = base::New("peer connection is closed");
      return;
    }
    if (!offer_.has_value()) return;
    AnswerParams p = AnswerParamsOnLoop();
    r = WriteAnswer(*offer_, p);
  });
  return r;
}

base::Result<void> PeerConnection::SetLocalAnswer(const std::string& sdp) {
  base::Result<void> r;
  bool gather = false;
  loop_.Run([&] {
    onLoop_.AssertHere();
    if (agent_ == nullptr) {
      r = base::New("peer connection is closed");
      return;
    }
    if (!offer_.has_value()) {
      r = base::New("remote description not set");
      return;
    }
    {
      base::MutexLock lock(mu_);
      if (localSet_) {
        r = base::New("local description already set");
        return;
      }
      localSet_ = true;
    }
    (void)sdp;  // the answer is ours: CurrentLocalDescription writes it again with the candidates
    bool anything = offer_->AudioIndex >= 0 || offer_->DataIndex >= 0;
    bool noAddress = cfg_.RestrictAddresses && cfg_.LocalAddresses.empty();
    if (!anything || noAddress || dtls_ == nullptr) {
      gather = false;
      return;
    }
    if (!nice_agent_gather_candidates(agent_, stream_)) {
      r = base::New("ICE gathering failed to start (no free port in the range?)");
      return;
    }
    // libnice opens the candidates' sockets while it gathers, and only then:
    // the loop is told of the new descriptors before it polls again.
    if (GPtrArray* socks = nice_agent_get_sockets(agent_, stream_, 1); socks != nullptr) {
      for (guint i = 0; i < socks->len; ++i) loop_.Renew(g_socket_get_fd(G_SOCKET(socks->pdata[i])));
      g_ptr_array_unref(socks);
    }
    gather = true;
    // Trickle ICE ends in failure only once the peer has signalled the end
    // of its candidates, which browsers rarely relay: a connection that
    // never connects fails by this bound instead.
    connectTimer_ = AttachTimer(loop_.Context(), cfg_.ConnectTimeout, ConnectTimerCb, this);
  });
  if (r.ok() && !gather) OnGatheringDone();
  return r;
}

AnswerParams PeerConnection::AnswerParamsOnLoop() const {
  AnswerParams p;
  p.SessionId = sessionId_;
  p.IceUfrag = localUfrag_;
  p.IcePwd = localPwd_;
  p.Fingerprint = LocalFingerprint();
  p.TrackId = cfg_.TrackId;
  p.StreamId = cfg_.StreamId;
  p.Ssrc = ssrc_;
  p.Cname = cname_;
  return p;
}

std::string PeerConnection::CurrentLocalDescription() {
  std::string out;
  loop_.Run([&] {
    onLoop_.AssertHere();
    if (!offer_.has_value()) return;
    AnswerParams p = AnswerParamsOnLoop();
    {
      base::MutexLock lock(mu_);
      p.Candidates = localCandidates_;
    }
    p.EndOfCandidates = gatheringDone_.IsSet();
    auto a = WriteAnswer(*offer_, p);
    if (a.ok()) out = std::move(*a);
  });
  return out;
}

void PeerConnection::OnNewCandidate(NiceCandidate* c) {
  if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || c->component_id != 1) return;
  Candidate k = FromNice(c);
  std::string text = FormatCandidate(k);
  {
    base::MutexLock lock(mu_);
    localCandidates_.push_back(text);
  }
  types::IceCandidateInit init{text, std::string(), uint16_t{0}, std::nullopt};
  uint16_t port = k.Port;
  auto self = weak_from_this().lock();
  if (self == nullptr) return;
  candidateLane_->Post([self, init = std::move(init), port] {
    if (self->observer_.OnLocalCandidate) self->observer_.OnLocalCandidate(init, port);
  });
}

void PeerConnection::OnGatheringDone() {
  if (gatheringDone_.IsSet()) return;
  gatheringDone_.Set();
  auto self = weak_from_this().lock();
  if (self == nullptr) return;
  candidateLane_->Post([self] {
    if (self->observer_.OnLocalCandidate) self->observer_.OnLocalCandidate(std::nullopt, 0);
  });
}

void PeerConnection::OnComponentState(unsigned state) {
  onLoop_.AssertHere();
  types::WebRtcIceState next = iceState_.load();
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      if (next == types::WebRtcIceStateNew) next = types::WebRtcIceStateChecking;
      break;
    case NICE_COMPONENT_STATE_READY:
      // With a nominated pair, the checks of the other pairs are over: in
      // trickle mode libnice otherwise keeps its 20 ms check timer running
      // until the browser signals the end of its candidates, which browsers
      // rarely relay.
      if (agent_ != nullptr && !remoteGatheringDone_) {
        remoteGatheringDone_ = true;
        nice_agent_peer_candidate_gathering_done(agent_, stream_);
      }
      [[fallthrough]];
    case NICE_COMPONENT_STATE_CONNECTED:
      // A working nominated pair is "connected"; "completed" is never reported.
      if (!iceFailed_) next = types::WebRtcIceStateConnected;
      break;
    case NICE_COMPONENT_STATE_FAILED:
      next = types::WebRtcIceStateFailed;
      iceFailed_ = true;
      // libnice sends nothing more once consent is lost; neither does the
      // reader, which sends on its behalf.
      readAhead_.reset();
      break;
    default:
      break;
  }
  if (next == types::WebRtcIceStateConnected && iceState_.load() == types::WebRtcIceStateDisconnected) {
    return;  // the liveness tick decides when a disconnected pair is back
  }
  SetIceStateOnLoop(next);
}

void PeerConnection::SetIceStateOnLoop(types::WebRtcIceState next) {
  if (next == iceState_.load()) return;
  iceState_.store(next);
  PostEvent([next](PeerObserver& o) {
    if (o.OnIceState) o.OnIceState(next);
  });
  if (next == types::WebRtcIceStateConnected) {
    DropTimer(&connectTimer_);
    if (!iceConnected_) {
      iceConnected_ = true;
      livenessTimer_ = AttachTimer(loop_.Context(), LivenessTickInterval(), LivenessTimerCb, this);
    }
    if (dtls_ != nullptr && !dtlsStarted_) {
      dtlsStarted_ = true;
      dtls_->Start();
      ArmDtlsTimerOnLoop();
    }
  } else if (next == types::WebRtcIceStateFailed) {
    DropTimer(&connectTimer_);
    DropTimer(&livenessTimer_);
  }
  UpdatePeerStateOnLoop();
}

std::chrono::milliseconds PeerConnection::LivenessTickInterval() const {
  return std::clamp(cfg_.DisconnectedAfter / 4, std::chrono::milliseconds(250), std::chrono::milliseconds(1000));
}

void PeerConnection::OnConnectTimeout() {
  onLoop_.AssertHere();
  if (connectTimer_ != nullptr) {
    g_source_unref(connectTimer_);  // the source removes itself after this callback
    connectTimer_ = nullptr;
  }
  types::WebRtcIceState cur = iceState_.load();
  if (cur != types::WebRtcIceStateNew && cur != types::WebRtcIceStateChecking) return;
  iceFailed_ = true;
  SetIceStateOnLoop(types::WebRtcIceStateFailed);
}

// While ICE is connected: when nothing at all (media, DTLS, nor the STUN
// consent and connectivity checks that libnice answers itself) has been read
// from the selected pair's socket for DisconnectedAfter, the connection is
// "disconnected" until traffic returns; libnice's consent freshness turns a
// lasting loss into "failed".
void PeerConnection::OnLivenessTick() {
  onLoop_.AssertHere();
  if (agent_ == nullptr || iceFailed_) return;
  // The last datagram read from either socket of the pair: the one that
  // reads its RTP ahead of libnice answers alone while media flows; libnice's
  // own (STUN, DTLS, and everything while nothing reads ahead) otherwise.
  const gint64 limit = std::chrono::duration_cast<std::chrono::microseconds>(cfg_.DisconnectedAfter).count();
  const auto stampOf = [](int fd, gint64* at) {
    timeval tv{};
    if (ioctl(fd, SIOCGSTAMP, &tv) != 0) return false;
    *at = std::max(*at, static_cast<gint64>(tv.tv_sec) * 1000000 + tv.tv_usec);
    return true;
  };
  gint64 now = g_get_real_time();
  gint64 last = 0;
  bool known = readAhead_ != nullptr && stampOf(readAhead_->Fd(), &last);
  if (!known || last > now || now - last > limit) {
    GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, 1);
    if (sock == nullptr) return;
    known = stampOf(g_socket_get_fd(sock), &last) || known;
    g_object_unref(sock);
  }
  if (!known || last > now) {
    // Nothing read since the first tick armed the stamps (or a clock step):
    // count from now.
    if (silentSince_ == 0) silentSince_ = now;
    last = silentSince_;
  } else {
    silentSince_ = 0;
  }
  bool silent = now - last > limit;
  types::WebRtcIceState cur = iceState_.load();
  if (silent && cur == types::WebRtcIceStateConnected) {
    SetIceStateOnLoop(types::WebRtcIceStateDisconnected);
  } else if (!silent && cur == types::WebRtcIceStateDisconnected) {
    SetIceStateOnLoop(types::WebRtcIceStateConnected);
  }
}

void PeerConnection::UpdatePeerStateOnLoop() {
  types::WebRtcPeerState cur = peerState_.load();
  if (cur == types::WebRtcPeerStateClosed) return;
  DtlsEndpoint::State d = dtls_ ? dtls_->GetState() : DtlsEndpoint::State::New;
  types::WebRtcIceState ice = iceState_.load();
  types::WebRtcPeerState next;
  if (ice == types::WebRtcIceStateFailed || d == DtlsEndpoint::State::Failed) {
    next = types::WebRtcPeerStateFailed;
  } else if (ice == types::WebRtcIceStateDisconnected) {
    next = types::WebRtcPeerStateDisconnected;
  } else if (ice == types::WebRtcIceStateConnected &&
             (d == DtlsEndpoint::State::Connected || d == DtlsEndpoint::State::Closed)) {
    // A peer's close_notify leaves the connection as it was (as browsers
    // count it): a page that goes away is noticed when consent fails.
    next = types::WebRtcPeerStateConnected;
  } else if (ice == types::WebRtcIceStateChecking || ice == types::WebRtcIceStateConnected ||
             d == DtlsEndpoint::State::Connecting) {
    next = cur == types::WebRtcPeerStateNew ? types::WebRtcPeerStateConnecting : cur;
  } else {
    next = cur;
  }
  if (cur == types::WebRtcPeerStateFailed) return;  // failed is final until close
  if (next == cur) return;
  peerState_.store(next);
  PostEvent([next](PeerObserver& o) {
    if (o.OnConnectionState) o.OnConnectionState(next);
  });
}

void PeerConnection::OnSelectedPair(NiceCandidate* local, NiceCandidate* remote) {
  onLoop_.AssertHere();
  auto pair = std::make_pair(StatsOf(local, "local"), StatsOf(remote, "remote"));
  {
    base::MutexLock lock(mu_);
    selected_ = std::move(pair);
  }
  // The pair's RTP and RTCP are read ahead of libnice (read_ahead_internal.hpp)
  // from the new pair's socket; a relayed pair's come inside TURN's framing
  // and stay libnice's, as does everything where the kernel cannot steer.
  readAhead_.reset();
  GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, 1);
  if (sock == nullptr) return;
  sockaddr_storage to{};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
  const socklen_t toLen = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  auto r = RtpReadAhead::Start(loop_, g_socket_get_fd(sock), reinterpret_cast<const sockaddr*>(&to), toLen,
                               [this](uint8_t* d, size_t n, size_t cap) {
                                 // Stopped on the loop before this connection goes.
                                 OnReceiveInPlace(d, n, cap);
                               });
  g_object_unref(sock);
  if (r.ok()) readAhead_ = std::move(*r);
}

bool PeerConnection::ReadsAhead() {
  bool on = false;
  loop_.Run([&] {
    onLoop_.AssertHere();
    on = readAhead_ != nullptr;
  });
  return on;
}

void PeerConnection::ArmDtlsTimerOnLoop() {
  if (dtlsTimer_ != nullptr) {
    g_source_destroy(dtlsTimer_);
    g_source_unref(dtlsTimer_);
    dtlsTimer_ = nullptr;
  }
  if (dtls_ == nullptr) return;
  auto t = dtls_->Timeout();
  if (!t.has_value()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t).count();
  dtlsTimer_ = g_timeout_source_new(static_cast<guint>(ms < 1 ? 1 : ms));
  g_source_set_callback(dtlsTimer_, DtlsTimerCb, this, nullptr);
  g_source_attach(dtlsTimer_, loop_.Context());
}

void PeerConnection::OnDtlsTimer() {
  onLoop_.AssertHere();
  if (dtlsTimer_ != nullptr) {
    g_source_unref(dtlsTimer_);  // the source removes itself after this callback
    dtlsTimer_ = nullptr;
  }
  if (dtls_ == nullptr) return;
  HandleDtlsStateOnLoop(dtls_->HandleTimeout());
  ArmDtlsTimerOnLoop();
}

void PeerConnection::HandleDtlsStateOnLoop(DtlsEndpoint::State st) {
  if (st == DtlsEndpoint::State::Connected) {
    if (srtpOut_ == nullptr) {
      auto k = dtls_->Keys();
      auto out = SrtpSession::New(k->Profile, SrtpSession::Direction::Outbound, k->LocalKey, k->LocalSalt);
      auto in = SrtpSession::New(k->Profile, SrtpSession::Direction::Inbound, k->RemoteKey, k->RemoteSalt);
      if (out.ok() && in.ok()) {
        srtpOut_ = std::move(*out);
        srtpIn_ = std::move(*in);
      }
    }
    if (sctp_ == nullptr && offer_.has_value() && offer_->DataIndex >= 0) {
      DtlsEndpoint* dtls = dtls_.get();
      SctpAssociation::Sink sink;
      sink.OnChannel = [this](const std::string& label) {
        PostEvent([label](PeerObserver& o) {
          if (o.OnDataChannel) o.OnDataChannel(label);
        });
      };
      sink.OnOpen = [this](const std::string& label) {
        PostEvent([label](PeerObserver& o) {
          if (o.OnDataChannelOpen) o.OnDataChannelOpen(label);
        });
      };
      sink.OnMessage = [this](const std::string& label, const std::string& message) {
        PostEvent([label, message](PeerObserver& o) {
          if (o.OnDataChannelMessage) o.OnDataChannelMessage(label, message);
        });
      };
      auto a = SctpAssociation::New([dtls](const uint8_t* d, size_t n) { (void)dtls->Write(d, n); }, 5000,
                                    offer_->SctpPort, std::move(sink));
      if (a.ok()) sctp_ = std::move(*a);
    }
  }
  UpdatePeerStateOnLoop();
}

void PeerConnection::OnReceive(const uint8_t* data, size_t len) {
  onLoop_.AssertHere();
  switch (ClassifyPacket(data, len)) {
    case PacketKind::Dtls: {
      if (dtls_ == nullptr) return;
      if (!dtlsStarted_) dtlsStarted_ = true;  // the browser as DTLS client may be first
      std::vector<std::vector<uint8_t>> app;
      auto st = dtls_->Receive(data, len, &app);
      HandleDtlsStateOnLoop(st);
      ArmDtlsTimerOnLoop();
      if (sctp_ != nullptr) {
        for (const auto& a : app) sctp_->Input(a.data(), a.size());
      }
      return;
    }
    case PacketKind::Rtp: {
      // libnice's buffer is not ours to change: unprotected in a copy.
      if (srtpIn_ == nullptr) return;
      rxBuf_.resize(std::max(rxBuf_.size(), len));
      std::memcpy(rxBuf_.data(), data, len);
      receiveRtpOnLoop(rxBuf_.data(), len, rxBuf_.size());
      return;
    }
    default:
      return;  // SRTCP, stray STUN and anything else: dropped
  }
}

void PeerConnection::OnReceiveInPlace(uint8_t* data, size_t len, size_t cap) {
  onLoop_.AssertHere();
  if (ClassifyPacket(data, len) != PacketKind::Rtp) {
    OnReceive(data, len);
    return;
  }
  receiveRtpOnLoop(data, len, cap);
}

void PeerConnection::receiveRtpOnLoop(uint8_t* data, size_t len, size_t cap) {
  if (srtpIn_ == nullptr) return;
  if (auto plain = srtpIn_->UnprotectRtp(data, len); !plain.ok()) {
    // Counted, and said now and then: each is a packet anyone could send.
    static base::LogLimit refusedLines;
    srtpFailures_.fetch_add(1, std::memory_order_relaxed);
    refusedLines.Warn(cfg_.Log, "SRTP packet refused", "error", plain.error());
    return;
  }
  uint8_t pt = data[1] & 0x7f;
  int te = telephoneEventPt_.load();
  if (pt != kPcmaPt && pt != te) return;
  if (!remoteTrackSeen_ && pt == kPcmaPt) {
    remoteTrackSeen_ = true;
    PostEvent([](PeerObserver& o) {
      if (o.OnRemoteTrack) o.OnRemoteTrack(RemoteTrackInfo{"audio", "audio/PCMA", 8000});
    });
  }
  if (toHandler(data, len, cap)) return;
  {
    base::MutexLock lock(qmu_);
    if (queueClosed_) return;
    if (queue_.size() >= kReceiveQueueLimit) queue_.pop_front();
    queue_.emplace_back(data, data + len);
  }
  qcv_.notify_one();
}

base::Result<void> PeerConnection::SendRtp(uint8_t* packet, size_t len, size_t cap) {
  return sendProtected(packet, len, cap, false);
}

base::Result<void> PeerConnection::SendRtcp(uint8_t* packet, size_t len, size_t cap) {
  return sendProtected(packet, len, cap, true);
}

base::Result<void> PeerConnection::SendRtp(std::vector<uint8_t>& packet) {
  const size_t len = packet.size();
  packet.resize(len + SrtpSession::kMaxRtpTrailer);
  return sendProtected(packet.data(), len, packet.size(), false);
}

base::Result<void> PeerConnection::SendRtcp(std::vector<uint8_t>& packet) {
  const size_t len = packet.size();
  packet.resize(len + SrtpSession::kMaxRtcpTrailer);
  return sendProtected(packet.data(), len, packet.size(), true);
}

// Protects the packet in place with the outbound SRTP session and sends it on
// the selected pair, on the loop: the session and the agent are the loop's.
base::Result<void> PeerConnection::sendProtected(uint8_t* packet, size_t len, size_t cap, bool rtcp) {
  if (onLoop_.Here()) {
    onLoop_.AssertHere();
    return sendProtectedOnLoop(packet, len, cap, rtcp);
  }
  base::Result<void> r;
  loop_.Run([&] {
    onLoop_.AssertHere();
    r = sendProtectedOnLoop(packet, len, cap, rtcp);
  });
  return r;
}

base::Result<void> PeerConnection::sendProtectedOnLoop(uint8_t* packet, size_t len, size_t cap, bool rtcp) {
  if (closedOnLoop_) return base::New("peer connection is closed");
  if (srtpOut_ == nullptr || agent_ == nullptr) return base::New("DTLS not connected");
  auto r = rtcp ? srtpOut_->ProtectRtcp(packet, len, cap) : srtpOut_->ProtectRtp(packet, len, cap);
  if (!r.ok()) return r.error();
  // A pair read ahead is written by its reader too.
  if (readAhead_ != nullptr) {
    if (!readAhead_->Send(packet, len)) return base::New("ICE send failed");
    return {};
  }
  return niceSend(agent_, stream_, packet, len);
}

bool PeerConnection::SetRtpHandler(RtpHandler handler) {
  std::unique_ptr<RtpHandler> next = handler ? std::make_unique<RtpHandler>(std::move(handler)) : nullptr;
  std::unique_ptr<RtpHandler> replaced;
  {
    base::MutexLock lock(hmu_);
    if (handlerClosed_ && next != nullptr) return false;
    replaced.reset(handler_.exchange(next.release(), std::memory_order_seq_cst));
  }
  waitOutHandler();
  return true;  // the handler replaced goes outside the lock
}

bool PeerConnection::toHandler(uint8_t* data, size_t len, size_t cap) {
  // The mark before the load, both sequentially consistent: a setter that
  // swapped after this load sees the mark and waits for the call to end.
  inHandler_.store(true, std::memory_order_seq_cst);
  RtpHandler* h = handler_.load(std::memory_order_seq_cst);
  if (h != nullptr) (*h)(data, len, cap);
  inHandler_.store(false, std::memory_order_release);
  return h != nullptr;
}

void PeerConnection::waitOutHandler() {
  if (onLoop_.Here()) return;  // not from inside a handler: no call runs
  // A call forwards one packet and waits for nothing: a short spin.
  while (inHandler_.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

base::Result<std::optional<std::vector<uint8_t>>> PeerConnection::ReadRtp(base::TimePoint deadline) {
  base::UniqueLock lock(qmu_);
  lock.WaitUntil(qcv_, deadline, [&]() REQUIRES(qmu_) { return queueClosed_ || !queue_.empty(); });
  if (!queue_.empty()) {
    std::vector<uint8_t> p = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<std::vector<uint8_t>>(std::move(p));
  }
  if (queueClosed_) return base::New("remote track ended");
  return std::optional<std::vector<uint8_t>>();
}

int PeerConnection::TelephoneEventPayloadType() { return telephoneEventPt_.load(); }

std::optional<std::pair<CandidateStats, CandidateStats>> PeerConnection::SelectedPair() {
  base::MutexLock lock(mu_);
  if (iceState_.load() != types::WebRtcIceStateConnected) return std::nullopt;
  return selected_;
}

StatsReport PeerConnection::GetStats() {
  StatsReport r;
  auto pair = SelectedPair();
  if (!pair.has_value()) return r;
  r.Pairs.push_back(CandidatePairStats{"succeeded", true, pair->first.Id, pair->second.Id});
  r.Candidates.push_back(pair->first);
  r.Candidates.push_back(pair->second);
  return r;
}

base::Result<void> PeerConnection::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return {};
  }
  loop_.Run([this] {
    onLoop_.AssertHere();
    CloseOnLoop();
  });
  return {};
}

void PeerConnection::CloseOnLoop() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  closedOnLoop_ = true;
  DropTimer(&dtlsTimer_);
  DropTimer(&connectTimer_);
  DropTimer(&livenessTimer_);
  readAhead_.reset();  // before libnice's socket goes: alone, it would take all
  sctp_.reset();
  if (dtls_ != nullptr) dtls_->Close();
  // Every send runs on the loop: none is in flight here.
  if (agent_ != nullptr) {
    g_signal_handlers_disconnect_by_data(G_OBJECT(agent_), this);
    nice_agent_attach_recv(agent_, stream_, 1, loop_.Context(), nullptr, nullptr);
    nice_agent_remove_stream(agent_, stream_);
    nice_agent_close_async(agent_, nullptr, nullptr);
    g_object_unref(agent_);
    agent_ = nullptr;
    srtpIn_.reset();
    srtpOut_.reset();
  }
  // On the loop: no call into it runs.
  std::unique_ptr<RtpHandler> dropped;
  {
    base::MutexLock lock(hmu_);
    handlerClosed_ = true;
    dropped.reset(handler_.exchange(nullptr, std::memory_order_seq_cst));
  }
  {
    base::MutexLock lock(qmu_);
    queueClosed_ = true;
  }
  qcv_.notify_all();
  if (!gatheringDone_.IsSet()) gatheringDone_.Set();
  if (iceState_.exchange(types::WebRtcIceStateClosed) != types::WebRtcIceStateClosed) {
    PostEvent([](PeerObserver& o) {
      if (o.OnIceState) o.OnIceState(types::WebRtcIceStateClosed);
    });
  }
  if (peerState_.exchange(types::WebRtcPeerStateClosed) != types::WebRtcPeerStateClosed) {
    PostEvent([](PeerObserver& o) {
      if (o.OnConnectionState) o.OnConnectionState(types::WebRtcPeerStateClosed);
    });
  }
}

}  // namespace calvox::webrtc::internal
