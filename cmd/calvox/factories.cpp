/*
 * Fills the manager's table of builder functions with ones that call the SIP, softphone and WebRTC
 * libraries. Nothing is built when the table is made; each object comes into being when its
 * function is called. The lambdas capture nothing, so the table can be copied and kept freely.
 */
#include "cmd/calvox/factories.hpp"

#include <memory>
#include <string>

#include "internal/calvox/calvox.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/webrtc/webrtc.hpp"

namespace calvox::entry {

manager::Factories RealFactories() {
  manager::Factories f;
  f.NewFactory = [](const base::Logger& log) -> std::shared_ptr<types::SipFactory> {
    return sip::stack::NewFactory(log);
  };
  f.NewSipStack = [](const types::SipStackConfig& cfg) { return sip::stack::NewSipStack(cfg); };
  f.NewCalVox = [](const base::Logger& log, std::shared_ptr<types::SipStack> stack,
                   std::shared_ptr<types::Manager> manager) -> std::shared_ptr<types::CalVox> {
    // The leading "::" is needed: inside this namespace a bare "calvox" would find the nested
    // calvox::calvox first.
    return ::calvox::calvox::NewCalVox(log, std::move(stack), std::move(manager));
  };
  f.NewWebRtc = [](const base::Context& ctx, std::shared_ptr<const config::Config> cfg,
                   std::shared_ptr<types::CalVox> calVox, std::shared_ptr<types::NATSClient> nats,
                   const std::string& handshakeId) -> base::Result<std::shared_ptr<types::WebRtc>> {
    auto pc = webrtc::NewWebRtc(ctx, std::move(cfg), std::move(calVox), std::move(nats), handshakeId);
    // An error is passed on as it is; only a success is moved into a pointer to the interface
    // type.
    if (!pc.ok()) return pc.error();
    return std::shared_ptr<types::WebRtc>(std::move(pc).value());
  };
  return f;
}

}  // namespace calvox::entry
