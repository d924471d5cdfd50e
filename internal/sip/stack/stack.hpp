#pragma once
// One softphone's SIP endpoint towards its PBX: a user agent with a UDP
// server on the stack's own port, a client whose requests leave from that
// port, the dialog cache of incoming calls, the registration with its
// refresh, the handlers of incoming requests and the registry of calls with
// the active call. Factory builds the SIP library's objects of a stack and
// its outgoing sessions.
//
// Locks: one reader/writer lock (mu_) over the stack's fields; no network
// exchange and no callback runs under it. GetCall asks each call's
// session for its id under the shared lock (stack -> call -> session; calls
// and sessions never take the stack's lock). The refresh task has its own
// mutex (RefreshTask::mu), never held across an exchange and never taken
// while mu_ is held; its stop hook runs on the thread that stops the stack.
//
// Threads: Start, Stop and Dial run on their callers' tasks; the server task
// runs ListenAndServe until the stack's clean-up; each received request runs
// its handler on a task of its own (an INVITE's until its transaction ends);
// the refresh and its retries are timers that start an exchange when due. A
// registration's exchange (the start's, a refresh's) holds no thread while
// the PBX answers: each answer runs the next step on a pool task (StartThen;
// Start waits for it), so an idle registered stack holds no thread of its
// own beyond its server's. A stop's hang-ups hold none while their BYEs are
// answered either (StopThen; Stop waits for it).
//
// Admission: the transaction layer shows the stack every request that no
// live transaction takes, on the read task, before anything is kept for it.
// The stack serves it when it comes from an address of its PBX (the IP
// addresses the PBX's host had for the last REGISTER, any port) or matches a
// live dialog of one of its calls (Call-ID and both tags); anything else is
// dropped without an answer, counted and logged now and then. Before the
// first REGISTER no address is known and only in-dialog requests pass.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/otel/api/otel.hpp"
#include "internal/types/sip.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/braxo/client.hpp"
#include "pkg/braxo/dialog_server.hpp"
#include "pkg/braxo/server.hpp"
#include "pkg/braxo/ua.hpp"

namespace calvox::sip::stack {

// "invalid phone number": a dialled number holds a character that a SIP user
// part may not (RFC 3261 user = unreserved / escaped / user-unreserved).
const base::Error& ErrInvalidPhoneNumber();
// "registration expired": every refresh failed until the granted expiry ran
// out. Handed to the OnError callbacks; the owner restarts the softphone.
const base::Error& ErrRegistrationExpired();

// Registrations per second that all the stacks of the process together start
// at most (registrations and refreshes; the answer to a digest challenge rides
// on its registration's turn, and unregistrations are not paced): a PBX coming
// back after an outage, or a location taking over another's users, sees them
// spread out instead of all at once. Values below 1 are taken as 1. The
// process entry sets it from the configuration; 4000 until then.
void SetRegisterRate(int64_t perSecond);
// Registration refreshes in flight at once over the process; the others
// wait their turn holding no thread. A refresh keeps its place for two round
// trips, so the bound caps the refreshes a second at bound / (2 x RTT): the
// first wave of 10,000 users started together (about 1,000-1,700 due a
// second) must fit in the last tenth of the expiry, behind a PBX 200 ms
// away too. The REGISTER pace keeps a wave within what the PBX takes.
inline constexpr size_t kRefreshesInFlight = 1024;

namespace internal {
struct RefreshTask;
}

class Stack : public types::SipStack, public std::enable_shared_from_this<Stack> {
 public:
  explicit Stack(const types::SipStackConfig& cfg);
  ~Stack() override;

  using RegisterDone = std::function<void(base::Result<void>)>;

