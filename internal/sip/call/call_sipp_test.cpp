// Calls on their real dialog sessions and streams, against sipp on loopback
// as the PBX.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "internal/sip/call/call.hpp"
#include "internal/sip/session/session.hpp"
#include "internal/utils/network.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/net.hpp"
#include "pkg/braxo/testing_peer.hpp"

namespace calvox::sip::call {
namespace {

using namespace std::chrono_literals;
namespace bsip = braxo::sip;
using types::SipCallStatus;

// CALL_TESTDATA_DIR has to be defined by the build as a string. Turning it into a std::string
// first makes the two + signs join strings rather than add to a pointer.
std::string testdata(const std::string& name) { return std::string(CALL_TESTDATA_DIR) + "/" + name; }

// A file that cannot be opened gives an empty string instead of an error, so errors() can be put
// in a failure message even when sipp wrote no error file.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bsip::Uri uriAt(const std::string& user, int port) {
  bsip::Uri u;
  u.User = user;
  u.Host = "127.0.0.1";
  u.Port = port;
  return u;
}

// Every status a call is set to, in order. Shared with the call's
// callbacks, which may run after the test is done with the call.
class statusLog : public std::enable_shared_from_this<statusLog> {
 public:
  // The log must already be owned by a shared_ptr, since shared_from_this throws otherwise. The
  // callback holds its own reference to the log, and it reads the status from the call when it
  // runs.
  void attach(const std::shared_ptr<Call>& c) {
    c->OnStateChange([self = shared_from_this()](const std::shared_ptr<types::SipCall>& call) {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->seen_.push_back(call->GetStatus());
      self->cv_.notify_all();
    });
  }
  // Searches the whole history and not just the latest status, so a status that came and went
  // before the wait still counts. It cannot tell a second Active from the first; tests that care
  // about order compare texts() instead.
  bool waitFor(SipCallStatus s, base::Duration d = 10s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return std::find(seen_.begin(), seen_.end(), s) != seen_.end(); });
  }
  // Returns a copy made under the lock, so a test may erase entries from it while callbacks go on
  // adding to the log.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (auto s : seen_) out.push_back(types::StatusString(s));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SipCallStatus> seen_;
};

class CallSippTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running. TearDown still runs,
    // which does no harm as it only puts the timers back.
    if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    bsip::ScaleTimersForTest(1, 10);  // T1 50 ms: 64*T1 is 3.2 s
  }
  // The timers are set by free functions and not on a peer, so a change made by one test would
  // carry over to the next without this.
  void TearDown() override { bsip::SetDefaultTimers(); }
  std::string errors() { return readFile(dir_.File("errors.log")); }

  // A call dialled to the sipp PBX on port.
  std::shared_ptr<Call> dial(braxo::TestPeer& peer, int port) {
    // Returns while the call is still being set up: the PBX's answers arrive later through the
    // log, so tests wait on log_ before they look at streams or codec.
    auto cfg = std::make_shared<types::SipConfig>();
    cfg->UserName = "alice";
    cfg->Password = "secret";
    // Kept in the fixture, not just in the call, because tests look at the dialog behind it and
    // the BYE handler of one test reads through it.
    outgoing_ = session::NewOutgoingSession(base::Logger(), peer.DUA(), uriAt("service", port), cfg);
    types::CallConfig cc;
    cc.Log = base::Logger();
    cc.Direction = types::CallDirectionOutgoing;
    cc.UserName = "alice";
    cc.Session = outgoing_;
    cc.CallIDHeader = std::make_shared<bsip::CallIDHeader>(utils::GenerateRandomTag());
    cc.Provider = net_;
    auto c = NewCall(cc);
    // Attached before Dial, or the Connecting that Dial sets would be missing from the log.
    log_->attach(c);
    auto r = c->Dial(ctx_);
    // An EXPECT, since ASSERT macros return without a value and cannot be used in a function that
    // returns the call.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return c;
  }

  base::TempDir dir_;  // sipp's files, kept for a failed test
  // The range does not overlap the 42000 to 42998 used in call_test.cpp, so the two sets of tests
  // do not compete for ports when run side by side.
  std::shared_ptr<utils::NetworkProvider> net_ =
      std::make_shared<utils::NetworkProvider>("lo", 44000, 44998, 5060, 5460);
  std::shared_ptr<session::OutgoingSession> outgoing_;
  base::Signal byeRead_;
  std::shared_ptr<statusLog> log_ = std::make_shared<statusLog>();
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CallSippTest, OutgoingCallIsChallengedAnsweredHeldResumedReferredAndHungUp) {
  auto peer = braxo::TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  // sipp plays its scenario from top to bottom, so the hold, the resume, the two transfers and the
  // hang-up below must stay in this order. The two keys put the first and the moved media port
  // into its answers.
  braxo::Sipp sipp({"-sf", testdata("uas_call.xml"), "-key", "rtpport", "30000", "-key", "movedport", "30002"}, port,
                   dir_.path());
  auto c = dial(*peer, port);
  ASSERT_TRUE(log_->waitFor(types::SipCallStatusActive)) << errors();
  EXPECT_EQ(c->GetCodec(), "PCMA");
  EXPECT_EQ(c->GetRtpStream()->GetRemotePort(), 30000);
  auto h = c->Hold(ctx_);
  EXPECT_TRUE(h.ok()) << h.error().Message();
  // Read without waiting: the status has already changed when Hold returns, as the re-INVITE's
  // answer is handled within the call.
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusOnHold);
  // An answer in the old hold form (c=0.0.0.0) leaves the far end where it was.
  EXPECT_EQ(c->GetRtpStream()->GetRemotePort(), 30000);
  auto r = c->Resume(ctx_);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  // The resume's answer moved the far end's media: the streams follow it.
  EXPECT_EQ(c->GetRtpStream()->GetRemotePort(), 30002);
  // The RTCP port follows the RTP port, 30002 + 1, so a moved media line has to move both streams.
  EXPECT_EQ(c->GetRtcpStream()->GetRemotePort(), 30003);
  auto t = c->Transfer(ctx_, uriAt("1003", 5060));
  EXPECT_TRUE(t.ok()) << t.error().Message();
  // The same request as the one just accepted; only the scenario's answer differs. The refusal
  // must come back as an error that names the status code, and the call stays up for the hang-up
  // after it.
  auto refused = c->Transfer(ctx_, uriAt("1003", 5060));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "transfer failed with status code 603");
  auto bye = c->Hangup(ctx_);
  EXPECT_TRUE(bye.ok()) << bye.error().Message();
  // The 180 and the 200 leave back to back: the 180 may not be handed on.
  auto texts = log_->texts();
  texts.erase(std::remove(texts.begin(), texts.end(), "Ringing"), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Connecting", "Active", "On Hold", "Active", "Ended"}));
  EXPECT_EQ(c->GetRtpStream(), nullptr);
  // Waits for sipp to finish. An exit code of 0 means the scenario ran to its end, which is how
  // these tests check the messages that the call itself does not report.
  EXPECT_EQ(sipp.Wait(), 0) << errors();
}

TEST_F(CallSippTest, HangupWhileRingingSendsCancelAndTheCallIsCanceled) {
  // "0": the 180 comes at once; "2000": the hang-up comes before any
  // provisional answer, and the CANCEL waits for the 180.
  for (const char* ringDelay : {"0", "2000"}) {
    auto peer = braxo::TestPeer::Start();
    ASSERT_TRUE(peer);
    int port = braxo::FreeUdpPort();
    braxo::Sipp sipp({"-sf", testdata("uas_cancel.xml"), "-d", ringDelay}, port, dir_.path());
    // A new log for this round. With the old one, the Ringing and Failed of the first round would
    // satisfy the waits of the second at once.
    log_ = std::make_shared<statusLog>();
    auto c = dial(*peer, port);
    // Atomic because status callbacks may run on another thread than the test's. It is registered
    // after the dial but before the hang-up, which is what sets Canceled.
    std::atomic<bool> canceled{false};
    c->On(types::SipCallStatusCanceled, [&](const std::shared_ptr<types::SipCall>&) { canceled = true; });
    const bool early = std::string(ringDelay) != "0";
    if (!early) {
      ASSERT_TRUE(log_->waitFor(types::SipCallStatusRinging));
    }
    auto r = c->Hangup(ctx_);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // The request that asked for the hang-up was not held up by the wait for
    // a provisional answer: none had come when it returned.
    if (early) {
      EXPECT_EQ(outgoing_->GetInviteResponse(), nullptr);
    }
    // Canceled by the time the hang-up returns; the INVITE's end (below) may
    // follow it at once, on the dial's own thread.
    EXPECT_TRUE(canceled.load()) << ringDelay;
    // Read once into a local, because the dial's thread may change Canceled to Failed between two
    // reads.
    const SipCallStatus now = c->GetStatus();
    EXPECT_TRUE(now == types::SipCallStatusCanceled || now == types::SipCallStatusFailed) << types::StatusString(now);
    EXPECT_EQ(c->GetRtpStream(), nullptr);
    EXPECT_EQ(sipp.Wait(), 0) << ringDelay << ": " << errors();
    // The INVITE's end is reported once the 487 has come.
    EXPECT_TRUE(log_->waitFor(types::SipCallStatusFailed)) << ringDelay;
    auto texts = log_->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Active"), 0) << ringDelay;
  }
}

