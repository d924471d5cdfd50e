#include "internal/calvox/calvox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/calvox/testing_fakes.hpp"
#include "pkg/base/signal.hpp"

namespace calvox::calvox {
namespace {

using ::testing::_;
using testing::Phone;
using ::testing::Return;
using testing::TestCall;
using testing::TestWebRtc;
using types::WebRtcIceState;
using types::WebRtcPeerState;

// One step of a scenario, by word:
//   dial, incoming    the stack records an outgoing call (Connecting) or an
//                     incoming one (Ringing), as the active call
//   ring early active hold idle connecting transferring ended failed canceled
//                     the call's status is set
//   sdp, sdp-up       SetWebRtc with a new peer connection (states new, or
//                     both connected)
//   up completed checking icedown pcdown pcfailed pcclosed
//                     the current peer connection reports these states
//   close             CloseWebRtc
struct Scenario {
  Phone p;
  std::shared_ptr<TestCall> call;
  std::shared_ptr<TestWebRtc> webrtc;

  void Run(const std::vector<std::string>& steps) {
    for (const auto& s : steps) Step(s);
  }

  void Step(const std::string& s) {
    static const std::map<std::string, types::SipCallStatus> statuses = {
        {"ring", types::SipCallStatusRinging},
        {"early", types::SipCallStatusEarlyMedia},
        {"active", types::SipCallStatusActive},
        {"hold", types::SipCallStatusOnHold},
        {"idle", types::SipCallStatusIdle},
        {"connecting", types::SipCallStatusConnecting},
        {"transferring", types::SipCallStatusTransferring},
        {"ended", types::SipCallStatusEnded},
        {"failed", types::SipCallStatusFailed},
        {"canceled", types::SipCallStatusCanceled},
    };
    static const std::map<std::string, std::pair<WebRtcPeerState, WebRtcIceState>> states = {
        {"up", {types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected}},
        {"completed", {types::WebRtcPeerStateConnected, types::WebRtcIceStateCompleted}},
        {"checking", {types::WebRtcPeerStateConnecting, types::WebRtcIceStateChecking}},
        {"icedown", {types::WebRtcPeerStateConnected, types::WebRtcIceStateDisconnected}},
        {"pcdown", {types::WebRtcPeerStateDisconnected, types::WebRtcIceStateDisconnected}},
        {"pcfailed", {types::WebRtcPeerStateFailed, types::WebRtcIceStateFailed}},
        {"pcclosed", {types::WebRtcPeerStateClosed, types::WebRtcIceStateClosed}},
    };
    if (s == "dial") {
      call = p.Outgoing();
      call->SetStatusOnly(types::SipCallStatusConnecting);  // set before the stack records the call
    } else if (s == "incoming") {
      call = p.Incoming();
      call->SetStatusOnly(types::SipCallStatusRinging);  // likewise
    } else if (auto st = statuses.find(s); st != statuses.end()) {
      call->Set(st->second);
    } else if (s == "sdp") {
      webrtc = p.SetWebRtc();
    } else if (s == "sdp-up") {
      webrtc = p.SetWebRtc(types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
    } else if (auto ws = states.find(s); ws != states.end()) {
      p.Report(webrtc, ws->second.first, ws->second.second);
    } else if (s == "close") {
      ASSERT_TRUE(p.phone->CloseWebRtc(base::Context()).ok());
    } else {
      FAIL() << "unknown step " << s;
    }
  }

  std::string Legs() { return p.Legs(call ? call->GetID() : "out1"); }
};

struct LegCase {
  const char* name;
  std::vector<std::string> steps;
  const char* legs;  // of the call's bridge after the steps, or "no bridge"
  size_t made;       // bridges made in all
};

TEST(CalVoxLegs, FollowTheRulesInEitherOrderOfArrival) {
  const LegCase cases[] = {
      // A bridge is made by the first status change or offer that finds both.
      {"ringing call without peer connection waits", {"dial", "ring"}, "no bridge", 0},
      {"offer after ringing makes the bridge", {"dial", "ring", "sdp"}, "", 1},
      {"offer before the dial: ringing makes the bridge", {"sdp", "dial", "ring"}, "", 1},
      {"offer while connecting makes an empty bridge that closes at once", {"dial", "sdp"}, "no bridge", 1},
      {"WebRTC state change never makes a bridge", {"sdp", "dial", "up"}, "no bridge", 0},
      {"connected before the first status: webrtc and tone join when it rings",
       {"sdp", "dial", "up", "ring"},
       "tone,webrtc",
       1},
      {"final status makes no bridge", {"sdp", "dial", "failed"}, "no bridge", 0},
      // "webrtc" joins when peer connection and ICE are both connected.
      {"ringing, offer, connected: webrtc and tone", {"dial", "ring", "sdp", "up"}, "tone,webrtc", 1},
      {"ringing, connected offer: webrtc and tone", {"dial", "ring", "sdp-up"}, "tone,webrtc", 1},
      {"ICE completed does not count", {"dial", "ring", "sdp", "up", "completed"}, "", 1},
      {"checking is not connected", {"dial", "ring", "sdp", "checking"}, "", 1},
      {"ICE down with the peer connection up leaves the bridge open", {"dial", "ring", "sdp", "up", "icedown"}, "", 1},
      // "tone": outgoing, Ringing, with "webrtc"; leaves at the next other status.
      {"incoming call never gets the tone", {"incoming", "sdp", "up"}, "webrtc", 1},
      {"repeated ringing keeps the legs", {"dial", "ring", "sdp", "up", "ring"}, "tone,webrtc", 1},
      {"answer: sip replaces tone", {"dial", "ring", "sdp", "up", "active"}, "sip,webrtc", 1},
      {"early media: sip replaces tone", {"dial", "ring", "sdp", "up", "early"}, "sip,webrtc", 1},
      // "sip" joins on Active and Early Media, also at the bridge's creation.
      {"answered, then offer: sip at creation, webrtc on connect", {"dial", "active", "sdp", "up"}, "sip,webrtc", 1},
      {"offer, connected, then answered", {"dial", "sdp", "up", "active"}, "sip,webrtc", 2},
      {"early media, then offer: sip at creation", {"dial", "early", "sdp"}, "sip", 1},
      {"hold with WebRTC connected keeps webrtc", {"dial", "active", "sdp", "up", "hold"}, "webrtc", 1},
      {"resume brings sip back", {"dial", "active", "sdp", "up", "hold", "active"}, "sip,webrtc", 1},
      {"transferring removes sip", {"dial", "active", "sdp", "up", "transferring"}, "webrtc", 1},
      {"idle removes sip", {"dial", "active", "sdp", "up", "idle"}, "webrtc", 1},
      {"connecting removes sip", {"dial", "active", "sdp", "up", "connecting"}, "webrtc", 1},
      // Stale bridges (neither webrtc nor sip) close.
      {"hold without WebRTC connected closes the bridge", {"dial", "active", "sdp", "hold"}, "no bridge", 1},
      {"closed bridge is made again on resume", {"dial", "active", "sdp", "hold", "active"}, "sip", 2},
      {"peer connection fails: sip keeps the bridge", {"dial", "active", "sdp", "up", "pcfailed"}, "sip", 1},
      {"peer connection fails while ringing: bridge closes", {"dial", "ring", "sdp", "up", "pcfailed"}, "no bridge", 1},
      {"peer connection disconnects while ringing: bridge closes",
       {"dial", "ring", "sdp", "up", "pcdown"},
       "no bridge",
       1},
      {"peer connection closes while ringing: bridge closes",
       {"dial", "ring", "sdp", "up", "pcclosed"},
       "no bridge",
       1},
      {"CloseWebRtc closes a bridge without sip", {"dial", "ring", "sdp", "up", "close"}, "no bridge", 1},
      {"CloseWebRtc keeps a bridge with sip", {"dial", "active", "sdp", "up", "close"}, "sip", 1},
      {"new offer after close: webrtc joins again",
       {"dial", "active", "sdp", "up", "close", "sdp", "up"},
       "sip,webrtc",
       1},
      // Final statuses close the bridge whatever it holds.
      {"call ends", {"dial", "active", "sdp", "up", "ended"}, "no bridge", 1},
      {"call fails", {"dial", "early", "sdp", "up", "failed"}, "no bridge", 1},
      {"call is cancelled", {"dial", "ring", "sdp", "up", "canceled"}, "no bridge", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.Run(c.steps);
    EXPECT_EQ(s.Legs(), c.legs);
    EXPECT_EQ(s.p.Made(), c.made);
    // Every bridge the softphone no longer holds has been stopped.
    for (auto& b : s.p.Bridges()) {
      EXPECT_EQ(b->Starts(), 1);
      if (s.p.phone->GetBridge(b->CallId()) != b) {
        EXPECT_TRUE(b->Stopped());
      }
    }
  }
}

TEST(CalVoxLegs, LegsCarryTheRightStreams) {
  Scenario s;
  s.Run({"dial", "ring", "sdp", "up"});
  auto bridge = s.p.Bridge("out1");
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge->GetRtpStream(kStreamWebRtc), s.webrtc->Rtp());
  EXPECT_EQ(bridge->GetRtcpStream(kStreamWebRtc), s.webrtc->Rtcp());
  ASSERT_EQ(s.p.Tones(), 1u);
  EXPECT_EQ(bridge->GetRtpStream(kStreamTone), s.p.tones[0]);
  EXPECT_EQ(bridge->GetRtcpStream(kStreamTone), nullptr);
  s.Step("active");
  EXPECT_EQ(bridge->GetRtpStream(kStreamSip), s.call->Rtp());
  EXPECT_EQ(bridge->GetRtcpStream(kStreamSip), nullptr);
  // A replaced peer connection's stream is not the one that joins again.
  s.Run({"close", "sdp", "up"});
  EXPECT_EQ(bridge->GetRtpStream(kStreamWebRtc), s.webrtc->Rtp());
}

TEST(CalVoxLegs, WebRtcFollowsTheConsultationCallAndComesBackOnResume) {
  Phone p;
  auto held = p.Outgoing("held");
  held->SetStatusOnly(types::SipCallStatusConnecting);
  held->Set(types::SipCallStatusActive);
  auto w = p.SetWebRtc();
  p.Report(w, types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  ASSERT_EQ(p.Legs("held"), "sip,webrtc");

  // A single held call keeps its browser leg.
  held->Set(types::SipCallStatusOnHold);
  EXPECT_EQ(p.Legs("held"), "webrtc");

  // The consultation call gets the browser; the held bridge, now empty, closes.
  auto consultation = p.Outgoing("consult");
  consultation->SetStatusOnly(types::SipCallStatusConnecting);
  consultation->Set(types::SipCallStatusRinging);
  EXPECT_EQ(p.Legs("consult"), "tone,webrtc");
  EXPECT_EQ(p.Legs("held"), "no bridge");

  // The consultation ends, the held call is active again and resumes.
  consultation->Set(types::SipCallStatusEnded);
  p.stack->SetActiveCallId("held");
  held->Set(types::SipCallStatusActive);
  EXPECT_EQ(p.Legs("held"), "sip,webrtc");
  EXPECT_EQ(p.Legs("consult"), "no bridge");
}

TEST(CalVoxLegs, WebRtcChangesUpdateOnlyTheActiveCallsBridge) {
  Phone p;
  auto first = p.Outgoing("first");
  first->Set(types::SipCallStatusActive);
  auto w = p.SetWebRtc();
  auto second = p.Incoming("second");  // now the active call
  second->Set(types::SipCallStatusActive);
  ASSERT_EQ(p.Legs("first"), "sip");
  ASSERT_EQ(p.Legs("second"), "sip");
  p.Report(w, types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  EXPECT_EQ(p.Legs("first"), "sip");
  EXPECT_EQ(p.Legs("second"), "sip,webrtc");
}

TEST(CalVoxLegs, StateChangesJudgeTheCurrentPeerConnection) {
  Phone p;
  auto call = p.Outgoing();
  call->Set(types::SipCallStatusActive);
  auto old = p.SetWebRtc(types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  ASSERT_TRUE(p.phone->CloseWebRtc(base::Context()).ok());
  auto current = p.SetWebRtc();
  p.Report(current, types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  ASSERT_EQ(p.Legs("out1"), "sip,webrtc");
  // The closed one reports its end; the current one is still connected.
  p.Report(old, types::WebRtcPeerStateClosed, types::WebRtcIceStateClosed);
  EXPECT_EQ(p.Legs("out1"), "sip,webrtc");
  EXPECT_EQ(p.Bridge("out1")->GetRtpStream(kStreamWebRtc), current->Rtp());
}

TEST(CalVoxLegs, MediaPackagesBridgeAndToneTakeTheLegs) {
  Phone p({}, false);
  auto call = p.Outgoing();
  call->SetStatusOnly(types::SipCallStatusConnecting);
  call->Set(types::SipCallStatusRinging);
  auto w = p.SetWebRtc();
  p.Report(w, types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  auto bridge = p.phone->GetBridge("out1");
  ASSERT_NE(bridge, nullptr);
  auto ids = bridge->GetStreamIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"tone", "webrtc"}));
  EXPECT_EQ(p.logs.Count("Added ringing tone"), 1u);

  call->Set(types::SipCallStatusActive);
  ids = bridge->GetStreamIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"sip", "webrtc"}));

