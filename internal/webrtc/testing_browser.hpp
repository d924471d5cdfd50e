/*
 * Plays the browser's end of a call against the stack under test, over real ICE, DTLS and SRTP. A
 * test passes on Offer and Candidates, hands the reply to Answer, and then sends and waits for
 * packets. ICE connecting lets the DTLS handshake run, and the finished handshake yields the keys
 * for one SRTP session each way. The agent's callbacks run on the media loop while the test waits
 * on its own thread; what both touch is kept under one mutex, and setup work is passed to the
 * loop.
 */
#pragma once
// Test helper: a stand-in browser on loopback made of the stack's own pieces
// (a controlling libnice agent on the I/O thread, a DTLS endpoint, SRTP).
// Include only from tests.
#include <agent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/media/loop.hpp"
#include "internal/utils/sdp.hpp"
#include "internal/webrtc/candidate_internal.hpp"
#include "internal/webrtc/dtls_internal.hpp"
#include "internal/webrtc/srtp_internal.hpp"

namespace calvox::webrtc::internal::testing {

using namespace std::chrono_literals;

// A stand-in browser: offers audio as DTLS actpass, answers the handshake as
// DTLS server, sends and counts SRTP.
class FakeBrowser {
 public:
  // Gathers host candidates on each of addresses (loopback ones). With more
  // than one, it checks every pair before it nominates one, as browsers do
  // (regular nomination), so that each pair has passed its checks.
  explicit FakeBrowser(const std::vector<std::string>& addresses = {"127.0.0.1"}) {
    // The lambda captures by reference and later code uses what it sets, so this depends on Run
    // returning only once the lambda has finished.
    media::Loop::Get().Run([&] {
      unsigned options = NICE_AGENT_OPTION_ICE_TRICKLE;
      if (addresses.size() > 1) options |= NICE_AGENT_OPTION_REGULAR_NOMINATION;
      agent_ = nice_agent_new_full(media::Loop::Get().Context(), NICE_COMPATIBILITY_RFC5245,
                                   static_cast<NiceAgentOption>(options));
      g_object_set(G_OBJECT(agent_), "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
      // Naming the addresses keeps libnice from gathering on every interface of the machine.
      for (const auto& text : addresses) {
        NiceAddress a;
        nice_address_init(&a);
        nice_address_set_from_string(&a, text.c_str());
        nice_agent_add_local_address(agent_, &a);
      }
      stream_ = nice_agent_add_stream(agent_, 1);
      gchar *u, *p;
      nice_agent_get_local_credentials(agent_, stream_, &u, &p);
      // Copied into members because Offer needs them later; libnice hands over the two C strings,
      // which are freed here.
      ufrag_ = u;
      pwd_ = p;
      g_free(u);
      g_free(p);
      nice_agent_attach_recv(agent_, stream_, 1, media::Loop::Get().Context(), &FakeBrowser::Recv, this);
      g_signal_connect(G_OBJECT(agent_), "new-candidate-full", G_CALLBACK(&FakeBrowser::NewCandidate), this);
      g_signal_connect(G_OBJECT(agent_), "component-state-changed", G_CALLBACK(&FakeBrowser::StateChanged), this);
      // Gathering comes last: with the handlers already connected, no candidate goes unreported.
      nice_agent_gather_candidates(agent_, stream_);
    });
  }
  ~FakeBrowser() { Stop(); }

  void Stop() {
    media::Loop::Get().Run([this] {
      // Makes a second call do nothing, as when a test calls Stop and the destructor follows.
      if (agent_ == nullptr) return;
      // The handlers hold a raw pointer to this object, so they are detached before the agent is
      // let go. Being on the loop, this cannot overlap with one of them.
      g_signal_handlers_disconnect_by_data(G_OBJECT(agent_), this);
      nice_agent_attach_recv(agent_, stream_, 1, media::Loop::Get().Context(), nullptr, nullptr);
      nice_agent_remove_stream(agent_, stream_);
      g_object_unref(agent_);
      agent_ = nullptr;
    });
  }

  std::string Offer(const std::string& setup = "actpass") {
    return "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111 8 101\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:" +
           ufrag_ + "\r\na=ice-pwd:" + pwd_ +
           "\r\na=ice-options:trickle\r\n"
           "a=fingerprint:" +
           LocalFingerprint() + "\r\na=setup:" + setup +
           "\r\na=mid:0\r\na=sendrecv\r\n"
           "a=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:8 PCMA/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n";
  }

  // Takes the answer: ICE credentials, its candidates, the DTLS role.
  void Answer(const std::string& sdp) {
    auto sd = utils::ParseSdp(sdp);
    ASSERT_TRUE(sd.ok()) << sd.error().Message();
    const auto& m = sd->Media.at(0);
    // The attribute gives the far side's role, so the browser takes the opposite one: "passive"
    // there makes it the client, "active" the server.
    bool client = m.Attribute("setup")->Value == "passive";
    auto fp = ParseFingerprint(m.Attribute("fingerprint")->Value);
    ASSERT_TRUE(fp.ok());
    media::Loop::Get().Run([&] {
      // Local copies, so the send callback captures the agent and stream by value and does not
      // depend on this object.
      NiceAgent* agent = agent_;
      unsigned stream = stream_;
      auto d = DtlsEndpoint::New(client, {*fp}, [agent, stream](const uint8_t* p, size_t n) {
        nice_agent_send(agent, stream, 1, static_cast<guint>(n), reinterpret_cast<const gchar*>(p));
      });
      // Set before the credentials and candidates let ICE connect: StateChanged and Recv ignore a
      // null endpoint, and a client's handshake would then not be started.
      dtls_ = std::move(*d);
      nice_agent_set_remote_credentials(agent_, stream_, m.Attribute("ice-ufrag")->Value.c_str(),
                                        m.Attribute("ice-pwd")->Value.c_str());
      // Puts back the prefix that is split off as the attribute's name, giving the same form that
      // AddCandidate takes.
      for (auto c : m.AttributeValues("candidate")) AddCandidateOnLoop("candidate:" + std::string(c));
    });
  }

  void AddCandidate(const std::string& text) {
    media::Loop::Get().Run([&] { AddCandidateOnLoop(text); });
  }

  std::vector<std::string> Candidates() {
    std::lock_guard lock(mu_);
    return candidates_;
  }

  // Waits until DTLS is up and an SRTP packet arrives; false on time-out.
  bool WaitPackets(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu_);
    // The condition is checked again at each wake-up, because the end of the handshake notifies
    // too. Packets count from the start, not from this call, so a second wait needs the new total.
    return cv_.wait_for(lock, d, [&] { return received_.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool Connected() {
    std::lock_guard lock(mu_);
    // The outbound session exists only once the handshake has given its keys, so it doubles as the
    // sign of being connected.
    return out_ != nullptr;
  }
  // Moves what the browser sends to the pair of its candidate on address and
  // the far side's first candidate, as a controlling browser may after ICE
  // has connected, without a word to the far side's selection.
  bool SendFrom(const std::string& address) {
    bool done = false;
    media::Loop::Get().Run([&] {
      GSList* locals = nice_agent_get_local_candidates(agent_, stream_, 1);
      GSList* remotes = nice_agent_get_remote_candidates(agent_, stream_, 1);
      for (GSList* l = locals; l != nullptr && remotes != nullptr && !done; l = l->next) {
        auto* c = static_cast<NiceCandidate*>(l->data);
        char text[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&c->addr, text);
        // Compares the address without its port. With no match, or no remote candidate yet, the
        // selection stays as it was and the result is false.
        if (address != text) continue;
        auto* r = static_cast<NiceCandidate*>(remotes->data);
        done = nice_agent_set_selected_pair(agent_, stream_, 1, c->foundation, r->foundation);
      }
      // Both lists are copies that belong to the caller, elements included.
      g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
      g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    });
    return done;
  }
  void SendRtp(std::vector<uint8_t> p) { SendRaw(Protect(std::move(p))); }
  // The packet as the browser protects it, for sending as it is (again: a
  // replay; changed: a forgery).
  std::vector<uint8_t> Protect(std::vector<uint8_t> p) {
    std::shared_ptr<SrtpSession> out;
    {
      std::lock_guard lock(mu_);
      // The lock covers only taking the pointer; the shared ownership keeps the session alive
      // afterwards. SrtpSession has no lock of its own, so calls to Protect must not overlap.
      out = out_;
    }
    EXPECT_NE(out, nullptr);
    // Before the connection is up the test is marked failed and the packet comes back unprotected.
    if (out != nullptr) EXPECT_TRUE(out->ProtectRtp(p).ok());
    return p;
  }
  void SendRaw(const std::vector<uint8_t>& p) {
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(p.size()), reinterpret_cast<const gchar*>(p.data()));
  }

 private:
  // Must run on the loop. A candidate that does not parse fails the test and leaves the agent
  // unchanged.
  void AddCandidateOnLoop(const std::string& text) {
    auto c = ParseCandidate(text);
    ASSERT_TRUE(c.ok()) << text;
    NiceCandidate* nc = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->stream_id = stream_;
    nc->component_id = 1;
    nc->priority = c->Priority;
    g_strlcpy(nc->foundation, c->Foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    // The address goes first because it sets the family, which decides where the port is stored.
    nice_address_set_from_string(&nc->addr, c->Address.c_str());
    nice_address_set_port(&nc->addr, c->Port);
    GSList* l = g_slist_append(nullptr, nc);
    nice_agent_set_remote_candidates(agent_, stream_, 1, l);
    // The list and its candidate are still ours after the call, so both are freed.
    g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }

  static void NewCandidate(NiceAgent*, NiceCandidate* c, gpointer self) {
    auto* b = static_cast<FakeBrowser*>(self);
    char addr[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, addr);
    // Runs on the loop while a test may be reading the list through Candidates.
    std::lock_guard lock(b->mu_);
    b->candidates_.push_back(fmt::format("candidate:{} 1 udp {} {} {} typ host", c->foundation, c->priority, addr,
                                         nice_address_get_port(&c->addr)));
  }

  // As DTLS client, the browser starts the handshake once ICE works.
  static void StateChanged(NiceAgent*, guint, guint, guint state, gpointer self) {
    auto* b = static_cast<FakeBrowser*>(self);
    // ICE can report both CONNECTED and READY; the check for New makes the first one start the
    // handshake and the second do nothing. As server the browser waits for the far side's first
    // message.
    if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && b->dtls_ != nullptr &&
        b->dtls_->IsClient() && b->dtls_->GetState() == DtlsEndpoint::State::New) {
      b->dtls_->Start();
    }
  }

  static void Recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* b = static_cast<FakeBrowser*>(self);
    auto* d = reinterpret_cast<const uint8_t*>(buf);
    switch (ClassifyPacket(d, len)) {
      case PacketKind::Dtls: {
        if (b->dtls_ == nullptr) return;
        if (b->dtls_->Receive(d, len, nullptr) == DtlsEndpoint::State::Connected) {
          std::lock_guard lock(b->mu_);
          // Receive may report Connected again for later DTLS datagrams. Creating the sessions
          // just once keeps their roll-over counters and replay windows.
          if (b->out_ == nullptr) {
            auto k = b->dtls_->Keys();
            // Local keys protect what the browser sends, remote keys open what it receives; the
            // far side holds them the other way round.
            b->out_ = *SrtpSession::New(k->Profile, SrtpSession::Direction::Outbound, k->LocalKey, k->LocalSalt);
            b->in_ = *SrtpSession::New(k->Profile, SrtpSession::Direction::Inbound, k->RemoteKey, k->RemoteSalt);
          }
          b->cv_.notify_all();
        }
        return;
      }
      case PacketKind::Rtp: {
        std::lock_guard lock(b->mu_);
        // Media that arrives before the handshake is complete cannot be decrypted and is dropped.
        if (b->in_ == nullptr) return;
        // Unprotecting works in place and changes the length, so it gets its own copy of the
        // agent's buffer.
        std::vector<uint8_t> p(d, d + len);
        // Forged and replayed packets fail here and so do not count towards WaitPackets.
        if (b->in_->UnprotectRtp(p).ok()) b->received_.push_back(std::move(p));
        b->cv_.notify_all();
        return;
      }
      default:
        return;
    }
  }

  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  std::unique_ptr<DtlsEndpoint> dtls_;  // loop-confined
  // Guards candidates_, out_, in_ and received_, which the loop fills and the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> candidates_;
  std::shared_ptr<SrtpSession> out_, in_;
  std::vector<std::vector<uint8_t>> received_;
};

}  // namespace calvox::webrtc::internal::testing
