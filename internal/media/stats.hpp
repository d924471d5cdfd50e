#pragma once
// Per-stream media statistics: the packet and byte counters of one audio leg
// and their five observable gauges on the meter "stream", one series per
// stream labelled stream.id, enduser.id, enduser.hash and call.id.
//
// Lock order: regMu_ before mu_. mu_ guards the Call-ID and is taken by the
// gauge callback on the metric reader's task; regMu_ guards the callback's
// registration and is held while registering or unregistering. Close never
// holds mu_ while it unregisters: the meter's Unregister waits for a running
// callback, and that callback takes mu_. The counters are atomics, so a
// packet is counted without a lock and without allocating.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/otel/api/otel.hpp"
#include "internal/types/media.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::media {

// The five gauges of one stream.
struct streamMetrics {
  std::shared_ptr<const otel::Int64ObservableGauge> packetsRead;
  std::shared_ptr<const otel::Int64ObservableGauge> packetsWritten;
  std::shared_ptr<const otel::Int64ObservableGauge> packetsDropped;
  std::shared_ptr<const otel::Int64ObservableGauge> bytesRead;
  std::shared_ptr<const otel::Int64ObservableGauge> bytesWritten;
};

class StreamStats final : public types::MediaStats, public std::enable_shared_from_this<StreamStats> {
 public:
  // Use NewStreamStatsWithMetrics.
  StreamStats(std::string userName, std::string userHash, std::string streamID, std::optional<std::string> callID);
  ~StreamStats() override;

  void AddDropped() override { dropped_.fetch_add(1, std::memory_order_relaxed); }
  void AddReceived() override { received_.fetch_add(1, std::memory_order_relaxed); }
  void AddReceivedBytes(uint64_t n) override { receivedBytes_.fetch_add(n, std::memory_order_relaxed); }
  void AddSent() override { sent_.fetch_add(1, std::memory_order_relaxed); }
  void AddSentBytes(uint64_t n) override { sentBytes_.fetch_add(n, std::memory_order_relaxed); }
  // The bytes written to the stream.
  uint64_t BytesTransferred() override { return sentBytes_.load(std::memory_order_relaxed); }
  // Stops the reporting (the counters go on). Unregisters at most once, also
  // when called from several tasks at once; returns once the callback is no
  // longer running.
  void Close() override;
  uint64_t PacketsDropped() override { return dropped_.load(std::memory_order_relaxed); }
  uint64_t PacketsReceived() override { return received_.load(std::memory_order_relaxed); }
  uint64_t PacketsSent() override { return sent_.load(std::memory_order_relaxed); }
  // The Call-ID reported from the next collection on.
  void UpdateCallID(const std::string& callID) override;
  // Registers the gauge callback again after Close; does nothing while it is
  // registered or when the gauges could not be created.
  void Register() override;

  // True while the gauge callback is registered.
  bool IsReporting();

  // Creates the gauges and registers the callback (silently gives up on failure).
  void initMetrics();

 private:
  base::Result<void> observe(otel::Observer& observer);

  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> sentBytes_{0};
  std::atomic<uint64_t> receivedBytes_{0};

  base::SharedMutex mu_;
  const std::string userName_;
  const std::string userHash_;
  const std::string streamID_;
  std::optional<std::string> callID_ GUARDED_BY(mu_);  // guarded by mu_

  // Set by initMetrics before the object is shared, then read-only.
  std::shared_ptr<otel::Meter> meter_;
  std::optional<streamMetrics> metrics_;

  base::Mutex regMu_ ACQUIRED_BEFORE(mu_);
  std::shared_ptr<otel::Registration> registration_ GUARDED_BY(regMu_);  // guarded by regMu_
};

// A new statistics object for a stream, reporting on the meter "stream" of
// the process-wide meter provider. Never fails: when the gauges cannot be
// created or registered, it counts and reports nothing.
std::shared_ptr<StreamStats> NewStreamStatsWithMetrics(const std::string& userName, const std::string& userHash,
                                                       const std::string& streamID,
                                                       const std::optional<std::string>& callID);

}  // namespace calvox::media