  call->Set(types::SipCallStatusEnded);
  EXPECT_EQ(p.phone->GetBridge("out1"), nullptr);
  EXPECT_TRUE(bridge->GetStreamIds().empty());
  // A stopped bridge takes no leg, so a late reaction cannot revive it.
  EXPECT_FALSE(bridge->AddStream(base::Context(), kStreamSip, call->Rtp(), nullptr).ok());
}

// ---------------------------------------------------------------- codecs

struct CodecCase {
  const char* name;
  types::Codec webrtc;
  types::Codec sip;
  bool reinvite;
  const char* log;
};

TEST(CalVoxCodecs, ReinviteOnlyWhenBothKnownAndDifferent) {
  const CodecCase cases[] = {
      {"same codec", "PCMA", "PCMA", false, "Codec match"},
      {"differ", "PCMA", "PCMU", true, "Codec mismatch, sending re-INVITE"},
      {"SIP codec unknown", "PCMA", "", false, "Cannot reconcile codecs: unknown codec"},
      {"case differs", "PCMA", "pcma", true, "Codec mismatch, sending re-INVITE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    auto call = p.Outgoing();
    call->SetCodec(c.sip);
    call->Set(types::SipCallStatusRinging);
    auto w = p.SetWebRtc(types::WebRtcPeerStateNew, types::WebRtcIceStateNew, c.webrtc);
    types::NegotiatedCodecParams want = w->GetNegotiatedCodecParams();
    EXPECT_CALL(*call, ReinviteWithCodec(_, want)).Times(c.reinvite ? 1 : 0);
    p.Report(w, types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
    EXPECT_EQ(p.Legs("out1"), "tone,webrtc");
    EXPECT_EQ(p.logs.Count(c.log), 1u);
  }
}

TEST(CalVoxCodecs, SipLegOfANewBridgeJoinsBeforeTheComparison) {
  Phone p;
  auto call = p.Outgoing();
  call->SetCodec("PCMU");
  call->Set(types::SipCallStatusActive);
  std::string legsAtReinvite;
  EXPECT_CALL(*call, ReinviteWithCodec(_, _)).WillOnce([&](const base::Context&, const types::NegotiatedCodecParams&) {
    legsAtReinvite = p.Legs("out1");
    return base::Result<void>();
  });
  p.SetWebRtc();
  EXPECT_EQ(legsAtReinvite, "sip");
  EXPECT_EQ(p.Legs("out1"), "sip");
}

TEST(CalVoxCodecs, SipLegJoinsWithoutComparisonWhileTheWebRtcCodecIsUnknown) {
  Phone p;
  auto call = p.Outgoing();
  call->SetCodec("PCMU");
  call->Set(types::SipCallStatusRinging);
  auto w = p.SetWebRtc(types::WebRtcPeerStateNew, types::WebRtcIceStateNew, "");
  EXPECT_CALL(*call, ReinviteWithCodec(_, _)).Times(0);
  call->Set(types::SipCallStatusActive);
  EXPECT_EQ(p.Legs("out1"), "sip");
  EXPECT_EQ(p.logs.Count("Cannot reconcile codecs: unknown codec"), 0u);
}

TEST(CalVoxCodecs, FailedReinviteIsLoggedAndTheLegJoinsAnyway) {
  Phone p;
  auto call = p.Outgoing();
  call->SetCodec("PCMU");
  call->Set(types::SipCallStatusActive);
  auto w = p.SetWebRtc();
  EXPECT_CALL(*call, ReinviteWithCodec(_, _)).WillOnce(Return(base::Result<void>(base::New("re-INVITE rejected"))));
  p.Report(w, types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  EXPECT_EQ(p.Legs("out1"), "sip,webrtc");
  auto errs = p.logs.Find("Re-INVITE failed, codecs remain mismatched");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Attr("codec"), "PCMA");
  EXPECT_EQ(errs[0].Attr("error"), "re-INVITE rejected");
}

// ---------------------------------------------------------------- tone

TEST(CalVoxTone, UsesTheBrowsersCodecOrPcma) {
  for (const char* codec : {"PCMU", ""}) {
    SCOPED_TRACE(codec);
    Scenario s;
    s.Run({"dial", "ring"});
    s.webrtc = s.p.SetWebRtc(types::WebRtcPeerStateNew, types::WebRtcIceStateNew, codec);
    s.Step("up");
    ASSERT_EQ(s.p.Tones(), 1u);
    EXPECT_EQ(s.p.toneCodecs[0], *codec ? codec : "PCMA");
  }
}

TEST(CalVoxTone, UnsupportedCodecGivesNoTone) {
  Scenario s;
  s.p.toneless.insert("PCMA");
  s.Run({"dial", "ring", "sdp", "up"});
  EXPECT_EQ(s.Legs(), "webrtc");
  auto w = s.p.logs.Find("Ringing tone not supported for codec");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Attr("codec"), "PCMA");
  EXPECT_EQ(w[0].Attr("callId"), "out1");
}

TEST(CalVoxTone, IsMadeOnlyWhenTheBridgeTakesIt) {
  Scenario s;
  s.Run({"dial", "ring", "sdp-up", "ring", "up", "ring"});
  EXPECT_EQ(s.Legs(), "tone,webrtc");
  EXPECT_EQ(s.p.Tones(), 1u);
}

// ---------------------------------------------------------------- idle timeout

TEST(CalVoxIdle, TimeoutHangsTheCallUpWithTheNoRtpReason) {
  Scenario s;
  s.Run({"dial", "active", "sdp"});
  std::function<void()> idle;
  {
    std::lock_guard lk(s.p.mu);
    idle = s.p.idleActions["out1"];
  }
  ASSERT_TRUE(idle);
  EXPECT_CALL(*s.call, HangupWithReason(_, std::string("Q.850;cause=location;text=\"No RTP stream\"")))
      .WillOnce([&](const base::Context&, const std::string&) {
        s.call->Set(types::SipCallStatusEnded);
        return base::Result<void>();
      });
  idle();
  EXPECT_EQ(s.p.logs.Count("RTP idle timeout, hanging up call"), 1u);
  EXPECT_EQ(s.Legs(), "no bridge");

  // A call the stack no longer knows is left alone.
  EXPECT_CALL(*s.call, HangupWithReason(_, _)).Times(0);
  idle();
}

// ---------------------------------------------------------------- callbacks and operations

TEST(CalVoxCallbacks, RunAfterTheReactionAndWithNoCallForWebRtcChanges) {
  Phone p;
  std::vector<std::string> seen;  // runs on this thread only
  p.phone->OnCallStateChange([&](const std::shared_ptr<types::SipCall>& call) {
    seen.push_back(call ? call->GetID() + ":" + p.Legs(call->GetID()) : "webrtc");
  });
  p.phone->WebRtcStateChanged(base::Context(), "x");  // no peer connection yet
  auto call = p.Outgoing();
  auto w = p.SetWebRtc();
  call->Set(types::SipCallStatusActive);
  p.Report(w, types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  call->Set(types::SipCallStatusEnded);
  p.Report(w, types::WebRtcPeerStateClosed, types::WebRtcIceStateClosed);
  EXPECT_EQ(seen, (std::vector<std::string>{"webrtc", "out1:sip", "webrtc", "out1:no bridge", "webrtc"}));
  EXPECT_EQ(p.logs.Count("WebRTC state change with no active call; ignoring"), 1u);
}

TEST(CalVoxOperations, GetCallOrActiveGivesTheActiveCallOnlyForTheEmptyId) {
  Phone p;
  auto call = p.Outgoing("abc");
  EXPECT_EQ(p.phone->GetCallOrActive(""), call);
  EXPECT_EQ(p.phone->GetCallOrActive("abc"), call);
  EXPECT_EQ(p.phone->GetCallOrActive("other"), nullptr);
}

TEST(CalVoxOperations, DialStartAndRestartPassOnTheirErrors) {
  Phone p;
  EXPECT_CALL(*p.stack, Dial(_, std::string("1002")))
      .WillOnce([](const base::Context&, const std::string&) -> base::Result<std::shared_ptr<types::SipCall>> {
        return base::New("invalid phone number");
      });
  auto d = p.phone->Dial(base::Context(), "1002");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "invalid phone number");

  EXPECT_CALL(*p.stack, Start(_, std::vector<int64_t>{5070, 5072})).WillOnce(Return(base::Result<void>()));
  EXPECT_TRUE(p.phone->Start(base::Context(), {5070, 5072}).ok());

  EXPECT_CALL(*p.manager, RestartCalVox(_, std::string("MTAwMQ")))
      .WillOnce(Return(base::Result<void>(base::New("busy"))));
  auto r = p.phone->Restart(base::Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "busy");
}

TEST(CalVoxOperations, AStackWhoseRegistrationRanOutIsRestartedThroughTheManager) {
  Phone p;
  base::Signal restarted;
  EXPECT_CALL(*p.manager, RestartCalVox(_, std::string("MTAwMQ")))
      .WillOnce([&](const base::Context&, const std::string&) {
        restarted.Set();
        return base::Result<void>();
      });
  p.stack->ReportError(base::New("registration expired"));
  EXPECT_TRUE(restarted.WaitFor(std::chrono::seconds(30)));
}

TEST(CalVoxStop, StopsStackBridgesAndPeerConnectionOnce) {
  Scenario s;
  s.Run({"dial", "active", "sdp", "up"});
  auto bridge = s.p.Bridge("out1");
  EXPECT_CALL(*s.p.stack, Stop(_)).Times(1);
  EXPECT_CALL(*s.webrtc, Close(_)).WillOnce(Return(base::Result<void>(base::New("already closed"))));
  s.p.phone->Stop(base::Context());
  EXPECT_TRUE(bridge->Stopped());
  EXPECT_EQ(s.p.phone->GetBridge("out1"), nullptr);
  EXPECT_EQ(s.p.phone->GetWebRtc(), nullptr);
  EXPECT_EQ(s.p.logs.Count("Failed to close WebRTC"), 1u);
  EXPECT_EQ(s.p.logs.Count("calVox Stopped"), 1u);

  s.p.phone->Stop(base::Context());  // a second stop does nothing
  EXPECT_EQ(s.p.logs.Count("calVox Stopped"), 1u);

  // Nothing is made or kept after the stop.
  EXPECT_EQ(s.p.phone->CreateBridge(base::Context(), "out1"), nullptr);
  auto late = std::make_shared<TestWebRtc>();
  EXPECT_CALL(*late, Close(_)).Times(1);
  s.p.phone->SetWebRtc(late);
  EXPECT_EQ(s.p.phone->GetWebRtc(), nullptr);
  EXPECT_EQ(s.p.Made(), 1u);
}

// ---------------------------------------------------------------- concurrency

// Status changes, WebRTC state changes and peer-connection replacements for
// one call from several tasks at once: no bridge gains a leg after it was
// stopped, and the softphone ends up holding at most the call's one bridge.
TEST(CalVoxConcurrency, ReactionsNeverFeedAForgottenBridge) {
  Phone p;
  auto call = p.Outgoing();
  call->SetStatusOnly(types::SipCallStatusConnecting);
  auto w = p.SetWebRtc();
  std::atomic<bool> stop{false};
  constexpr int kRounds = 300;

  std::thread status([&] {
    const types::SipCallStatus cycle[] = {types::SipCallStatusRinging,    types::SipCallStatusActive,
                                          types::SipCallStatusOnHold,     types::SipCallStatusActive,
                                          types::SipCallStatusEarlyMedia, types::SipCallStatusIdle};
    for (int i = 0; i < kRounds; ++i) call->Set(cycle[i % 6]);
  });
  std::thread webrtc([&] {
    const std::pair<WebRtcPeerState, WebRtcIceState> cycle[] = {
        {types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected},
        {types::WebRtcPeerStateDisconnected, types::WebRtcIceStateDisconnected},
        {types::WebRtcPeerStateConnected, types::WebRtcIceStateCompleted},
        {types::WebRtcPeerStateFailed, types::WebRtcIceStateFailed}};
    for (int i = 0; i < kRounds; ++i) p.Report(w, cycle[i % 4].first, cycle[i % 4].second);
  });
  std::thread offers([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      ASSERT_TRUE(p.phone->CloseWebRtc(base::Context()).ok());
      p.phone->SetWebRtc(w);
    }
  });
  std::thread readers([&] {
    while (!stop) {
      (void)p.phone->GetBridge("out1");
      (void)p.phone->GetWebRtc();
      std::this_thread::yield();
    }
  });
  status.join();
  webrtc.join();
  offers.join();
  stop = true;
  readers.join();

  auto made = p.Bridges();
  ASSERT_GT(made.size(), 0u);
  auto current = p.phone->GetBridge("out1");
  for (auto& b : made) {
    EXPECT_EQ(b->AddsAfterStop(), 0);
    if (b != current) {
      EXPECT_TRUE(b->Stopped());
    }
  }
  p.phone->Stop(base::Context());
  for (auto& b : made) EXPECT_TRUE(b->Stopped());
}

}  // namespace
}  // namespace calvox::calvox