TEST_F(CallSippTest, AnswerCrossingTheCancelIsAcknowledgedAndByed) {
  // At the full T1: at 50 ms a loaded machine's sipp answers the CANCEL
  // after its first retransmission, which the scenario (past the CANCEL by
  // then) takes for an unexpected one and aborts.
  bsip::SetDefaultTimers();
  auto peer = braxo::TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  braxo::Sipp sipp({"-sf", testdata("uas_cross.xml"), "-key", "rtpport", "30000"}, port, dir_.path());
  auto c = dial(*peer, port);
  ASSERT_TRUE(log_->waitFor(types::SipCallStatusRinging));
  // Hangup reports success even though the PBX answers the INVITE with a 200: the late answer is
  // dealt with afterwards, on the dial's side.
  ASSERT_TRUE(c->Hangup(ctx_).ok());
  EXPECT_EQ(sipp.Wait(), 0) << errors();
  EXPECT_TRUE(log_->waitFor(types::SipCallStatusFailed));
  auto texts = log_->texts();
  // The 200 must not show up as an answered call, not even for a moment, so the whole history is
  // searched and not just the last status.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Active"), 0);
}

TEST_F(CallSippTest, AnswerWithoutSdpIsAcknowledgedByedAndFails) {
  auto peer = braxo::TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  braxo::Sipp sipp({"-sf", testdata("uas_nosdp.xml")}, port, dir_.path());
  auto c = dial(*peer, port);
  ASSERT_TRUE(log_->waitFor(types::SipCallStatusFailed)) << errors();
  EXPECT_EQ(c->GetRtpStream(), nullptr);
  EXPECT_EQ(c->GetRtcpStream(), nullptr);
  EXPECT_EQ(sipp.Wait(), 0) << errors();
  // The 180 and the 200 leave back to back: the transaction may hand on the 200 alone.
  auto texts = log_->texts();
  ASSERT_FALSE(texts.empty());
  // Only the last status is fixed, since whether Ringing comes before it depends on timing.
  EXPECT_EQ(texts.back(), "Failed");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Active"), 0);
}

TEST_F(CallSippTest, ByeFromThePbxEndsTheDialogSoALaterHangupSendsNothing) {
  // The handler is installed before dial has created outgoing_, so it goes through the fixture and
  // looks the session up when the BYE arrives. Copying the pointer here would copy a null one.
  auto self = this;
  auto peer = braxo::TestPeer::Start([self](braxo::TestPeer& p) {
    // As the stack serves it: the outgoing session's dialog reads the BYE.
    p.server->OnBye([self](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      auto r = self->outgoing_->ReadBye(req, tx);
      EXPECT_TRUE(r.ok()) << r.error().Message();
      // Set after ReadBye has returned, so the test that wakes up finds the dialog already ended.
      self->byeRead_.Set();
    });
  });
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  braxo::Sipp sipp({"-sf", testdata("uas_pbx_bye.xml"), "-key", "rtpport", "30000"}, port, dir_.path());
  auto c = dial(*peer, port);
  ASSERT_TRUE(log_->waitFor(types::SipCallStatusActive)) << errors();
  ASSERT_TRUE(byeRead_.WaitFor(10s)) << errors();
  EXPECT_EQ(outgoing_->GetSession()->LoadState(), bsip::DialogStateEnded);
  // The BYE handler above sets no status on the call, unlike the one in incomingRig. The call
  // therefore has to cope with a dialog that ended underneath it: the hang-up succeeds and leaves
  // it Ended.
  auto r = c->Hangup(ctx_);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusEnded);
  EXPECT_EQ(sipp.Wait(), 0) << errors();
}