  // ---- SipStack
  // Places an outgoing call to <number>@Host:Port of the account and makes it
  // the active call. The call is recorded, with its callbacks, before its
  // INVITE is sent (its callbacks hear it from its first answer on); a dial
  // that fails leaves the registry as it was.
  base::Result<std::shared_ptr<types::SipCall>> Dial(const base::Context& ctx, const std::string& number) override;
  std::shared_ptr<types::SipCall> GetActiveCall() override;
  // By Call-ID, else by the id of the call's session.
  std::shared_ptr<types::SipCall> GetCall(const std::string& callId) override;
  std::map<std::string, std::shared_ptr<types::SipCall>> GetCalls() override;
  std::shared_ptr<const types::SipConfig> GetConfig() override { return config_; }
  int64_t GetExpires() override;
  // The SIP port; 0 before Start and after Stop.
  int64_t GetPort() override;
  // err is ErrRegistrationExpired when the registration ran out; the
  // callbacks run on a task of their own and may stop the stack.
  void OnError(types::ErrorCallback cb) override;
  void OnIncomingCall(types::CallCallback cb) override;
  // Attached to every call recorded from now on.
  void OnStateChange(types::CallCallback cb) override;
  void RemoveCall(const std::string& callId) override;
  void SetActiveCallId(const std::string& callId) override;
  // Sets the stack up on the port set aside for it (SipStackConfig::SipPort)
  // when that one is free and not excluded, else on the lowest free SIP port
  // not excluded; registers and starts the refresh. The socket bound there is
  // the one the server serves. A failure after the first step releases what
  // was set up.
  base::Result<void> Start(const base::Context& ctx, const std::vector<int64_t>& excludedPorts) override;
  // The registration's exchange holds no thread: done runs on a pool task.
  void StartThen(const base::Context& ctx, const std::vector<int64_t>& excludedPorts,
                 std::function<void(base::Result<void>)> done) override;
  // Hangs up every call, unregisters when a registration has succeeded and
  // releases everything. A second Stop waits for the first and does nothing
  // else.
  void Stop(const base::Context& ctx) override;
  // Neither the hang-ups' BYEs nor the unregistration's exchange hold a
  // thread: done runs once the stack has stopped, on a pool task (or on the
  // calling task when nothing had to wait). A second StopThen's done runs
  // when the first one's does.
  void StopThen(const base::Context& ctx, std::function<void()> done) override;

  // ---- inside the SIP endpoint
  // Records call under key and attaches the registry's and the stack's callbacks.
  void AddCall(const std::string& key, const std::shared_ptr<types::SipCall>& call);
  std::string GetActiveCallId();
  // sip:<user>@<local ip>:<port> (no port while it is 0), built anew each time.
  braxo::sip::Uri GetLocalAddress();
  std::shared_ptr<braxo::sip::ContactHeader> GetContactHeader();
  void SetExpires(int64_t expires);
  braxo::UserAgentPtr GetUserAgent();
  void SetUserAgent(braxo::UserAgentPtr ua);
  braxo::ClientPtr GetClient();
  void SetClient(braxo::ClientPtr client);
  braxo::ServerPtr GetServer();
  void SetServer(braxo::ServerPtr server);
  std::shared_ptr<braxo::DialogServerCache> GetServerDialog();
  void SetServerDialog(std::shared_ptr<braxo::DialogServerCache> d);
  std::shared_ptr<types::UDPConnection> GetConnection();
  void SetConnection(std::shared_ptr<types::UDPConnection> c);
  bool IsStopping();
  void SetStopping();
  // Requests dropped so far because they came from neither the PBX nor a
  // dialog's far end.
  uint64_t DroppedRequests() const;

  // A span of the stack: the stack's attributes, then attrs, then the active
  // call's id and status.
  std::pair<base::Context, std::shared_ptr<otel::Span>> startSpan(const base::Context* ctx, std::string_view name,
                                                                  std::vector<base::Attr> attrs = {});

 private:
  friend struct internal::RefreshTask;
  friend class StackTestAccess;

