/*
 * Makes the packets of a tone stream, by one of two paths: Read sleeps out the frame and returns a
 * packet, or a ticker on the media loop pushes one to a sink each tick. Both go through produce
 * under mu_, so sequence number, timestamp and tone position run on when the stream changes from
 * one path to the other. The payload is copied from a cyclic table or computed and A-law encoded
 * sample by sample.
 */
#include "internal/media/tone/tone.hpp"

#include "internal/media/loop.hpp"
#include "pkg/base/mutex.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace calvox::media::tone {

namespace {

// The low 32 bits of the wall clock in nanoseconds. They wrap about every 4.3 s, so two streams
// are likely, but not certain, to differ.
uint32_t clockSsrc() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count());
}

// The pre-encoded table of codec, or null when its payload is computed.
const std::vector<std::vector<uint8_t>>* preencodedFrames(const types::Codec& codec) {
  if (codec == "G722") return &g722RingFrames();
  if (codec == "PCMU") return &pcmuRingFrames();
  if (codec == "opus") return &opusRingFrames();
  return nullptr;
}

int64_t samplesIn(base::Duration d, uint32_t clockRate) {
  return static_cast<int64_t>(std::chrono::duration<double>(d).count() * clockRate);
}

}  // namespace

// The table is never freed, so references to it stay valid during static destruction. G722 has an
// RTP clock of 8000 although it samples at 16 kHz; 160 / 8000 and 960 / 48000 both make 20 ms.
const std::map<types::Codec, codecParams>& codecTable() {
  static const auto& table = *new std::map<types::Codec, codecParams>{
      {"PCMA", {8, 8000, 160, 160}},
      {"PCMU", {0, 8000, 160, 160}},
      {"G722", {9, 8000, 160, 160}},
      {"opus", {96, 48000, 960, 960}},
  };
  return table;
}

// Finds the segment from the highest set bit, then takes the four bits below it. For 1000, e is 2,
// the mantissa is (1000 >> 5) & 15 = 15, and 0x2F ^ 0xD5 gives 0xFA.
uint8_t encodePCMA(int16_t sample) {
  int mask = 0xD5;
  int m = sample;
  if (sample < 0) {
    mask = 0x55;
    // Computed as int, so -32768 becomes 32767 without overflow, and -1 becomes 0.
    m = -static_cast<int>(sample) - 1;
  }
  if (m > 32635) m = 32635;
  int e = 0;
  if (m >= 0x4000) {
    e = 7;
  } else if (m >= 0x2000) {
    e = 6;
  } else if (m >= 0x1000) {
    e = 5;
  } else if (m >= 0x800) {
    e = 4;
  } else if (m >= 0x400) {
    e = 3;
  } else if (m >= 0x200) {
    e = 2;
  } else if (m >= 0x100) {
    e = 1;
  }
  // Segments 0 and 1 have the same step size, so both shift by 4.
  const int mantissa = e < 2 ? (m >> 4) & 0x0F : (m >> (e + 3)) & 0x0F;
  return static_cast<uint8_t>(((e << 4) | mantissa) ^ mask);
}

// lastPacketTime_ is read from clock_, so clock_ must stay declared before it in the class.
// Starting at the present time makes the first Read wait for a frame too.
RtpStream::RtpStream(double frequencyHz, double amplitudeScale, std::optional<RingPattern> ringPattern,
                     types::Codec codec, codecParams params, std::shared_ptr<StreamStats> stats, Loop& loop)
    : frequencyHz_(frequencyHz),
      amplitudeScale_(amplitudeScale),
      ringPattern_(ringPattern),
      codec_(std::move(codec)),
      params_(params),
      stats_(std::move(stats)),
      loop_(loop),
      ssrc_(clockSsrc()),
      clock_{[] { return base::Clock::now(); }, [](base::Duration d) { std::this_thread::sleep_for(d); }},
      lastPacketTime_(clock_.now()) {}

void RtpStream::SetPaceClock(PaceClock clock) {
  base::MutexLock lock(mu_);
  clock_ = std::move(clock);
  // A time taken from the old clock can't be compared with the new one.
  lastPacketTime_ = clock_.now();
}

base::Result<std::shared_ptr<RtpStream>> NewToneStream(double frequencyHz, double amplitudeScale,
                                                       std::optional<RingPattern> ringPattern,
                                                       const types::Codec& codec, const std::string& userName,
                                                       const std::string& userHash, const std::string& streamID,
                                                       const std::optional<std::string>& callID) {
  auto it = codecTable().find(codec);
  // Fails before any statistics are created for the stream.
  if (it == codecTable().end()) return base::New(fmt::format("unsupported codec for tone generator: {}", codec));
  (void)preencodedFrames(codec);  // built here rather than in the first paced Read
  auto stats = NewStreamStatsWithMetrics(userName, userHash, streamID, callID);
  return std::make_shared<RtpStream>(frequencyHz, amplitudeScale, ringPattern, codec, it->second, std::move(stats),
                                     Loop::For(userName));
}

base::Result<std::shared_ptr<RtpStream>> NewRingingStream(const types::Codec& codec, const std::string& userName,
                                                          const std::string& userHash, const std::string& streamID,
                                                          const std::optional<std::string>& callID) {
  return NewToneStream(425.0, 1.0, RingPattern{std::chrono::seconds(1), std::chrono::seconds(4)}, codec, userName,
                       userHash, streamID, callID);
}

base::Result<void> RtpStream::Close(const base::Context&) {
  base::MutexLock lock(mu_);
  // Only the statistics end here: a pacer goes on ticking until its sink is taken back or the
  // stream is destroyed.
  stats_->Close();
  return base::Ok();
}