// ---------------------------------------------------------------------------
// DTMF

struct rtpSeen {
  // Fields of one received RTP packet, taken from its header by hand so that the check does not
  // depend on the project's own parser.
  bool marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  std::vector<uint8_t> payload;
  base::TimePoint at;
};

TEST_F(CallSippTest, DtmfEventsArePacedNumberedWithTheAudioAndNeverInterleaved) {
  base::HostAddr local;
  local.ip = base::IpAddr::V4Loopback();
  // No port is set in local, so the system picks a free one. It is read back below and given to
  // the scenario, which makes this socket the PBX's media address.
  auto rx = base::UdpSocket::Listen("udp4", local);
  ASSERT_TRUE(rx.ok());
  int rtpPort = (*rx)->LocalAddr().port;

  auto peer = braxo::TestPeer::Start();
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  braxo::Sipp sipp({"-sf", testdata("uas_dtmf.xml"), "-key", "rtpport", std::to_string(rtpPort)}, port, dir_.path());
  auto c = dial(*peer, port);
  ASSERT_TRUE(log_->waitFor(types::SipCallStatusActive)) << errors();
  auto rtp = c->GetRtpStream();
  ASSERT_NE(rtp, nullptr);

  // Five 20 ms packets of 160 samples, numbered 500 to 504 with timestamps 1000 to 1640. They give
  // the events a running sequence to continue from.
  for (int i = 0; i < 5; i++) {
    types::RtpPacket p;
    p.Header.PayloadType = 8;
    p.Header.SequenceNumber = static_cast<uint16_t>(500 + i);
    p.Header.Timestamp = 1000 + 160 * i;
    p.Header.SSRC = 42;
    p.Payload.assign(160, 0xd5);
    ASSERT_TRUE(rtp->Write(ctx_, p).ok());
  }
  // SendDTMF queues its digits and returns before they are sent, so the second request arrives
  // while the first is still going out. The packets of "#" must wait until those of "12" are done.
  ASSERT_TRUE(c->SendDTMF(ctx_, "12", "2833").ok());
  ASSERT_TRUE(c->SendDTMF(ctx_, "#", "all").ok());

  std::vector<rtpSeen> got;
  // 5 audio packets and 13 for each of the three digits, 44 in all. A digit is 10 packets of
  // growing duration and 3 that mark its end.
  const size_t want = 5 + 3 * 13;
  // One deadline for the whole loop and not per packet. When it passes, the read fails, the loop
  // ends and the count below reports what was missing.
  base::TimePoint until = base::Clock::now() + 15s;
  char buf[1500];
  while (got.size() < want && base::Clock::now() < until) {
    (*rx)->SetReadDeadline(until);
    auto r = (*rx)->ReadFrom(buf, sizeof buf);
    if (!r.ok()) break;
    auto* b = reinterpret_cast<const uint8_t*>(buf);
    if (r->n < 12) continue;
    // The low four bits of the first byte count the contributing sources, 4 bytes each, that
    // follow the 12-byte header. 0x80 puts the payload at 12, 0x82 would put it at 20.
    size_t head = 12 + 4 * (b[0] & 0x0f);
    // The second byte holds the marker in its top bit and the payload type in the other seven:
    // 0xE5 is a marked packet of type 101.
    got.push_back({(b[1] & 0x80) != 0, static_cast<uint8_t>(b[1] & 0x7f), static_cast<uint16_t>(b[2] << 8 | b[3]),
                   static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7],
                   std::vector<uint8_t>(b + head, b + r->n), base::Clock::now()});
  }
  ASSERT_EQ(got.size(), want);
  // Sequence numbers run on from the audio through every event packet.
  for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i].seq, static_cast<uint16_t>(got[i - 1].seq + 1)) << i;
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(got[i].pt, 8);
  // The event codes of "1", "2" and "#"; the pound sign is 11.
  const uint8_t events[] = {1, 2, 11};
  for (int d = 0; d < 3; d++) {
    // The first packet of the digit: 5, 18 and 31.
    size_t base0 = 5 + 13 * d;
    for (int k = 0; k < 13; k++) {
      const auto& p = got[base0 + k];
      ASSERT_EQ(p.pt, 101);
      ASSERT_EQ(p.payload.size(), 4u);
      EXPECT_EQ(p.payload[0], events[d]) << "digit " << d << " packet " << k;
      bool end = k >= 10;
      // The top bit marks the end of the event and the low bits hold the volume, 10. So 0x0A while
      // the digit lasts and 0x8A once it is over.
      EXPECT_EQ(p.payload[1], end ? 0x8A : 0x0A) << "digit " << d << " packet " << k;
      int duration = p.payload[2] << 8 | p.payload[3];
      // The duration grows by 160 a packet, 160 to 1600 for k from 0 to 9. The three end packets
      // repeat the final 1600.
      EXPECT_EQ(duration, end ? 1600 : 160 * (k + 1)) << "digit " << d << " packet " << k;
      EXPECT_EQ(p.marker, k == 0) << "digit " << d << " packet " << k;
      // The timestamp stands still for the whole event; a receiver takes a new one for a new key
      // press.
      EXPECT_EQ(p.ts, got[base0].ts) << "digit " << d << " packet " << k;
    }
    // Ten packets 20 ms apart: the end packets come about 200 ms after the first.
    EXPECT_GE(got[base0 + 10].at - got[base0].at, 150ms);
    // The pause is measured from the last end packet of the digit before. For digit 2 that one
    // belongs to the other SendDTMF call, so the pause has to hold between requests too.
    if (d > 0) {
      auto gap = got[base0].at - got[base0 - 1].at;
      EXPECT_GE(gap, 40ms) << "digit " << d;
      EXPECT_LT(gap, 5s) << "digit " << d;
    }
  }
  // The INFO of "#" follows its events; the BYE must come after it.
  for (int i = 0; i < 500 && outgoing_->GetSession()->CSEQ() < 2; i++) std::this_thread::sleep_for(10ms);
  // The loop above waits up to 5 s for the dialog's sequence number to pass the INVITE's, which
  // shows that the INFO was numbered. This leaves some time for its exchange to finish before the
  // BYE.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c->Hangup(ctx_).ok());
  EXPECT_EQ(sipp.Wait(), 0) << errors();
}