  // ---- life cycle
  base::Result<void> setupUserAgent(const base::Context& ctx);
  base::Result<void> setupServer(const base::Context& ctx);
  base::Result<void> startServer(const base::Context& ctx, const std::vector<int64_t>& excludedPorts);
  base::Result<int64_t> allocateServerPort(const base::Context& ctx, const std::vector<int64_t>& excludedPorts);
  bool tryBindPort(int64_t port);
  int64_t getServerPort();
  base::Result<void> setupClient(const base::Context& ctx);
  void setupDialog();
  std::shared_ptr<types::SipSession> createOutgoingSession(const std::string& number);
  void registerCallCallbacks(const std::shared_ptr<types::SipCall>& call);
  static std::shared_ptr<types::SipCall> findCallBySessionId(const std::vector<std::shared_ptr<types::SipCall>>& calls,
                                                             const std::string& id);
  // Hangs up every recorded call at once, none waiting for another's BYE
  // to be answered; done runs once the last hang-up has ended (on the task
  // that ended it).
  void hangupAll(const base::Context& ctx, std::function<void()> done);
  void cleanup(const base::Context& ctx);
  // cleanup without a thread waiting for the hang-ups or the unregistration.
  void cleanupThen(const base::Context& ctx, std::function<void()> done);
  // cleanup's steps after the hang-ups: the unregistration, then releaseAll.
  void unregisterAndRelease(const base::Context& ctx, const std::shared_ptr<otel::Span>& span,
                            std::function<void()> done);
  // cleanup's last step: the server, the client, the user agent and the socket.
  void releaseAll(otel::Span& span);
  // StartThen on the calling task.
  void startHere(const base::Context& ctx, const std::vector<int64_t>& excludedPorts,
                 std::function<void(base::Result<void>)> done);
  // Start's steps before the registration: user agent, server, handlers,
  // the bound port and the client; cleaned up again when one fails.
  base::Result<void> prepare(const base::Context& sctx, const std::shared_ptr<otel::Span>& span,
                             const std::vector<int64_t>& excludedPorts);
  void reportError(const base::Error& err);

  // ---- registration
  base::Result<void> registerStack(const base::Context& ctx, int64_t expires);
  base::Result<void> unregister(const base::Context& ctx);
  void unregisterThen(const base::Context& ctx, RegisterDone done);
  void keepAlive(const base::Context& ctx);
  base::Result<void> performRegistration(const base::Context& ctx, int64_t expires, const std::string& operation);
  // The exchange without a waiting thread: done gets its outcome once, on a
  // pool task (or at once when nothing was sent). With doneWhereRead, done
  // never blocks and may run on the poller thread that read the answer;
  // else it is handed from there to a compute task (base::GoCompute).
  void registerStackThen(const base::Context& ctx, int64_t expires, RegisterDone done, bool doneWhereRead = false);
  void performRegistrationThen(const base::Context& ctx, int64_t expires, const std::string& operation,
                               RegisterDone done);
  struct registrationContext;
  void sendRequestThen(const base::Context& ctx, const std::shared_ptr<registrationContext>& rc,
                       braxo::Client::DoDone then);
  void handleRegistrationResponseThen(const base::Context& ctx, const std::shared_ptr<registrationContext>& rc,
                                      const std::shared_ptr<braxo::sip::Response>& res, RegisterDone done);
  void handleDigestAuthenticationThen(const base::Context& ctx, const std::shared_ptr<registrationContext>& rc,
                                      const std::shared_ptr<braxo::sip::Response>& res, RegisterDone done);
  base::Result<void> processAuthenticationResponse(const base::Context& ctx, registrationContext& rc,
                                                   const std::shared_ptr<braxo::sip::Response>& res);
  void updateExpiresFromResponse(const base::Context& ctx, const braxo::sip::Response& res,
                                 const std::string& operation);
  std::shared_ptr<braxo::sip::Request> createRegisterRequest(int64_t expires);
  std::shared_ptr<braxo::sip::ContactHeader> createContactHeaderWithExpires(int64_t expires);
  std::shared_ptr<braxo::sip::FromHeader> createFromHeader(const std::string& displayName);
  base::Duration calculateRefreshInterval();

