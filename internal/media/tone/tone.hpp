#pragma once
// The ringing tone: a paced RTP packet source that the softphone puts into a
// ringing call's bridge as the leg "tone". Every Read gives the next 20 ms
// packet of a 425 Hz tone, 1 s on and 4 s off, in the browser side's codec:
// PCMA computed and A-law encoded on the fly, PCMU, G722 and opus from
// tables of pre-encoded frames that cycle. What is written to it is dropped.
//
// Lock: mu_, a leaf. Read holds mu_ while it sleeps out the rest of the
// frame duration, so GetStats, Close and Reset wait up to one frame for the
// packet being produced; the caller of Read must hold no other lock (the
// bridge's pump holds none). A stream that took a sink (SetSink) produces
// its packets on its user's media loop's tick instead, one per tick for every
// ringing call at once, and hands each to the sink there without mu_.
// SetSink does its work on the loop, where the tick's producer lives, with
// no lock held while it waits for the loop.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/media/loop.hpp"
#include "internal/media/stats.hpp"
#include "internal/types/media.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::media::tone {

struct codecParams {
  uint8_t payloadType = 0;
  uint32_t clockRate = 0;  // Hz
  int frameSize = 0;       // samples per packet at the clock rate
  uint32_t timestampIncr = 0;
};

// "PCMA", "PCMU", "G722", "opus" to their parameters (the names compared exactly).
const std::map<types::Codec, codecParams>& codecTable();

struct RingPattern {
  base::Duration OnDuration{};
  base::Duration OffDuration{};
};

// The pre-encoded frames of one 5 s ringing cycle (built once, on first use).
// PCMU: 250 frames of 160 bytes (50 of tone, 200 of 0xFF). G722 at 64 kbit/s:
// 250 of 160 bytes (50 of tone, 200 of encoded silence). Opus at 24 kbit/s,
// 20 ms mono fullband, one frame per packet: 251 of 60 bytes (the tone, then
// silence; packets 66 to 250 are one and the same).
const std::vector<std::vector<uint8_t>>& pcmuRingFrames();
const std::vector<std::vector<uint8_t>>& g722RingFrames();
const std::vector<std::vector<uint8_t>>& opusRingFrames();

// ITU-T G.711 A-law and µ-law of one 16-bit sample.
uint8_t encodePCMA(int16_t sample);
uint8_t encodePCMU(int16_t sample);

// The clock that paces the packets: the steady clock and a sleep of the
// calling thread unless a test sets its own.
struct PaceClock {
  std::function<base::TimePoint()> now;
  std::function<void(base::Duration)> sleep;
};

class RtpStream final : public types::RtpStream {
 public:
  // Use NewToneStream.
  RtpStream(double frequencyHz, double amplitudeScale, std::optional<RingPattern> ringPattern, types::Codec codec,
            codecParams params, std::shared_ptr<StreamStats> stats, Loop& loop = Loop::Get());
  // Takes the sink back.
  ~RtpStream() override;

  // Closes the statistics.
  base::Result<void> Close(const base::Context& ctx) override;
  void Drop() override;
  types::Codec GetCodec() override { return codec_; }
  int64_t GetLocalPort() override { return 0; }
  int64_t GetRemotePort() override { return 0; }
  std::shared_ptr<types::MediaStats> GetStats() override;
  bool IsReady() override { return true; }
  void NotifyStreamChange() override {}
  // The next packet, at least one frame duration after the previous one;
  // fails only when ctx has already ended.
  base::Result<std::optional<types::RtpPacket>> Read(const base::Context& ctx) override;
  // Takes sink: a packet every tick of the media loop (at least one frame
  // apart), handed over on the loop, until the sink is taken back; once a
  // call that takes it back has returned, the sink is not called again.
  bool SetSink(std::shared_ptr<types::RtpSink> sink) override;
  base::Result<void> SetRemoteAddress(const base::Context&, const types::UDPAddr&) override { return base::Ok(); }
  // Drops the packet.
  base::Result<void> Write(const base::Context&, const types::RtpPacket&) override { return base::Ok(); }
  base::Result<void> WriteTelephoneEvent(const base::Context&, uint8_t, const std::vector<uint8_t>&, bool) override {
    return base::Ok();
  }

  // Starts the tone, the sequence numbers and the timestamps again (the
  // pre-encoded frame index and the source stay).
  void Reset();
  // Paces the packets by clock from now on (a test's clock that needs no
  // waiting); the next packet is due one frame after this call.
  void SetPaceClock(PaceClock clock);

 private:
  // Called with mu_ held (by Read).
  void waitForNextPacket() REQUIRES(mu_);
  void generatePayload(std::vector<uint8_t>& out) REQUIRES(mu_);
  // The next packet into out (its storage reused), counted as received.
  void produce(types::RtpPacket& out) REQUIRES(mu_);
  // The tick's producer while a sink is taken; loop-confined.
  struct pacer;
  std::shared_ptr<pacer> pacer_;
  bool isInRingingPeriod() const REQUIRES(mu_);

  const double frequencyHz_;
  const double amplitudeScale_;
  const std::optional<RingPattern> ringPattern_;
  const types::Codec codec_;
  const codecParams params_;
  const std::shared_ptr<StreamStats> stats_;
  Loop& loop_;  // where the pacer ticks

  base::Mutex mu_;
  uint16_t sequenceNumber_ GUARDED_BY(mu_) = 0;
  uint32_t timestamp_ GUARDED_BY(mu_) = 0;
  uint32_t ssrc_ GUARDED_BY(mu_) = 0;
  PaceClock clock_ GUARDED_BY(mu_);
  base::TimePoint lastPacketTime_ GUARDED_BY(mu_);
  int64_t sampleIndex_ GUARDED_BY(mu_) = 0;
  size_t preencFrameIndex_ GUARDED_BY(mu_) = 0;
};

// A tone stream; the error "unsupported codec for tone generator: %s" for a
// codec not in codecTable.
base::Result<std::shared_ptr<RtpStream>> NewToneStream(double frequencyHz, double amplitudeScale,
                                                       std::optional<RingPattern> ringPattern,
                                                       const types::Codec& codec, const std::string& userName,
                                                       const std::string& userHash, const std::string& streamID,
                                                       const std::optional<std::string>& callID);

// The ringing tone: 425 Hz, full amplitude, 1 s on and 4 s off.
base::Result<std::shared_ptr<RtpStream>> NewRingingStream(const types::Codec& codec, const std::string& userName,
                                                          const std::string& userHash, const std::string& streamID,
                                                          const std::optional<std::string>& callID);

}  // namespace calvox::media::tone
