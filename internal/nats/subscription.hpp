#pragma once
// One subscription of the bus library, as kept by the client.
#include <nats/nats.h>

#include <string>

#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::nats {

class Subscription {
 public:
  // Takes ownership of sub (destroyed with this object; a subscription still
  // active then loses its interest on the server).
  Subscription(natsSubscription* sub, std::string subject);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The subject subscribed to.
  std::string Channel() const { return subject_; }
  // Unsubscribe or drain through the library; nothing when already done.
  base::Result<void> Unsubscribe();
  base::Result<void> Drain();

 private:
  base::Mutex mu_;
  natsSubscription* subscription_ GUARDED_BY(mu_);  // cleared by Unsubscribe and Drain
  natsSubscription* owned_;                         // destroyed at the end
  std::string subject_;
};

}  // namespace calvox::nats
