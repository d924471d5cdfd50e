// The softphone's reactions with the real SIP stack registered at kamailio,
// calling a sipp far end that answers a codec re-INVITE only after a pause.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/calvox/calvox.hpp"
#include "internal/calvox/testing_fakes.hpp"
#include "internal/calvox/testing_peers.hpp"

namespace calvox::calvox {

using namespace e2e;  // NOLINT

namespace {

std::string Data(const std::string& name) { return std::string(CALVOX_TESTDATA_DIR) + "/" + name; }

std::string legs(const std::shared_ptr<types::MediaRouter>& bridge) {
  if (!bridge) return "no bridge";
  auto ids = bridge->GetStreamIds();
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

}  // namespace

// The browser's codec differs from the call's: "webrtc" waits for the
// re-INVITE, which the slow PBX answers late. Meanwhile the peer connection
// loses its connection; that change takes effect at once, and the leg that
// waited does not join when the answer comes.
TEST(SoftphoneWithSipp, AWebRtcChangeTakesEffectWhileASlowPbxHoldsTheCodecReinvite) {
  if (!braxo::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  const int farPort = FreeUdpPort();
  base::TempDir farDir;
  Kamailio pbx(Data("kamailio.cfg.in"),
               {{"@HELD@", std::to_string(farPort)}, {"@TARGET@", std::to_string(FreeUdpPort())}});
  ASSERT_TRUE(pbx.Running()) << "kamailio did not start";
  braxo::Sipp far(
      {"-sf", Data("slow_reinvite.xml"), "-key", "rtpport", std::to_string(FreeUdpPort()), "-timeout", "60s"}, farPort,
      farDir.path());

  base::LogCapture logs;
  sip::stack::testing::StackOptions o;
  o.pbxPort = pbx.Port();
  auto stack = sip::stack::testing::NewTestStack(o, logs.Logger());
  Options opts;
  testing::Settler settler;
  settler.Track(opts);
  opts.NewBridge = [](const base::Logger&, const std::string&, const std::string&, const std::string& callId,
                      std::function<void()>) { return std::make_shared<testing::FakeBridge>(callId); };
  auto phone = NewCalVox(logs.Logger(), stack, nullptr, opts);
  settler.Watch(*phone);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(phone->Start(ctx, {}).ok());
  ASSERT_TRUE(phone->Dial(ctx, "held").ok());
  ASSERT_TRUE(Eventually([&] {
    auto c = phone->GetActiveCall();
    return c && c->GetStatus() == types::SipCallStatusActive;
  })) << ReadText(farDir.File("errors.log"));
  auto call = phone->GetActiveCall();
  const std::string callId = call->GetID();
  ASSERT_EQ(call->GetCodec(), "PCMU");

  auto w = std::make_shared<testing::TestWebRtc>("PCMA");
  phone->SetWebRtc(w);
  ASSERT_EQ(legs(phone->GetBridge(callId)), "sip");

  // Connected: the codecs differ, the re-INVITE goes out and the PBX sits on it.
  w->SetStates(types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  phone->WebRtcStateChanged(ctx, "handshake-1");
  ASSERT_TRUE(Eventually([&] {
    return sip::stack::testing::SippReceived(farDir.File("messages.log"), "INVITE").size() == 2;
  })) << ReadText(farDir.File("errors.log"));

  // Lost while the re-INVITE waits: the reaction runs now, not after the answer.
  w->SetStates(types::WebRtcPeerStateDisconnected, types::WebRtcIceStateDisconnected);
  phone->WebRtcStateChanged(ctx, "handshake-1");
  // (A call's status change can be reacted to twice on a loaded machine, so
  // the disconnection's own line is waited for, not a count of them.)
  ASSERT_TRUE(logs.WaitFor([](const std::vector<base::LogCapture::Entry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const base::LogCapture::Entry& e) {
      return e.message == "WebRTC connection state change" && e.Attr("state") == "disconnected";
    });
  }));
  EXPECT_EQ(call->GetCodec(), "PCMU") << "the reaction waited for the re-INVITE's answer";
  EXPECT_EQ(legs(phone->GetBridge(callId)), "sip");

  // The answer comes; "webrtc", no longer connected, stays out.
  ASSERT_TRUE(Eventually([&] { return call->GetCodec() == "PCMA"; }));
  settler.Settle(*phone);
  EXPECT_EQ(legs(phone->GetBridge(callId)), "sip");
  EXPECT_EQ(logs.Count("Re-INVITE failed, codecs remain mismatched"), 0u);

  // Connected again: the codecs match now and "webrtc" joins at once.
  w->SetStates(types::WebRtcPeerStateConnected, types::WebRtcIceStateConnected);
  phone->WebRtcStateChanged(ctx, "handshake-1");
  settler.Settle(*phone);
  EXPECT_EQ(legs(phone->GetBridge(callId)), "sip,webrtc");
  EXPECT_EQ(logs.Count("Codec match"), 1u);

  phone->Stop(ctx);
  EXPECT_EQ(far.Wait(), 0) << ReadText(farDir.File("errors.log"));
}

}  // namespace calvox::calvox
