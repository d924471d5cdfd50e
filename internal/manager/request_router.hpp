#pragma once
// The request router: the requests of the request subject to the softphone
// of the subject's user hash, dispatched on the subject's request type (call
// control and WebRTC signalling), each answered with its reply bytes. A
// subject that does not parse is answered with a failure; a user whose
// softphone does not run here gets no reply (another location answers).
//
// Sequences: each user with requests queued or running has a request
// sequence of its own, where that user's requests run one at a time in
// arrival order, all on one limiter (Options::maxRequestsAtOnce at once; the
// others wait without a thread), so a request that waits delays only its own
// user's later ones. The map of those sequences is touched only on the
// router's own sequence seq_, whose steps never block.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "internal/config/config.hpp"
#include "internal/manager/candidate_buffer.hpp"
#include "internal/manager/manager.hpp"
#include "internal/otel/api/otel.hpp"
#include "internal/types/bus.hpp"
#include "internal/types/softphone.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/sequence.hpp"

namespace calvox::manager {

class RequestRouter : public std::enable_shared_from_this<RequestRouter> {
 public:
  struct Deps {
    base::Logger log;
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<types::NATSClient> nats;  // given to every peer connection
    // The softphone of a user hash running here; null when none.
    std::function<std::shared_ptr<types::CalVox>(const std::string& userHash)> find;
    decltype(Factories::NewWebRtc) newWebRtc;
    std::shared_ptr<CandidateBuffer> candidates;
    size_t maxRequestsAtOnce = 64;
    std::shared_ptr<otel::Tracer> tracer;
  };
  static std::shared_ptr<RequestRouter> New(Deps deps);
  RequestRouter(const RequestRouter&) = delete;
  RequestRouter& operator=(const RequestRouter&) = delete;

  // One request on the calling thread: the reply bytes, or none when no
  // softphone of that user runs here.
  std::optional<std::string> onNatsMessage(const std::string& subject, const std::string& data);
  // One request of the subscription: it runs on its user's request sequence
  // and replies through reply when done (never, for no reply).
  void onNatsRequest(const std::string& subject, const std::string& data, types::NatsReplyFunc reply);

 private:
  struct routed;                                      // a request's span, subject parts and softphone
  using Reply = std::pair<std::string, base::Error>;  // the reply text and the handler's error

  explicit RequestRouter(Deps deps);
  Manager::Span startSpan(const base::Context& ctx, std::string_view name, std::vector<base::Attr> attrs = {});
  // Opens the request's span, logs it and finds its softphone; the failure
  // reply for a subject that does not parse, none when no softphone runs here.
  std::variant<routed, std::optional<std::string>> routeNatsMessage(const std::string& subject);
  std::string runRouted(routed& r, const std::string& data);
  // Queues fn on the user's request sequence.
  void postRequest(const std::string& userHash, std::function<void()> fn);
  // After a request of the user has run, on seq_.
  void requestDone(const std::string& userHash);

  std::string handleRequest(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& type,
                            const std::string& data);
  Reply handleDial(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  struct callAction;
  Reply handleCallAction(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data,
                         const callAction& action);
  Reply handleAnswer(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleHangup(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleHold(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleResume(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleTransfer(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleDtmf(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleRestart(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv);
  Reply handleSdp(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  Reply handleCandidate(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv, const std::string& data);
  base::Result<std::string> parsePhoneNumber(const base::Context& ctx, const std::string& data);
  // The steps of an offer: a new peer connection in place of the old one,
  // then the candidates buffered for its handshake.
  base::Result<std::shared_ptr<types::WebRtc>> replaceWebRtc(const base::Context& ctx,
                                                             const std::shared_ptr<types::CalVox>& cv,
                                                             const std::string& handshakeId, const std::string& callId);
  void flushBufferedCandidates(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                               const std::shared_ptr<types::WebRtc>& pc, const std::string& handshakeId,
                               const std::string& callId);

  const Deps deps_;
  const base::Logger& log_;
  const std::shared_ptr<base::Sequence> seq_ = base::Sequence::New();
  const std::shared_ptr<base::Limiter> limiter_;
  // One request sequence per user with requests queued or running; a user's
  // entry goes when its last request has run. On seq_ only.
  struct lane {
    std::shared_ptr<base::Sequence> seq;
    size_t queued = 0;
  };
  std::map<std::string, lane> lanes_;
};

}  // namespace calvox::manager
