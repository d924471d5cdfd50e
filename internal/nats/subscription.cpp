#include "internal/nats/subscription.hpp"

#include "internal/nats/natsutil.hpp"

namespace calvox::nats {

Subscription::Subscription(natsSubscription* sub, std::string subject)
    : subscription_(sub), owned_(sub), subject_(std::move(subject)) {}

Subscription::~Subscription() {
  if (owned_) natsSubscription_Destroy(owned_);
}

base::Result<void> Subscription::Unsubscribe() {
  base::MutexLock lk(mu_);
  if (!subscription_) return {};
  natsStatus s = natsSubscription_Unsubscribe(subscription_);
  subscription_ = nullptr;
  return s == NATS_OK ? base::Error() : NatsError(s);
}

base::Result<void> Subscription::Drain() {
  base::MutexLock lk(mu_);
  if (!subscription_) return {};
  natsStatus s = natsSubscription_Drain(subscription_);
  subscription_ = nullptr;
  return s == NATS_OK ? base::Error() : NatsError(s);
}

}  // namespace calvox::nats