// ---------------------------------------------------------------------------
// Incoming calls

// The PBX's INVITEs as the stack serves them: a session and a call per
// INVITE, 180 Ringing, and the handler's task kept until the transaction ends.
struct incomingRig {
  // Guards cache and call, which the server's handlers and the test's thread both use.
  std::mutex mu;
  std::shared_ptr<braxo::DialogServerCache> cache;
  std::shared_ptr<Call> call;
  base::Signal ringing;
  std::shared_ptr<statusLog> log = std::make_shared<statusLog>();

  std::shared_ptr<braxo::DialogServerCache> getCache(braxo::TestPeer& p) {
    std::lock_guard<std::mutex> lk(mu);
    // Created on first use and then shared by the three handlers: the ACK and the BYE can only be
    // matched to a dialog that the INVITE put in the same cache.
    if (!cache) cache = braxo::NewDialogServerCache(p.client, p.contact);
    return cache;
  }
  std::shared_ptr<Call> getCall() {
    std::lock_guard<std::mutex> lk(mu);
    return call;
  }

  // Must run before the PBX sends anything, which is why tests call it from the peer's start
  // callback. The handlers keep plain pointers to the rig and the peer, so both have to outlive
  // the traffic.
  void serve(braxo::TestPeer& p, std::shared_ptr<types::NetworkProvider> net) {
    braxo::TestPeer* peer = &p;
    p.server->OnInvite([this, peer, net](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      auto s = session::NewIncomingSession(base::Logger(), getCache(*peer), req, tx);
      if (!s) return;
      types::CallConfig cc;
      cc.Log = base::Logger();
      cc.Direction = types::CallDirectionIncoming;
      cc.UserName = "alice";
      cc.Session = s;
      cc.CallIDHeader = req->CallID();
      cc.Provider = net;
      auto c = NewCall(cc);
      log->attach(c);
      (void)s->SendStatus(base::Context::Background(), 180, "Ringing", "", {});
      c->SetStatus(types::SipCallStatusRinging);
      {
        std::lock_guard<std::mutex> lk(mu);
        // Stored before ringing is set, so a test that has waited for the signal gets a call from
        // getCall and not null.
        call = c;
      }
      ringing.Set();
      tx->Done().WaitFor(20s);
    });
    p.server->OnAck([this, peer](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      (void)getCache(*peer)->ReadAck(req, tx);
    });
    p.server->OnBye([this, peer](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      auto e = getCache(*peer)->ReadBye(req, tx);
      // Only a BYE that the dialog accepted ends the call. getCall has released the lock by the
      // time SetStatus runs the callbacks, so a callback may use the rig.
      if (auto c = getCall(); c && e.ok()) c->SetStatus(types::SipCallStatusEnded);
    });
  }
};