  // ---- admission of requests (admission.cpp)
  // The PBX's addresses for the next exchange: the host itself when it is an
  // IP, else what it resolves to; a failed lookup keeps the known ones.
  void resolvePbx(const base::Context& ctx);
  // The PBX's host is an IP address: reaching it takes no name lookup, so a
  // registration's steps only compute and send (base::GoCompute).
  bool pbxIsIpLiteral() const;
  // Where a refresh starts: the poller thread that reads the stack's socket,
  // when it is served there and the PBX is known by address (nothing on the
  // way waits: no lookup); null otherwise.
  std::shared_ptr<base::PollWatch> refreshReader();
  // Adds the address a REGISTER was sent to (the transport's resolution).
  void notePbxDestination(const braxo::sip::Request& req);
  bool fromPbx(const braxo::sip::Request& req);
  bool inLiveDialog(const braxo::sip::Request& req);
  // The transaction layer's request filter: true to serve req.
  bool admitRequest(const braxo::sip::Request& req);

  // ---- request handlers
  base::Result<void> setupRequestsHandlers(const base::Context& ctx);
  void onOptions(const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  void onNotify(const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  void onUpdate(const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  void onAck(const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  void onInfo(const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  void onInvite(const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  void onBye(const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  void handleReinvite(const base::Context& ctx, const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx,
                      const std::shared_ptr<types::SipCall>& call);
  base::Result<void> handleIncomingBye(const base::Context& ctx, const braxo::sip::RequestPtr& req,
                                       const braxo::ServerTxPtr& tx, const std::shared_ptr<types::SipCall>& call);
  // Ends a call the PBX ended: the line is free at once (an INVITE right
  // behind the BYE is not busy); the status, with its reactions, the call's
  // leaving the registry and the close of its media (which waits for their
  // loops), on a task of its own, so that the BYE's handler never blocks the
  // thread that read it.
  void endCall(const std::shared_ptr<types::SipCall>& call, types::SipCallStatus status);
  // The busy rule and the reservation of the active call in one step: true
  // when a new incoming call with this Call-ID may be created.
  bool tryAcceptCall(const std::string& callId);
  // Drops the reservation of tryAcceptCall when no call was recorded.
  void releaseAcceptedCall(const std::string& callId);
  // The session and the call of a new incoming INVITE, rung (180) and
  // recorded as the active call; none when the session could not be made
  // (the INVITE has then had its answer).
  std::shared_ptr<types::SipCall> newIncomingCall(const base::Context& ctx, const std::shared_ptr<otel::Span>& span,
                                                  const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  void respondToTransaction(const braxo::ServerTxPtr& tx, const braxo::sip::ResponsePtr& res,
                            const std::string& operation);
  void sendErrorResponse(const braxo::ServerTxPtr& tx, const braxo::sip::Request& req, int code,
                         const std::string& reason);
  void sendBusy(const braxo::sip::RequestPtr& req, const braxo::ServerTxPtr& tx);
  // 200 with the call's answer to the request's offer, or none when the
  // call has no streams; the call's error (the local IP's) when it cannot
  // answer.
  base::Result<braxo::sip::ResponsePtr> answerResponse(const base::Context& ctx, const braxo::sip::Request& req,
                                                       const std::shared_ptr<types::SipCall>& call);

  const std::shared_ptr<const types::SipConfig> config_;
  const base::Logger log_;
  const std::shared_ptr<types::NetworkProvider> network_;
  const std::shared_ptr<types::SipFactory> factory_;
  const std::shared_ptr<otel::Tracer> tracer_;
  const int64_t reservedPort_;  // SipStackConfig::SipPort

  mutable base::SharedMutex mu_;
  braxo::UserAgentPtr userAgent_ GUARDED_BY(mu_);
  braxo::ClientPtr client_ GUARDED_BY(mu_);
  braxo::ServerPtr server_ GUARDED_BY(mu_);
  std::shared_ptr<braxo::DialogServerCache> serverDialog_ GUARDED_BY(mu_);
  std::shared_ptr<types::UDPConnection> connection_ GUARDED_BY(mu_);
  base::CancelFunc serverCancel_ GUARDED_BY(mu_);
  // The poller watch that reads the stack's socket, while it is served there.
  std::shared_ptr<base::PollWatch> reader_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<types::SipCall>> calls_ GUARDED_BY(mu_);
  std::string activeCallID_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  int64_t expires_ GUARDED_BY(mu_) = 0;
  // The IP addresses (unmapped) requests outside a dialog are taken from.
  std::vector<base::IpAddr> pbxAddrs_ GUARDED_BY(mu_);
  std::atomic<uint64_t> dropped_{0};
  // A registration has succeeded: only then is there a binding to take back
  // at the stop (an unregistration after a refused one would only be
  // refused again, and count twice at the PBX's intrusion protection).
  bool registered_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<base::Signal> stopKeepAlive_ = std::make_shared<base::Signal>();
  std::vector<types::CallCallback> stateChangeCallbacks_ GUARDED_BY(mu_);
  std::vector<types::ErrorCallback> errorCallbacks_ GUARDED_BY(mu_);
  // The running refresh; its timers hold it weakly.
  std::shared_ptr<internal::RefreshTask> refresh_ GUARDED_BY(mu_);

  // The stop's progress, and the dones of the stops that came while it ran.
  enum class StopState { Running, Stopping, Stopped };
  StopState stopState_ GUARDED_BY(mu_) = StopState::Running;
  std::vector<std::function<void()>> stopWaiters_ GUARDED_BY(mu_);
};

// The stack as a SipStack; never fails.
base::Result<std::shared_ptr<types::SipStack>> NewSipStack(const types::SipStackConfig& cfg);

// Builds the SIP library's objects of one softphone's stack.
class Factory : public types::SipFactory {
 public:
  explicit Factory(base::Logger log) : log_(std::move(log)) {}

  base::Result<std::shared_ptr<braxo::Client>> CreateClient(const std::shared_ptr<braxo::UserAgent>& ua,
                                                            const std::vector<types::ClientOption>& options) override;
  base::Result<std::shared_ptr<braxo::DialogClientCache>> CreateDialogClient(
      const std::shared_ptr<braxo::Client>& client, const braxo::sip::ContactHeader& contact) override;
  std::shared_ptr<types::SipSession> CreateOutgoingSession(const base::Logger& log, const braxo::DialogUA& dialogUA,
                                                           const braxo::sip::Uri& recipient,
                                                           std::shared_ptr<const types::SipConfig> config) override;
  base::Result<std::shared_ptr<braxo::Server>> CreateServer(const std::shared_ptr<braxo::UserAgent>& ua) override;
  // The transport and transaction layers log through the softphone's logger,
  // WARN and ERROR only.
  base::Result<std::shared_ptr<braxo::UserAgent>> CreateUserAgent(const std::string& hostname) override;

 private:
  base::Logger log_;
};

std::shared_ptr<Factory> NewFactory(base::Logger log);

// A log handler that passes on what inner would, from level up. The handlers
// derived from it (WithAttrs, WithGroup) derive inner's only once a record
// at level or above comes: the SIP library derives one per layer and per
// softphone, most never log at that level, and each derived handler of the
// service's own copies all its attributes (about 1 kB per idle softphone
// and layer otherwise).
class minLevelHandler : public base::Handler {
 public:
  minLevelHandler(std::shared_ptr<base::Handler> inner, base::Level level) : root_(std::move(inner)), level_(level) {}
  bool Enabled(base::Level level) const override;
  void Handle(const base::Context* ctx, const base::Record& r) override;
  std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) const override;
  std::shared_ptr<base::Handler> WithGroup(const std::string& name) const override;

 private:
  // One derivation still to apply to root_, after the ones before it.
  struct step {
    std::shared_ptr<const step> before;
    bool group = false;
    std::string name;
    std::vector<base::Attr> attrs;
  };
  minLevelHandler(std::shared_ptr<base::Handler> root, std::shared_ptr<const step> steps, base::Level level)
      : root_(std::move(root)), steps_(std::move(steps)), level_(level) {}
  std::shared_ptr<minLevelHandler> derived(step s) const;
  // root_ with steps_ applied, built on first use.
  std::shared_ptr<base::Handler> inner() const;

  const std::shared_ptr<base::Handler> root_;
  const std::shared_ptr<const step> steps_;
  const base::Level level_;
  mutable base::Mutex mu_;
  mutable std::shared_ptr<base::Handler> inner_ GUARDED_BY(mu_);
  mutable bool built_ GUARDED_BY(mu_) = false;
};

}  // namespace calvox::sip::stack