// Takes no lock, so it does not wait behind a Read that is sleeping; the pointer itself is const.
void RtpStream::Drop() { stats_->AddDropped(); }

std::shared_ptr<types::MediaStats> RtpStream::GetStats() {
  base::MutexLock lock(mu_);
  return stats_;
}

// lastPacketTime_ stays, so the next Read is still paced by the packet before the reset.
void RtpStream::Reset() {
  base::MutexLock lock(mu_);
  sampleIndex_ = 0;
  sequenceNumber_ = 0;
  timestamp_ = 0;
}

void RtpStream::waitForNextPacket() {
  const auto frame = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(params_.frameSize) / static_cast<double>(params_.clockRate) * 1e9));
  const auto since = clock_.now() - lastPacketTime_;
  // With a 20 ms frame and 5 ms gone, this sleeps 15 ms. A late call doesn't sleep, and the delay
  // is not made up, as produce restarts the interval from its own time.
  if (since < frame) clock_.sleep(frame - since);
}

bool RtpStream::isInRingingPeriod() const {
  if (!ringPattern_.has_value()) return true;
  // For 1 s on and 4 s off at 8000 Hz the cycle is 40000 samples: 0 to 7999 sound, 8000 to 39999
  // are silent, and 40000 sounds again.
  const int64_t cycle = samplesIn(ringPattern_->OnDuration + ringPattern_->OffDuration, params_.clockRate);
  // Also keeps the modulo below from dividing by zero.
  if (cycle <= 0) return true;  // a cycle shorter than one sample: a continuous tone
  return sampleIndex_ % cycle < samplesIn(ringPattern_->OnDuration, params_.clockRate);
}

void RtpStream::generatePayload(std::vector<uint8_t>& out) {
  if (const auto* frames = preencodedFrames(codec_); frames != nullptr && !frames->empty()) {
    // Cycles through the table: with 250 frames, index 250 gives frame 0 again.
    out = (*frames)[preencFrameIndex_ % frames->size()];
    ++preencFrameIndex_;
    return;
  }
  out.resize(static_cast<size_t>(params_.frameSize));
  const double omega = frequencyHz_ * 2 * std::numbers::pi;
  for (auto& byte : out) {
    int16_t sample = 0;
    if (isInRingingPeriod()) {
      sample = static_cast<int16_t>(std::sin((static_cast<double>(sampleIndex_) / params_.clockRate) * omega) *
                                    amplitudeScale_ * 20000.0);
    }
    // Silence is encoded and counted like the tone, so packets keep flowing in the off period and
    // the pattern moves on.
    byte = encodePCMA(sample);
    ++sampleIndex_;
  }
}

void RtpStream::produce(types::RtpPacket& out) {
  generatePayload(out.Payload);
  auto& h = out.Header;
  h.PayloadType = params_.payloadType;
  h.SequenceNumber = sequenceNumber_;
  h.Timestamp = timestamp_;
  h.SSRC = ssrc_;
  // Wraps from 65535 to 0, as RTP sequence numbers do.
  sequenceNumber_ = static_cast<uint16_t>(sequenceNumber_ + 1);
  timestamp_ += params_.timestampIncr;
  lastPacketTime_ = clock_.now();
  stats_->AddReceived();
  // 12 bytes are the fixed RTP header.
  stats_->AddReceivedBytes(out.Payload.size() + 12);
}

base::Result<std::optional<types::RtpPacket>> RtpStream::Read(const base::Context& ctx) {
  // The context is checked only here; if it ends during the sleep, the packet is still returned.
  if (auto err = ctx.Err(); !err.ok()) return err;
  std::optional<types::RtpPacket> packet(std::in_place);
  base::MutexLock lock(mu_);
  waitForNextPacket();
  produce(*packet);
  return packet;
}

// One packet a tick: the tick's interval is the frame duration of every
// codec of the table (20 ms), and ticks are never closer than that.
struct RtpStream::pacer final : Loop::Ticker {
  pacer(RtpStream* s, std::shared_ptr<types::RtpSink> k) : stream(s), sink(std::move(k)) {}
  bool OnTick(base::TimePoint) override {
    {
      // The lock is released before the sink is called, so a sink that calls back into GetStats or
      // Reset does not block on it.
      base::MutexLock lock(stream->mu_);
      stream->produce(packet);
    }
    sink->OnRtp(packet);
    return true;
  }
  // The stream takes its pacer off the tick before it goes.
  RtpStream* const stream;
  const std::shared_ptr<types::RtpSink> sink;
  types::RtpPacket packet;  // loop-confined
};

bool RtpStream::SetSink(std::shared_ptr<types::RtpSink> sink) {
  // On the loop, which orders the calls and owns the pacer: no lock of the
  // stream's is held while the loop is waited for.
  Loop& loop = loop_;
  loop.Run([&] {
    // The same sink again keeps its pacer. A different one replaces it, the old ticker going
    // first, so a stream never has two.
    if (pacer_ != nullptr && sink == pacer_->sink) return;
    if (pacer_ != nullptr) {
      loop.RemoveTicker(pacer_.get());
      pacer_ = nullptr;
    }
    if (sink == nullptr) return;
    pacer_ = std::make_shared<pacer>(this, std::move(sink));
    loop.AddTicker(pacer_);
  });
  return true;
}

// The pacer holds a raw pointer to the stream, so it must be off the loop before the members are
// destroyed.
RtpStream::~RtpStream() { (void)SetSink(nullptr); }

}  // namespace calvox::media::tone
