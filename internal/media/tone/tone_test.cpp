// The ringing tone: codecs, cadence, pacing, the encoders and the frame tables.
#include "internal/media/tone/tone.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "internal/media/testing_meter.hpp"
#include "internal/media/tone/g722_internal.hpp"

namespace calvox::media::tone {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

base::Context bg() { return base::Context::Background(); }

std::shared_ptr<RtpStream> ringing(const types::Codec& codec) {
  auto s = NewRingingStream(codec, "alice", "YWxpY2U", "tone", std::string("call-1@pbx"));
  if (!s.ok()) ADD_FAILURE() << s.error().Message();
  return s.ok() ? *s : nullptr;
}

// A pacing clock that only moves when the stream sleeps or the test says so.
// Used by one reader thread at a time.
struct FakePace {
  base::TimePoint t = base::Clock::now();
  PaceClock Clock() {
    return {[this] { return t; }, [this](base::Duration d) { t += d; }};
  }
};

types::RtpPacket read(RtpStream& s) {
  auto r = s.Read(bg());
  if (!r.ok() || !r->has_value()) {
    ADD_FAILURE() << "no packet";
    return {};
  }
  return **r;
}

double rms(const std::vector<int16_t>& pcm) {
  double sum = 0;
  for (int16_t v : pcm) sum += static_cast<double>(v) * v;
  return pcm.empty() ? 0 : std::sqrt(sum / static_cast<double>(pcm.size()));
}

TEST(Tone, OnlyTheFourCodecNamesAreAccepted) {
  for (const char* codec : {"pcma", "Opus", "g722", "G729", ""}) {
    auto s = NewRingingStream(codec, "u", "h", "tone", std::nullopt);
    ASSERT_FALSE(s.ok()) << codec;
    EXPECT_EQ(s.error().Message(), std::string("unsupported codec for tone generator: ") + codec);
  }
  for (const auto& [codec, params] : codecTable()) {
    auto s = NewRingingStream(codec, "u", "h", "tone", std::nullopt);
    ASSERT_TRUE(s.ok()) << codec;
    EXPECT_EQ((*s)->GetCodec(), codec);
    EXPECT_EQ(params.frameSize * 1000 / static_cast<int>(params.clockRate), 20) << codec;
  }
}

TEST(Tone, G711EncodersGiveTheStandardBytes) {
  const std::pair<int16_t, uint8_t> alaw[] = {{0, 0xD5},     {200, 0xD9},    {-1, 0x55},
                                              {32767, 0xAA}, {-32768, 0x2A}, {4095, 0x9A}};
  for (auto [sample, want] : alaw) EXPECT_EQ(encodePCMA(sample), want) << sample;
  const std::pair<int16_t, uint8_t> ulaw[] = {{0, 0xFF}, {-1, 0x7F}, {32767, 0x80}, {-32768, 0x00}, {100, 0xF2}};
  for (auto [sample, want] : ulaw) EXPECT_EQ(encodePCMU(sample), want) << sample;
}

// One 5 s cycle (and a packet more) read from three codecs at once.
TEST(Tone, ACycleIsOneSecondOfToneAndFourOfSilencePacedAtTwentyMilliseconds) {
  constexpr int kPackets = 252;
  struct Run {
    types::Codec codec;
    std::vector<types::RtpPacket> packets;
    base::Duration took{};
  };
  std::vector<Run> runs = {{"PCMA", {}, {}}, {"PCMU", {}, {}}, {"opus", {}, {}}};
  std::vector<std::thread> readers;
  for (auto& run : runs) {
    readers.emplace_back([&run] {
      auto s = ringing(run.codec);
      if (s == nullptr) return;
      FakePace pace;
      s->SetPaceClock(pace.Clock());
      const auto start = pace.t;
      for (int i = 0; i < kPackets; ++i) run.packets.push_back(read(*s));
      run.took = pace.t - start;
    });
  }
  for (auto& t : readers) t.join();

  for (const auto& run : runs) {
    SCOPED_TRACE(run.codec);
    ASSERT_EQ(run.packets.size(), size_t{kPackets});
    const auto& params = codecTable().at(run.codec);
    EXPECT_GE(run.took, (kPackets - 1) * 20ms);  // paced, never faster
    for (int i = 0; i < kPackets; ++i) {
      const auto& h = run.packets[i].Header;
      EXPECT_EQ(h.SequenceNumber, i);
      EXPECT_EQ(h.Timestamp, i * params.timestampIncr);
      EXPECT_EQ(h.PayloadType, params.payloadType);
      EXPECT_EQ(h.SSRC, run.packets[0].Header.SSRC);
      EXPECT_FALSE(h.Marker);
    }
  }

  // PCMA: the tone computed sample by sample, then A-law silence.
  const auto& pcma = runs[0].packets;
  for (int i = 0; i < 160; ++i) {
    const auto sample = static_cast<int16_t>(std::sin((i / 8000.0) * (425.0 * 2 * std::numbers::pi)) * 20000.0);
    ASSERT_EQ(pcma[0].Payload[i], encodePCMA(sample)) << i;
  }
  for (int p = 0; p < 250; ++p) {
    const bool silent = pcma[p].Payload == Bytes(160, 0xD5);
    EXPECT_EQ(silent, p >= 50) << "packet " << p + 1;
  }
  EXPECT_EQ(pcma[250].Payload, pcma[0].Payload);  // packet 251 starts the tone again
  EXPECT_EQ(pcma[251].Payload, pcma[1].Payload);

  // PCMU and opus hand out their tables in order, cycling.
  const auto& pcmu = runs[1].packets;
  for (int p = 0; p < 250; ++p) EXPECT_EQ(pcmu[p].Payload, pcmuRingFrames()[p]) << p;
  EXPECT_EQ(pcmu[250].Payload, pcmu[0].Payload);
  const auto& opus = runs[2].packets;
  for (int p = 0; p < 251; ++p) EXPECT_EQ(opus[p].Payload, opusRingFrames()[p]) << p;
  EXPECT_EQ(opus[251].Payload, opus[0].Payload);
}

TEST(Tone, ReadsAreAtLeastOneFrameApartAndALateReadDoesNotWait) {
  auto s = ringing("PCMA");
  FakePace pace;
  s->SetPaceClock(pace.Clock());
  (void)read(*s);
  const auto t1 = pace.t;
  (void)read(*s);
  EXPECT_GE(pace.t - t1, 18ms);

  // A read 50 ms after the previous one has nothing to wait for.
  base::Duration best = 1s;
  for (int i = 0; i < 3; ++i) {
    pace.t += 50ms;
    const auto t = pace.t;
    (void)read(*s);
    best = std::min<base::Duration>(best, pace.t - t);
  }
  EXPECT_LT(best, 15ms);
}

TEST(Tone, ResetStartsTheToneAndNumberingAgain) {
  auto s = ringing("PCMA");
  const auto first = read(*s);
  (void)read(*s);
  (void)read(*s);
  s->Reset();
  const auto again = read(*s);
  EXPECT_EQ(again.Header.SequenceNumber, 0);
  EXPECT_EQ(again.Header.Timestamp, 0u);
  EXPECT_EQ(again.Header.SSRC, first.Header.SSRC);
  EXPECT_EQ(again.Payload, first.Payload);
}

TEST(Tone, TheLegCountsWhatItMakesAndDropsWhatIsWritten) {
  testing::TestMeter meter;
  auto s = ringing("PCMA");
  ASSERT_TRUE(s->Write(bg(), types::RtpPacket{}).ok());
  ASSERT_TRUE(s->WriteTelephoneEvent(bg(), 101, {1, 2, 3, 4}, true).ok());
  ASSERT_TRUE(s->SetRemoteAddress(bg(), types::UDPAddr{}).ok());
  (void)read(*s);
  (void)read(*s);
  auto stats = s->GetStats();
  EXPECT_EQ(stats->PacketsReceived(), 2u);
  EXPECT_EQ(stats->PacketsSent(), 0u);
  EXPECT_EQ(stats->BytesTransferred(), 0u);
  auto series = meter.Collect();
  ASSERT_EQ(series.count("tone"), 1u);
  EXPECT_EQ(series["tone"].values["calvox.stream.bytes.read"], 2 * (160 + 12));
  EXPECT_EQ(series["tone"].attrs["call.id"], "call-1@pbx");
  EXPECT_TRUE(s->IsReady());
  EXPECT_EQ(s->GetLocalPort(), 0);
  EXPECT_EQ(s->GetRemotePort(), 0);
  ASSERT_TRUE(s->Close(bg()).ok());
  EXPECT_TRUE(meter.Collect().empty());

  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  auto r = s->Read(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
}

TEST(Tone, ThePcmuTableIsTheMuLawToneThenMuLawSilence) {
  const auto& frames = pcmuRingFrames();
  ASSERT_EQ(frames.size(), 250u);
  for (size_t f = 0; f < frames.size(); ++f) {
    ASSERT_EQ(frames[f].size(), 160u);
    if (f >= 50) {
      EXPECT_EQ(frames[f], Bytes(160, 0xFF)) << f;
    }
  }
  for (int i = 0; i < 160; ++i) {
    const int n = 49 * 160 + i;
    const auto sample = static_cast<int16_t>(std::sin((n / 8000.0) * (425.0 * 2 * std::numbers::pi)) * 20000.0);
    ASSERT_EQ(frames[49][i], encodePCMU(sample));
  }
}

TEST(Tone, TheG722TableDecodesToTheToneThenSilence) {
  const auto& frames = g722RingFrames();
  ASSERT_EQ(frames.size(), 250u);
  g722_decode_state_t* dec = g722_decode_init(nullptr, 64000, 0);
  ASSERT_NE(dec, nullptr);
  for (size_t f = 0; f < frames.size(); ++f) {
    ASSERT_EQ(frames[f].size(), 160u) << f;
    std::vector<int16_t> pcm(320);
    ASSERT_EQ(g722_decode(dec, pcm.data(), frames[f].data(), 160), 320);
    if (f >= 5 && f < 50) {  // 20000 peak: about 14000 RMS
      EXPECT_GT(rms(pcm), 8000) << f;
    }
    if (f >= 55) {
      EXPECT_LT(rms(pcm), 200) << f;
    }
  }
  g722_decode_free(dec);
}

TEST(Tone, TheOpusTableIsSingleFrameFullbandPacketsOfSixtyBytes) {
  const auto& frames = opusRingFrames();
  ASSERT_EQ(frames.size(), 251u);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  for (size_t f = 0; f < frames.size(); ++f) {
    ASSERT_EQ(frames[f].size(), 60u) << f;
    const uint8_t toc = frames[f][0];
    EXPECT_EQ(toc & 0x03, 0) << f;  // one frame in the packet
    EXPECT_EQ(toc & 0x04, 0) << f;  // mono
    EXPECT_EQ(opus_packet_get_bandwidth(frames[f].data()), OPUS_BANDWIDTH_FULLBAND) << f;
    EXPECT_EQ(opus_packet_get_samples_per_frame(frames[f].data(), 48000), 960) << f;
    if (f > 66) {
      EXPECT_EQ(frames[f], frames[66]) << f;
    }
    std::vector<int16_t> pcm(960);
    ASSERT_EQ(opus_decode(dec, frames[f].data(), 60, pcm.data(), 960, 0), 960) << f;
    if (f >= 5 && f < 50) {
      EXPECT_GT(rms(pcm), 8000) << f;
    }
    if (f >= 60) {
      EXPECT_LT(rms(pcm), 200) << f;
    }
  }
  opus_decoder_destroy(dec);
}

}  // namespace
}  // namespace calvox::media::tone
