#include "internal/sip/session/session.hpp"
#include "internal/sip/stack/stack.hpp"
#include "pkg/braxo/dialog_client.hpp"

namespace calvox::sip::stack {

bool minLevelHandler::Enabled(base::Level level) const {
  if (static_cast<int>(level) < static_cast<int>(level_)) return false;
  auto h = inner();
  return h && h->Enabled(level);
}

void minLevelHandler::Handle(const base::Context* ctx, const base::Record& r) {
  if (static_cast<int>(r.level) < static_cast<int>(level_)) return;
  if (auto h = inner()) h->Handle(ctx, r);
}

std::shared_ptr<base::Handler> minLevelHandler::inner() const {
  base::MutexLock lk(mu_);
  if (built_) return inner_;
  std::vector<const step*> chain;
  for (const step* s = steps_.get(); s != nullptr; s = s->before.get()) chain.push_back(s);
  auto h = root_;
  for (auto it = chain.rbegin(); it != chain.rend() && h; ++it) {
    h = (*it)->group ? h->WithGroup((*it)->name) : h->WithAttrs((*it)->attrs);
  }
  inner_ = std::move(h);
  built_ = true;
  return inner_;
}

std::shared_ptr<minLevelHandler> minLevelHandler::derived(step s) const {
  s.before = steps_;
  return std::shared_ptr<minLevelHandler>(
      new minLevelHandler(root_, std::make_shared<const step>(std::move(s)), level_));
}

std::shared_ptr<base::Handler> minLevelHandler::WithAttrs(const std::vector<base::Attr>& attrs) const {
  return derived(step{nullptr, false, std::string(), attrs});
}

std::shared_ptr<base::Handler> minLevelHandler::WithGroup(const std::string& name) const {
  return derived(step{nullptr, true, name, {}});
}

std::shared_ptr<Factory> NewFactory(base::Logger log) { return std::make_shared<Factory>(std::move(log)); }

base::Result<std::shared_ptr<braxo::Client>> Factory::CreateClient(const std::shared_ptr<braxo::UserAgent>& ua,
                                                                   const std::vector<types::ClientOption>& options) {
  return braxo::NewClient(ua, options);
}

base::Result<std::shared_ptr<braxo::DialogClientCache>> Factory::CreateDialogClient(
    const std::shared_ptr<braxo::Client>& client, const braxo::sip::ContactHeader& contact) {
  return braxo::NewDialogClientCache(client, contact.Clone());
}

base::Result<std::shared_ptr<braxo::Server>> Factory::CreateServer(const std::shared_ptr<braxo::UserAgent>& ua) {
  return braxo::NewServer(ua);
}

base::Result<std::shared_ptr<braxo::UserAgent>> Factory::CreateUserAgent(const std::string& hostname) {
  base::Logger filtered(std::make_shared<minLevelHandler>(log_.GetHandler(), base::Level::Warn));
  return braxo::NewUA({
      braxo::WithUserAgentHostname(hostname),
      braxo::WithUserAgentTransportLayerOptions({braxo::WithTransportLayerLogger(filtered)}),
      braxo::WithUserAgentTransactionLayerOptions({braxo::WithTransactionLayerLogger(filtered)}),
  });
}

std::shared_ptr<types::SipSession> Factory::CreateOutgoingSession(const base::Logger& log,
                                                                  const braxo::DialogUA& dialogUA,
                                                                  const braxo::sip::Uri& recipient,
                                                                  std::shared_ptr<const types::SipConfig> config) {
  return session::NewOutgoingSession(log, dialogUA, recipient, std::move(config));
}

}  // namespace calvox::sip::stack
