#include "internal/media/stats.hpp"
#include "pkg/base/mutex.hpp"

#include <utility>

namespace calvox::media {

StreamStats::StreamStats(std::string userName, std::string userHash, std::string streamID,
                         std::optional<std::string> callID)
    : userName_(std::move(userName)),
      userHash_(std::move(userHash)),
      streamID_(std::move(streamID)),
      callID_(std::move(callID)) {}

StreamStats::~StreamStats() {
  // A holder that never closed the stats must not leave a registration behind.
  // The callback holds this object only weakly, so it is not running here
  // unless it dropped the last reference itself, where Unregister is allowed.
  if (registration_ != nullptr) (void)registration_->Unregister();
}

void StreamStats::initMetrics() {
  meter_ = otel::GetMeter("stream");
  const struct {
    std::shared_ptr<const otel::Int64ObservableGauge> streamMetrics::*field;
    const char* name;
    const char* description;
  } gauges[] = {
      {&streamMetrics::packetsRead, "calvox.stream.packets.read", "Total number of packets read from calvox stream"},
      {&streamMetrics::packetsWritten, "calvox.stream.packets.written",
       "Total number of packets written to calvox stream"},
      {&streamMetrics::packetsDropped, "calvox.stream.packets.dropped",
       "Total number of packets dropped from calvox stream"},
      {&streamMetrics::bytesRead, "calvox.stream.bytes.read", "Total number of bytes read from calvox stream"},
      {&streamMetrics::bytesWritten, "calvox.stream.bytes.written", "Total number of bytes written to calvox stream"},
  };
  streamMetrics m;
  for (const auto& g : gauges) {
    auto gauge = meter_->NewInt64ObservableGauge(g.name, {g.description, ""});
    if (!gauge.ok()) return;
    m.*(g.field) = std::move(*gauge);
  }
  metrics_ = std::move(m);
  Register();
}

void StreamStats::Register() {
  if (!metrics_.has_value()) return;
  base::MutexLock lock(regMu_);
  if (registration_ != nullptr) return;
  const auto& m = *metrics_;
  auto reg = meter_->RegisterCallback(
      [weak = weak_from_this()](const base::Context&, otel::Observer& observer) -> base::Result<void> {
        auto self = weak.lock();
        if (self == nullptr) return base::Ok();
        return self->observe(observer);
      },
      {m.packetsRead, m.packetsWritten, m.packetsDropped, m.bytesRead, m.bytesWritten});
  if (reg.ok()) registration_ = std::move(*reg);
}

void StreamStats::Close() {
  base::MutexLock lock(regMu_);
  auto reg = std::exchange(registration_, nullptr);
  if (reg != nullptr) (void)reg->Unregister();
}

bool StreamStats::IsReporting() {
  base::MutexLock lock(regMu_);
  return registration_ != nullptr;
}

void StreamStats::UpdateCallID(const std::string& callID) {
  base::WriterLock lock(mu_);
  callID_ = callID;
}

base::Result<void> StreamStats::observe(otel::Observer& observer) {
  if (!metrics_.has_value()) return base::Ok();
  std::string callID;
  {
    base::ReaderLock lock(mu_);
    if (callID_.has_value()) callID = *callID_;
  }
  const auto attrs =
      base::Attrs("stream.id", streamID_, "enduser.id", userName_, "enduser.hash", userHash_, "call.id", callID);
  const auto& m = *metrics_;
  observer.ObserveInt64(*m.packetsRead, static_cast<int64_t>(PacketsReceived()), attrs);
  observer.ObserveInt64(*m.packetsWritten, static_cast<int64_t>(PacketsSent()), attrs);
  observer.ObserveInt64(*m.packetsDropped, static_cast<int64_t>(PacketsDropped()), attrs);
  observer.ObserveInt64(*m.bytesRead, static_cast<int64_t>(receivedBytes_.load(std::memory_order_relaxed)), attrs);
  observer.ObserveInt64(*m.bytesWritten, static_cast<int64_t>(BytesTransferred()), attrs);
  return base::Ok();
}

std::shared_ptr<StreamStats> NewStreamStatsWithMetrics(const std::string& userName, const std::string& userHash,
                                                       const std::string& streamID,
                                                       const std::optional<std::string>& callID) {
  auto stats = std::make_shared<StreamStats>(userName, userHash, streamID, callID);
  stats->initMetrics();
  return stats;
}

}  // namespace calvox::media
