#pragma once
// The RTP bridge of one SIP call: relays RTP between at most two legs
// ("sip", "webrtc", "tone"). A leg whose stream pushes its packets (SetSink:
// the service's own legs, served on the media loop) has every packet
// written to the other leg in the wake-up that received it, and its pump is
// book-keeping on the call's user's media loop's tick: each window of one read time-out
// without a packet counts as an empty read. A leg whose stream only reads
// gets a pump task that reads it (100 ms per read) and writes every packet
// to the other leg. Each leg with an RTCP stream has it drained on the tick
// every 100 ms. A leg that reads nothing for rtpIdleTimeoutDrops passes in a
// row, other than "webrtc" and "tone", runs the idle-timeout action on a
// task of its own and is no longer read, while it stays in place. The
// bridge never closes the streams of its legs; removing a leg closes only
// the leg's statistics.
//
// Lock order: the bridge's lock, then a leg's statistics (UpdateCallID,
// Register and Close run under it, so that a leg's gauges follow its
// presence exactly even when legs come and go concurrently; the gauge
// callback takes only the statistics' own lock), then the meter. A new leg's
// NotifyStreamChange and GetStats also run under the bridge's lock, so a leg
// must not call back into the bridge from those; every other stream
// operation runs without it. Pumps, ticks and drains hold the bridge's
// shared state and their legs by shared ownership, never join anything, and
// leave within one read time-out (or tick) of RemoveStream, Stop or the
// bridge's destruction. The idle action never runs on the pump or tick it
// stops. On the media loop the bridge takes only its shared lock, briefly:
// for a packet or a leg's pass only when a leg came or went since it last
// looked, and on the tick for each RTCP read (every rtcpInterval), the state
// line and the idle action.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "internal/types/media.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/signal.hpp"

namespace calvox::media::bridge {

// Consecutive empty reads after which a pump gives up on its leg.
constexpr int64_t rtpIdleTimeoutDrops = 9000;

// "rtpBridge supports only 2 streams"
const base::Error& ErrTooManyStreams();
// "rtpBridge stopped": AddStream after Stop.
const base::Error& ErrBridgeStopped();

// The pump's timings; the defaults are the service's. Tests shorten them.
struct Timings {
  base::Duration readTimeout = std::chrono::milliseconds(100);
  base::Duration writeTimeout = std::chrono::milliseconds(100);
  base::Duration notReadyWait = std::chrono::milliseconds(100);
  base::Duration emptyReadBackoff = std::chrono::milliseconds(20);
  base::Duration stateLogInterval = std::chrono::seconds(10);
  base::Duration rtcpInterval = std::chrono::milliseconds(100);
  base::Duration rtcpReadTimeout = std::chrono::milliseconds(50);
  int64_t idleDrops = rtpIdleTimeoutDrops;
};

class RtpBridge final : public types::MediaRouter {
 public:
  // Use NewRtpBridge.
  RtpBridge(base::Logger log, std::string userName, std::string userHash, std::optional<std::string> callID,
            Timings timings);
  // Stops the pumps of the legs still present (without spans or log lines).
  ~RtpBridge() override;

  // The idle-timeout action (replaces an earlier one). It runs on a task of
  // its own and may stop the bridge; hold the bridge weakly in it.
  void OnIdleTimeout(std::function<void()> action);

  // Adds a leg and starts its pump and RTCP drain (rtcp may be null). A
  // present id is kept and no error is returned; a third leg is refused.
  base::Result<void> AddStream(const base::Context& ctx, const std::string& id, std::shared_ptr<types::RtpStream> rtp,
                               std::shared_ptr<types::RtcpStream> rtcp) override;
  std::shared_ptr<types::RtpStream> GetRtpStream(const std::string& id) override;
  std::vector<std::string> GetStreamIds() override;
  // Stops the leg's tasks and closes its statistics; an absent id is no error.
  void RemoveStream(const base::Context& ctx, const std::string& id) override;
  base::Result<void> Start(const base::Context& ctx) override;
  // Removes every leg; later AddStream calls fail with ErrBridgeStopped.
  void Stop(const base::Context& ctx) override;

  std::shared_ptr<types::RtcpStream> GetRtcpStream(const std::string& id);
  int64_t GetStreamsCount();
  // The id and stream of the leg other than id, when there is one.
  std::optional<std::pair<std::string, std::shared_ptr<types::RtpStream>>> GetOtherRtpStream(const std::string& id);

 private:
  // The state shared with the pumps and drains, which outlive no leg's removal
  // by more than one read time-out but may outlive the bridge object itself.
  struct core;
  std::shared_ptr<core> core_;
};

// A bridge without legs for the call callID (absent or empty: none); starts no task.
std::shared_ptr<RtpBridge> NewRtpBridge(base::Logger log, const std::string& userName, const std::string& userHash,
                                        const std::optional<std::string>& callID, Timings timings = {});

}  // namespace calvox::media::bridge
