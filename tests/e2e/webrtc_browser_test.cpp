// The WebRTC leg against a real browser: Debian's chromium (headless, fake
// microphone) offers, our WebRtc answers, ICE and DTLS connect on loopback,
// audio flows both ways, the page's data channel opens, and closing the page
// is reported as failed.
#include <gtest/gtest.h>

#include "internal/utils/sdp.hpp"
#include "tests/e2e/testing_browser_call.hpp"

namespace calvox::e2e {
namespace {

TEST(WebRtcBrowserTest, ChromiumConnectsAudioFlowsBothWaysAndAClosedPageFails) {
  BrowserCall call(CALVOX_E2E_DIR "/webrtc_browser.mjs");
  ASSERT_TRUE(call.Connect()) << call.error;
  std::printf("answer within %.1f ms of the offer\n", call.answerTime.count() / 1000.0);

  // The answer carries telephone-event with the browser's payload type.
  auto offer = utils::ParseSdp(call.offer);
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  int te = -1;
  for (const auto& f : offer->Media[0].Formats) {
    auto rm = utils::FindRtpMap(offer->Media[0], static_cast<uint8_t>(std::stoi(f)));
    if (rm && rm->EncodingName == "telephone-event" && rm->ClockRate == 8000) te = rm->PayloadType;
  }
  ASSERT_GE(te, 0);
  EXPECT_NE(call.answer.find("a=rtpmap:" + std::to_string(te) + " telephone-event/8000"), std::string::npos)
      << call.answer;

  // The page's data channel opens and its message is logged.
  EXPECT_TRUE(call.log.WaitFor("Message received on data channel", std::chrono::seconds(10)));
  ASSERT_EQ(call.log.Find("New data channel").size(), 1u);
  EXPECT_EQ(call.log.Find("New data channel")[0].Attr("label"), "chat");
  EXPECT_EQ(call.log.Find("Data channel opened").size(), 1u);
  ASSERT_EQ(call.log.Find("Message received on data channel").size(), 1u);
  EXPECT_EQ(call.log.Find("Message received on data channel")[0].Attr("message"), "hello");

  auto before = call.Stats();
  {
    // The browser's microphone keeps arriving while we send nothing.
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    getrusage(RUSAGE_SELF, &r1);
    auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    std::printf("idle connected: CPU %.2f ms per second\n", 1000 * (cpu(r1) - cpu(r0)) / 3);
  }
  auto audio = call.RunAudio(std::chrono::seconds(4));
  auto after = call.Stats();
  std::printf("sent %llu, read %llu packets in %.1f s; CPU %.2f ms per call-second\n",
              static_cast<unsigned long long>(audio.sent), static_cast<unsigned long long>(audio.received),
              audio.wallSeconds, 1000 * audio.cpuSeconds / audio.wallSeconds);
  EXPECT_EQ(after["connectionState"], "connected") << after.dump();
  ASSERT_TRUE(after.contains("inboundPackets")) << after.dump();
  EXPECT_GT(after["inboundPackets"].get<int64_t>(), before.value("inboundPackets", int64_t{0}) + 100)
      << "the browser receives our tone";
  EXPECT_GT(audio.received, 100u) << "we read the browser's microphone";
  EXPECT_TRUE(call.log.WaitFor("WebRTC remote track received"));
  EXPECT_EQ(call.WebRtc()->GetRtpStream()->GetCodec(), "PCMA");

  call.ClosePage();
  auto t0 = std::chrono::steady_clock::now();
  bool failed = call.log.WaitFor(
      [](const std::vector<base::LogCapture::Entry>& entries) {
        for (const auto& r : entries) {
          if (r.message == "Connection state changed" && r.Attr("state") == "failed") return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string states;
  for (const auto& r : call.log.Find("Connection state changed")) states += " " + r.Attr("state");
  std::printf("closed page reported failed after %.1f s; connection states:%s\n", s, states.c_str());
  EXPECT_TRUE(failed) << call.WebRtc()->GetStateString();
  EXPECT_LT(s, 15.0);
}

}  // namespace
}  // namespace calvox::e2e
