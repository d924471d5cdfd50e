#pragma once
// A serial lane: functions posted to it run one at a time, in posting order,
// on the task pool (base::Go). A lane holds no thread while it is empty, and
// a function that blocks (a NATS flush) holds up only its own lane.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace calvox::webrtc::internal {

class SerialLane : public std::enable_shared_from_this<SerialLane> {
 public:
  static std::shared_ptr<SerialLane> New() { return std::shared_ptr<SerialLane>(new SerialLane()); }
  void Post(std::function<void()> fn);

 private:
  SerialLane() = default;
  void Drain();
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool running_ = false;
};

}  // namespace calvox::webrtc::internal
