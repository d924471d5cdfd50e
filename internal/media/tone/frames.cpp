// The pre-encoded ringing frames: one 5 s cycle of the 425 Hz tone (peak
// 20000, 1 s on, 4 s off) per codec, encoded once on first use with our own
// µ-law encoder, spandsp's G.722 encoder and libopus.
#include <opus.h>

#include <cmath>
#include <numbers>

#include "internal/media/tone/g722_internal.hpp"
#include "internal/media/tone/tone.hpp"

namespace calvox::media::tone {

namespace {

constexpr double kToneHz = 425.0;
constexpr double kPeak = 20000.0;
constexpr int kCycleSeconds = 5;
constexpr int kFramesPerSecond = 50;  // 20 ms frames

// Sample n of the tone at rate, as the on-the-fly generator computes it.
int16_t toneSample(int64_t n, double rate) {
  return static_cast<int16_t>(std::sin((static_cast<double>(n) / rate) * (kToneHz * 2 * std::numbers::pi)) * kPeak);
}

std::vector<int16_t> frameSamples(int frame, int samplesPerFrame, double rate) {
  std::vector<int16_t> pcm(static_cast<size_t>(samplesPerFrame), 0);
  if (frame < kFramesPerSecond) {
    for (int i = 0; i < samplesPerFrame; ++i) pcm[i] = toneSample(int64_t{frame} * samplesPerFrame + i, rate);
  }
  return pcm;
}

std::vector<std::vector<uint8_t>> buildPcmu() {
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < kCycleSeconds * kFramesPerSecond; ++f) {
    auto pcm = frameSamples(f, 160, 8000.0);
    std::vector<uint8_t> out(160);
    for (size_t i = 0; i < pcm.size(); ++i) out[i] = encodePCMU(pcm[i]);
    frames.push_back(std::move(out));
  }
  return frames;
}

// G.722 at 64 kbit/s takes 16 kHz samples: 320 per 20 ms frame, 160 bytes out.
std::vector<std::vector<uint8_t>> buildG722() {
  std::vector<std::vector<uint8_t>> frames;
  g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
  if (enc == nullptr) return frames;
  for (int f = 0; f < kCycleSeconds * kFramesPerSecond; ++f) {
    auto pcm = frameSamples(f, 320, 16000.0);
    std::vector<uint8_t> out(160);
    const int n = g722_encode(enc, out.data(), pcm.data(), static_cast<int>(pcm.size()));
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    frames.push_back(std::move(out));
  }
  g722_encode_free(enc);
  return frames;
}

// Opus: CELT only (restricted low delay), constant 24 kbit/s, so every 20 ms
// frame is exactly 60 bytes with a single-frame TOC byte. After the tone the
// encoder is fed silence until packet 66, which then repeats to the cycle's end.
std::vector<std::vector<uint8_t>> buildOpus() {
  constexpr int kPackets = 251, kLastEncoded = 66, kBytes = 60, kSamples = 960;
  std::vector<std::vector<uint8_t>> frames;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (enc == nullptr || err != OPUS_OK) return frames;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  for (int f = 0; f <= kLastEncoded; ++f) {
    auto pcm = frameSamples(f, kSamples, 48000.0);
    std::vector<uint8_t> out(kBytes);
    const int n = opus_encode(enc, pcm.data(), kSamples, out.data(), kBytes);
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    frames.push_back(std::move(out));
  }
  opus_encoder_destroy(enc);
  while (frames.size() < kPackets) frames.push_back(frames.back());
  return frames;
}

}  // namespace

uint8_t encodePCMU(int16_t sample) {
  constexpr int kBias = 0x84, kClip = 32635;
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  if (s > kClip) s = kClip;
  s += kBias;
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

const std::vector<std::vector<uint8_t>>& pcmuRingFrames() {
  static const auto& frames = *new std::vector<std::vector<uint8_t>>(buildPcmu());
  return frames;
}

const std::vector<std::vector<uint8_t>>& g722RingFrames() {
  static const auto& frames = *new std::vector<std::vector<uint8_t>>(buildG722());
  return frames;
}

const std::vector<std::vector<uint8_t>>& opusRingFrames() {
  static const auto& frames = *new std::vector<std::vector<uint8_t>>(buildOpus());
  return frames;
}

}  // namespace calvox::media::tone