TEST_F(CallSippTest, IncomingCallIsAnsweredAfterRingingAndConfirmedByTheAck) {
  auto rig = std::make_shared<incomingRig>();
  auto peer = braxo::TestPeer::Start([&](braxo::TestPeer& p) { rig->serve(p, net_); });
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  // sipp is the caller here and needs the peer's address as its target; in the outgoing tests it
  // just listens.
  braxo::Sipp sipp({"-sf", testdata("uac_answer.xml"), "-key", "rtpport", "30004", peer->HostPort()}, port,
                   dir_.path());
  ASSERT_TRUE(rig->ringing.WaitFor(10s)) << errors();
  auto c = rig->getCall();
  EXPECT_EQ(c->GetSession()->GetId(), "u-7");
  auto r = c->Answer(ctx_);
  // Answer returns only when the ACK has come or the wait for it has failed, so Active and the
  // streams can be checked without waiting.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusActive);
  EXPECT_EQ(c->GetCodec(), "PCMA");
  EXPECT_EQ(c->GetRtpStream()->GetRemotePort(), 30004);
  EXPECT_EQ(sipp.Wait(), 0) << errors();
  EXPECT_TRUE(rig->log->waitFor(types::SipCallStatusEnded));
  // The streams close right after the Ended callbacks.
  for (int i = 0; i < 200 && c->GetRtpStream(); i++) std::this_thread::sleep_for(10ms);
  // The loop above allows 2 s, because Ended reaches the log before the streams are closed.
  EXPECT_EQ(c->GetRtpStream(), nullptr);
  EXPECT_EQ(rig->log->texts(), (std::vector<std::string>{"Ringing", "Active", "Ended"}));
}

TEST_F(CallSippTest, AnswerWithoutAckIsByedAndTheCallFails) {
  auto rig = std::make_shared<incomingRig>();
  auto peer = braxo::TestPeer::Start([&](braxo::TestPeer& p) { rig->serve(p, net_); });
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  braxo::Sipp sipp({"-sf", testdata("uac_noack.xml"), "-key", "rtpport", "30004", peer->HostPort()}, port, dir_.path());
  ASSERT_TRUE(rig->ringing.WaitFor(10s)) << errors();
  auto c = rig->getCall();
  auto r = c->Answer(ctx_);
  // The missing ACK is an error of Answer itself, reported after its wait has run out. The
  // shortened timers of SetUp keep that wait to seconds.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to send answer: No ACK received");
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusFailed);
  EXPECT_EQ(c->GetRtpStream(), nullptr);
  EXPECT_EQ(sipp.Wait(), 0) << errors();
  auto texts = rig->log->texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Active"), 0);
}

TEST_F(CallSippTest, IncomingCallHungUpWhileRingingIsRefused486) {
  auto rig = std::make_shared<incomingRig>();
  auto peer = braxo::TestPeer::Start([&](braxo::TestPeer& p) { rig->serve(p, net_); });
  ASSERT_TRUE(peer);
  int port = braxo::FreeUdpPort();
  braxo::Sipp sipp({"-sf", testdata("uac_busy.xml"), "-key", "rtpport", "30004", peer->HostPort()}, port, dir_.path());
  ASSERT_TRUE(rig->ringing.WaitFor(10s)) << errors();
  auto c = rig->getCall();
  auto r = c->Hangup(ctx_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Canceled and not Ended, as the call was never answered.
  EXPECT_EQ(c->GetStatus(), types::SipCallStatusCanceled);
  EXPECT_EQ(sipp.Wait(), 0) << errors();
}

}  // namespace
}  // namespace calvox::sip::call
