// The request protocol: subject parsing, dispatch, call control and WebRTC
// signalling.
#include "internal/manager/request_router.hpp"

#include "internal/manager/manager_internal.hpp"
#include "internal/utils/entries.hpp"
#include "internal/utils/string.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/timer.hpp"

namespace calvox::manager {

namespace {

// Element [0][0][0] of a body of nested arrays; null when the shape is not
// that.
const nlohmann::json* argumentOf(const nlohmann::json& top) {
  // Each level is checked to be a non-empty array before it is indexed, because indexing a const
  // json array past its end is undefined. [[["42"]]] gives "42"; [["42"]] gives null, since its
  // third level is a string and not an array. The pointer points into top, so it is good only
  // while the caller keeps the parsed body.
  if (!top.is_array() || top.empty()) return nullptr;
  const auto& l1 = top[0];
  if (!l1.is_array() || l1.empty()) return nullptr;
  const auto& l2 = l1[0];
  if (!l2.is_array() || l2.empty()) return nullptr;
  return &l2[0];
}

// The optional call id at [0][0][0]; empty on any problem.
std::string parseCallIdFromData(const std::string& data) {
  if (data.empty()) return "";
  auto parsed = utils::ParseJSON(data);
  if (!parsed.ok()) return "";
  const auto* arg = argumentOf(*parsed);
  // get copies the text out, so the id outlives parsed, which arg points into. An argument that is
  // not a string counts as no id, and the callers then fall back to the active call.
  return arg && arg->is_string() ? arg->get<std::string>() : "";
}

// The given id, else the active call's id, else empty.
std::string fallbackCallId(const std::shared_ptr<types::CalVox>& cv, const std::string& callId) {
  // A given id is returned unchecked; the callers find out whether such a call exists when they
  // look it up.
  if (!callId.empty()) return callId;
  if (auto call = cv->GetActiveCall()) return call->GetID();
  return "";
}

// The text after the last dot, so "a.b.dial" gives "dial". It only names the span and its request
// type before the subject has been parsed; dispatch uses the type from ParseSubject.
std::string lastPart(const std::string& subject) {
  auto parts = base::Split(subject, ".");
  return parts.empty() ? subject : std::string(parts.back());
}

}  // namespace

// What routing found, carried to the handler. In onNatsRequest it sits behind a shared pointer, so
// the posted task can replace cv and end the span early through it.
struct RequestRouter::routed {
  std::shared_ptr<Manager::Span> span;
  std::string userHash;
  std::string requestType;
  std::shared_ptr<types::CalVox> cv;
};

// Instances must be owned by a shared_ptr from the start: onNatsRequest and postRequest call
// shared_from_this.
std::shared_ptr<RequestRouter> RequestRouter::New(Deps deps) {
  return std::shared_ptr<RequestRouter>(new RequestRouter(std::move(deps)));
}

// The one limiter is the executor of every user's lane, so deps_.maxRequestsAtOnce bounds the
// handlers across all users together and not per user.
RequestRouter::RequestRouter(Deps deps)
    : deps_(std::move(deps)), log_(deps_.log), limiter_(base::Limiter::New(deps_.maxRequestsAtOnce)) {}

Manager::Span RequestRouter::startSpan(const base::Context& ctx, std::string_view name, std::vector<base::Attr> attrs) {
  return internal::StartSpan(deps_.tracer, ctx, name, std::move(attrs));
}

// Finds the softphone for a subject, or settles the message at once. The variant holds either a
// routed request or the final answer: a failure text for a subject that does not parse, or an
// empty optional when no softphone is found, which means that nothing is sent back.
std::variant<RequestRouter::routed, std::optional<std::string>> RequestRouter::routeNatsMessage(
    const std::string& subject) {
  std::string last = lastPart(subject);
  // The span starts before the subject is parsed so that a bad subject or a missing softphone is
  // recorded too. With a background context it has no caller's span as parent.
  auto span =
      std::make_shared<Manager::Span>(startSpan(base::Context::Background(), "manager.on_nats_message (" + last + ")",
                                                base::Attrs("nats.subject", subject, "request.type", last)));
  // These two values serve the log line only; the lookup below uses the hash from ParseSubject.
  auto [hash, name] = utils::ExtractUsernameFromSubject(subject);
  log_.Info("Received message", "subject", subject, "userHash", hash, "userName", name);
  auto parsed = utils::ParseSubject(subject);
  if (!parsed.ok()) {
    log_.Error(parsed.error().Message());
    span->Fail(parsed.error());
    return std::optional<std::string>(failureResponse("Cannot parse subject: " + subject));
  }
  span->Attr("user.hash", parsed->UserHash);
  auto cv = deps_.find(parsed->UserHash);
  if (!cv) {
    span->Error("calVox not found");
    log_.Info("calVox for this message is not found");
    // An empty optional and not an empty string: onNatsRequest would send an empty string as a
    // reply.
    return std::optional<std::string>();
  }
  return routed{std::move(span), parsed->UserHash, parsed->RequestType, std::move(cv)};
}

// Ok on this span says that the message reached a handler. Whether the request itself succeeded is
// recorded on the span that handleRequest opens beneath it.
std::string RequestRouter::runRouted(routed& r, const std::string& data) {
  std::string reply = handleRequest(r.span->ctx, r.cv, r.requestType, data);
  r.span->Ok("message handled");
  return reply;
}

// Runs the handler on the caller's thread and returns its reply. It does not go through the user's
// lane, so it has no order relative to the requests that onNatsRequest has queued.
std::optional<std::string> RequestRouter::onNatsMessage(const std::string& subject, const std::string& data) {
  auto route = routeNatsMessage(subject);
  if (auto* done = std::get_if<std::optional<std::string>>(&route)) return *done;
  return runRouted(std::get<routed>(route), data);
}

// Routes on the caller's thread, so a bad subject is answered at once, and leaves the handler to
// the user's lane, so a slow softphone does not hold up the caller.
void RequestRouter::onNatsRequest(const std::string& subject, const std::string& data, types::NatsReplyFunc reply) {
  auto route = routeNatsMessage(subject);
  if (auto* done = std::get_if<std::optional<std::string>>(&route)) {
    // The first dereference tests whether there is a reply at all, the second takes its text.
    if (*done) reply(**done);
    return;
  }
  auto r = std::make_shared<routed>(std::get<routed>(std::move(route)));
  std::string hash = r->userHash;
  postRequest(hash, [self = shared_from_this(), r, data, reply = std::move(reply)] {
    // The softphone that runs now: a restart may have replaced (or stopped)
    // the one found when the request came in.
    auto cv = self->deps_.find(r->userHash);
    // The softphone went away while the request waited in its lane. This ends like a failed lookup
    // at arrival: no reply is sent.
    if (!cv) {
      r->span->Error("calVox not found");
      self->log_.Info("calVox for this message is not found");
      return;
    }
    r->cv = std::move(cv);
    std::string text = self->runRouted(*r, data);
    r->span.reset();  // the span ends before the requester hears the reply
    reply(text);
  });
}

// Runs fn on the lane of its user: one user's requests run one after another in the order they
// were posted, while different users run side by side within the limiter. The map of lanes is
// touched on seq_ only, here and in requestDone, and so needs no lock.
void RequestRouter::postRequest(const std::string& userHash, std::function<void()> fn) {
  seq_->PostOrRun([self = shared_from_this(), userHash, fn = std::move(fn)]() mutable {
    auto& lane = self->lanes_[userHash];
    if (!lane.seq) lane.seq = base::Sequence::New(self->limiter_->AsExecutor(), 1);
    // Counted before the post, so the lane cannot be erased while this request waits or runs. With
    // two requests the count is 2; the first to end leaves 1 and the lane stays, the second leaves
    // 0 and the lane goes.
    ++lane.queued;
    // The countdown holds the router weakly: once the router is gone there is no lane left to
    // count down.
    lane.seq->Post([weak = std::weak_ptr<RequestRouter>(self), userHash, fn = std::move(fn)] {
      fn();
      // This runs on the lane, so the countdown has to go back to seq_, which owns the map.
      if (auto self = weak.lock()) self->seq_->PostOrRun([self, userHash] { self->requestDone(userHash); });
    });
  });
}

// Erasing at zero keeps the map to users with requests queued or running. The user's next request
// simply makes a new lane. Must run on seq_, once for each request counted in postRequest.
void RequestRouter::requestDone(const std::string& userHash) {
  auto it = lanes_.find(userHash);
  if (it != lanes_.end() && --it->second.queued == 0) lanes_.erase(it);
}

// Picks the handler by an exact, case-sensitive match of the type. A Reply is a pair: the text for
// the requester, and the error (ok on success) that only marks the span here. A new handler has to
// fill both, or its failure shows as a handled request.
std::string RequestRouter::handleRequest(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                         const std::string& type, const std::string& data) {
  auto span = startSpan(ctx, "manager.handle_request", base::Attrs("request.type", type));
  Reply r;
  if (type == "sdp") {
    r = handleSdp(span.ctx, cv, data);
  } else if (type == "dial") {
    r = handleDial(span.ctx, cv, data);
  } else if (type == "dtmf") {
    r = handleDtmf(span.ctx, cv, data);
  } else if (type == "hold") {
    r = handleHold(span.ctx, cv, data);
  } else if (type == "answer") {
    r = handleAnswer(span.ctx, cv, data);
  } else if (type == "hangup") {
    r = handleHangup(span.ctx, cv, data);
  } else if (type == "resume") {
    r = handleResume(span.ctx, cv, data);
  } else if (type == "restart") {
    r = handleRestart(span.ctx, cv);
  } else if (type == "transfer") {
    r = handleTransfer(span.ctx, cv, data);
  } else if (type == "candidate") {
    r = handleCandidate(span.ctx, cv, data);
  } else {
    r = {failureResponse("Unknown request type: " + type), base::New("unknown request type: " + type)};
  }
  // A handler has already marked its own span; this marks the parent as well. For an unknown type
  // it is the only place where the error is recorded.
  if (!r.second.ok()) {
    span.span->RecordError(r.second);
    span.Error("request failed");
  } else {
    span.Ok("request handled");
  }
  return r.first;
}

// Takes the string at [0][0][0] for dial, transfer and DTMF alike. It checks the shape only, not
// what the string holds, so a caller that needs a dialable number must check that itself. Unlike
// argumentOf it gives a separate error for each level.
base::Result<std::string> RequestRouter::parsePhoneNumber(const base::Context& ctx, const std::string& data) {
  auto span = startSpan(ctx, "manager.parse_phone_number");
  auto parsed = utils::ParseJSON(data);
  auto fail = [&](const char* text) -> base::Result<std::string> {
    auto err = base::New(text);
    span.Fail(err);
    return err;
  };
  if (!parsed.ok() || !parsed->is_array()) {
    // A parse error is passed on as it is; valid JSON that is not an array has no error of its
    // own, so one is made.
    auto err = parsed.ok() ? base::New("failed to unmarshal JSON: the body is not an array") : parsed.error();
    span.span->RecordError(err);
    span.Error("unmarshal failed");
    return err;
  }
  const auto& top = *parsed;
  // Traced by example: [] stops here, [[]] is an invalid first level, [[[]]] an invalid second
  // level, [[[null]]] is not a string, and [[["100"]]] gives "100".
  if (top.empty()) return fail("invalid JSON structure");
  if (!top[0].is_array() || top[0].empty()) return fail("invalid first level structure");
  if (!top[0][0].is_array() || top[0][0].empty()) return fail("invalid second level structure");
  const auto& arg = top[0][0][0];
  // handleTransfer compares this exact text to tell a request to finish a transfer from a bad one.
  // Changing the wording here alone would turn every finish into a parse failure.
  if (!arg.is_string()) return fail("phone number is not a string");
  std::string number = arg.get<std::string>();
  span.Attr("phone.number", number);
  span.Ok("parsed successfully");
  return number;
}

RequestRouter::Reply RequestRouter::handleDial(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                               const std::string& data) {
  auto span = startSpan(ctx, "manager.handle_dial");
  log_.Info("handling dial request");
  // The span gets err while the requester gets text, so the reply can stay general when the cause
  // is more detailed.
  auto refuse = [&](const base::Error& err, const std::string& text) -> Reply {
    span.Fail(err);
    return {failureResponse(text), err};
  };
  // Checked before the body is read: during a call even a malformed dial request is answered with
  // "call already active".
  if (cv->GetActiveCall()) {
    auto err = base::New("call already active");
    log_.Error("dial failed", "error", err);
    return refuse(err, "call already active");
  }
  auto number = parsePhoneNumber(span.ctx, data);
  if (!number.ok()) {
    log_.Error("Failed to parse phone number", "error", number.error());
    return refuse(number.error(), "invalid phone number");
  }
  // The number becomes the user part of the request URI and of To: only
  // what a SIP user part may hold passes.
  if (!utils::IsSipUser(*number)) {
    auto err = base::New("invalid phone number");
    log_.Error("Failed to parse phone number", "error", err);
    return refuse(err, "invalid phone number");
  }
  span.Attr("phone.number", *number);
  auto st = cv->Dial(span.ctx, *number);
  // The softphone's own error message goes to the requester unchanged.
  if (!st.ok()) return refuse(st.error(), st.error().Message());
  span.Ok("dial initiated");
  return {successResponse("Dialing..."), {}};
}

// What differs between the requests that act on one call with no argument
// but its id: the call's operation, the span and the texts.
struct RequestRouter::callAction {
  const char* spanName;
  // A pointer to a SipCall member function, so one handler can serve several operations. An
  // operation can join only if it takes nothing but the context and returns a Result<void>.
  base::Result<void> (types::SipCall::*op)(const base::Context&);
  const char* noCallLine;  // the ERROR without a call
  const char* failedLine;  // the ERROR when the operation fails
  const char* doneLine;    // the INFO when it succeeds
  const char* spanOk;
  const char* reply;  // the success reply's text
};

// The common path of answer, hold and resume: resolve the id, find the call, run the operation,
// and report the outcome in the log, the span and the reply with the texts from a.
RequestRouter::Reply RequestRouter::handleCallAction(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                                     const std::string& data, const callAction& a) {
  auto span = startSpan(ctx, a.spanName);
  // callId can still be empty here, when the body names no call and none is active. It is kept for
  // the log lines as well as for the lookup.
  std::string callId = fallbackCallId(cv, parseCallIdFromData(data));
  auto call = cv->GetCallOrActive(callId);
  if (!call) {
    auto err = base::New("no active call");
    log_.Error(a.noCallLine, "callId", callId);
    span.Fail(err);
    return {failureResponse("no active call"), err};
  }
  // shared_ptr has no ->* operator, so the call is dereferenced before the member pointer is
  // applied.
  auto st = ((*call).*a.op)(span.ctx);
  if (!st.ok()) {
    log_.Error(a.failedLine, "callId", callId, "error", st.error());
    span.Fail(st.error());
    return {failureResponse(st.error().Message()), st.error()};
  }
  log_.Info(a.doneLine, "callId", callId);
  span.Ok(a.spanOk);
  return {successResponse(a.reply), {}};
}

RequestRouter::Reply RequestRouter::handleAnswer(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                                 const std::string& data) {
  // Initialised by position: the values must follow the field order of callAction. Most fields are
  // const char*, so two swapped texts would still compile.
  static const callAction answer{"manager.handle_answer",
                                 &types::SipCall::Answer,
                                 "no active call to answer",
                                 "failed to answer call",
                                 "call answered successfully",
                                 "call answered",
                                 ""};
  return handleCallAction(ctx, cv, data, answer);
}

// Kept apart from handleCallAction because its texts differ ("sip call not found") and it writes
// no log lines of its own; a failure shows in the span and the reply.
RequestRouter::Reply RequestRouter::handleHangup(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                                 const std::string& data) {
  auto span = startSpan(ctx, "manager.hangup");
  std::string callId = fallbackCallId(cv, parseCallIdFromData(data));
  auto call = cv->GetCallOrActive(callId);
  if (!call) {
    auto err = base::New("sip call not found");
    span.Fail(err);
    return {failureResponse("sip call not found"), err};
  }
  auto st = call->Hangup(span.ctx);
  if (!st.ok()) {
    span.Fail(st.error());
    return {failureResponse(st.error().Message()), st.error()};
  }
  span.Ok("call hung up");
  return {successResponse("Hangup successful"), {}};
}

RequestRouter::Reply RequestRouter::handleHold(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                               const std::string& data) {
  // The re-INVITE's failure goes back to the requester: the call is not held.
  static const callAction hold{"manager.handle_hold", &types::SipCall::Hold, "no active call to hold",
                               "failed to hold call", "call put on hold",    "call on hold",
                               "Holding..."};
  return handleCallAction(ctx, cv, data, hold);
}

RequestRouter::Reply RequestRouter::handleResume(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                                 const std::string& data) {
  static const callAction resume{"manager.handle_resume",
                                 &types::SipCall::Resume,
                                 "no active call to resume",
                                 "failed to resume call",
                                 "call resumed",
                                 "call resumed",
                                 "Resumed"};
  return handleCallAction(ctx, cv, data, resume);
}

// One request type covers both steps of a transfer, told apart by the argument: [[["200"]]] starts
// a transfer to 200, while an argument that is present but not a string, as in [[[null]]],
// finishes the one under way.
RequestRouter::Reply RequestRouter::handleTransfer(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                                   const std::string& data) {
  auto span = startSpan(ctx, "manager.handle_transfer");
  auto number = parsePhoneNumber(span.ctx, data);
  // Only this one parse error means finish. An empty body, broken JSON or a missing argument has
  // another message and is refused below, so a damaged request cannot complete a transfer by
  // accident.
  if (!number.ok() && number.error().Message() == "phone number is not a string") {
    log_.Info("finishing transfer");
    auto done = cv->FinishTransfer(span.ctx);
    if (!done.ok()) {
      log_.Error("failed to finish transfer", "error", done.error());
      span.Fail(done.error());
      return {failureResponse(done.error().Message()), done.error()};
    }
    log_.Info("transfer finished successfully");
    span.Ok("transfer finished");
    // The reply text comes from the softphone, as it does for a started transfer below.
    return {successResponse(*done), {}};
  }
  // The order matters: *number may be read only once number is known to be ok.
  if (!number.ok() || !utils::IsSipUser(*number)) {
    // The log line carries the precise cause; the span and the requester get the general text.
    log_.Error("failed to parse phone number", "error",
               number.ok() ? base::New("invalid phone number") : number.error());
    auto err = base::New("failed to parse phone number");
    span.Fail(err);
    return {failureResponse("failed to parse phone number"), err};
  }
  log_.Info("starting transfer", "number", *number);
  span.Attr("phone.number", *number);
  auto status = cv->StartTransfer(span.ctx, *number);
  if (!status.ok()) {
    log_.Error("failed to start transfer", "error", status.error());
    span.Fail(status.error());
    return {failureResponse(status.error().Message()), status.error()};
  }
  log_.Info("transfer started successfully", "number", *number);
  span.Ok("transfer started");
  return {successResponse(*status), {}};
}

// Reads the digits with parsePhoneNumber because the body has the same nested shape. The digits
// are parsed before the call is looked up, so a bad body is reported as such even when no call is
// active.
RequestRouter::Reply RequestRouter::handleDtmf(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                               const std::string& data) {
  auto span = startSpan(ctx, "manager.handle_dtmf");
  auto digits = parsePhoneNumber(span.ctx, data);
  if (!digits.ok()) {
    log_.Error("failed to parse DTMF digits", "error", digits.error());
    auto err = base::New("invalid DTMF digits");
    span.Fail(err);
    return {failureResponse("invalid DTMF digits"), err};
  }
  // The body carries no call id, so the tones go to whichever call is active now.
  auto call = cv->GetActiveCall();
  if (!call) {
    log_.Error("no active call for DTMF");
    auto err = base::New("no active call");
    span.Fail(err);
    return {failureResponse("no active call"), err};
  }
  std::string mode = deps_.config->Sip.DtmfMode;
  span.Attr("dtmf.digits", *digits, "dtmf.mode", mode);
  auto st = call->SendDTMF(span.ctx, *digits, mode);
  if (!st.ok()) {
    log_.Error("failed to send DTMF", "error", st.error());
    span.Fail(st.error());
    return {failureResponse(st.error().Message()), st.error()};
  }
  log_.Info("DTMF sent", "digits", *digits, "mode", mode);
  span.Ok("dtmf sent");
  return {successResponse(""), {}};
}

// The request body is not needed and not passed in. The caller's shared pointer keeps this
// softphone object alive until its Restart returns, even if another has taken its place by then;
// requests queued behind this one look the softphone up again.
RequestRouter::Reply RequestRouter::handleRestart(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv) {
  auto span = startSpan(ctx, "manager.handle_restart");
  log_.Info("restarting calVox");
  auto st = cv->Restart(span.ctx);
  if (!st.ok()) {
    log_.Error("failed to restart calVox", "error", st.error());
    span.Fail(st.error());
    return {failureResponse(st.error().Message()), st.error()};
  }
  log_.Info("calVox restarted successfully");
  span.Ok("restart successful");
  return {successResponse("success"), {}};
}

// ---------------------------------------------------------------- signalling

RequestRouter::Reply RequestRouter::handleSdp(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                              const std::string& data) {
  auto span = startSpan(ctx, "manager.handle_sdp");
  auto refuse = [&](const std::string& text) -> Reply {
    auto err = base::New(text);
    span.Fail(err);
    return {failureResponse(text), err};
  };
  auto msg = utils::ParseWebRtcSdpMessage(data);
  // The type is read only after the parse is known to have succeeded. Only offers are taken: an
  // answer, or any other type, is refused like a message that does not parse.
  if (!msg.ok() || (*msg)->Type != "offer") {
    if (!msg.ok()) {
      log_.Error("failed to parse SDP message", "error", msg.error());
    } else {
      log_.Error("failed to parse SDP message");
    }
    return refuse("failed to parse SDP message");
  }
  const std::string handshakeId = (*msg)->HandshakeId;
  const std::string callId = fallbackCallId(cv, (*msg)->CallId);
  // An id of 7 characters or fewer, the empty one included, is refused; 8 pass. This comes before
  // replaceWebRtc, so a refused offer leaves the present peer connection untouched.
  if (handshakeId.size() < 8) {
    log_.Error("SDP message missing handshakeId", "callId", callId);
    return refuse("missing handshakeId");
  }
  // Every accepted offer gets a new peer connection, even when it repeats the handshake id of the
  // one before.
  auto pc = replaceWebRtc(span.ctx, cv, handshakeId, callId);
  if (!pc.ok()) return refuse(pc.error().Message());
  // Hands over the candidates that arrived before this offer. It needs the new peer connection,
  // and it runs before HandleSdp, so HandleCandidates is called on a connection that has not been
  // given the offer yet.
  flushBufferedCandidates(span.ctx, cv, *pc, handshakeId, callId);
  log_.Info("handling SDP offer", "handshakeId", handshakeId, "callId", callId);
  auto answer = (*pc)->HandleSdp(span.ctx, *msg);
  if (!answer.ok()) {
    log_.Error("failed to handle SDP", "handshakeId", handshakeId, "callId", callId, "error", answer.error());
    span.Fail(answer.error());
    return {failureResponse(answer.error().Message()), answer.error()};
  }
  log_.Info("SDP handled successfully", "handshakeId", handshakeId, "callId", callId);
  span.Ok("SDP handled");
  // Success is answered with the packed SDP answer itself and not with a successResponse.
  return {utils::PackSdpJson("answer", *answer), {}};
}

// Closes the softphone's peer connection, then builds and attaches a new one. The old one goes
// first: if the close fails nothing new is made, and if the creation fails the old one is already
// closed.
base::Result<std::shared_ptr<types::WebRtc>> RequestRouter::replaceWebRtc(const base::Context& ctx,
                                                                          const std::shared_ptr<types::CalVox>& cv,
                                                                          const std::string& handshakeId,
                                                                          const std::string& callId) {
  log_.Info("closing existing webrtc for handshake", "handshakeId", handshakeId, "callId", callId);
  if (auto st = cv->CloseWebRtc(ctx); !st.ok()) {
    log_.Error("failed to close webrtc", "handshakeId", handshakeId, "callId", callId, "error",
               base::New("failed to close webrtc"));
    return base::New("failed to close webrtc");
  }
  log_.Info("creating new webrtc for handshake", "handshakeId", handshakeId, "callId", callId);
  // The factory may be unset. That case is turned into an error result, so the check below handles
  // it together with a factory that failed.
  auto pc = deps_.newWebRtc ? deps_.newWebRtc(ctx, deps_.config, cv, deps_.nats, handshakeId)
                            : base::Result<std::shared_ptr<types::WebRtc>>(base::New("no WebRTC factory"));
  // An ok result that holds a null pointer counts as a failure too; past this check the pointer
  // can be used without another test.
  if (!pc.ok() || !*pc) {
    log_.Error("failed to create webrtc", "handshakeId", handshakeId, "callId", callId, "error",
               pc.ok() ? base::New("no peer connection") : pc.error());
    return base::New("failed to create WebRTC");
  }
  // From here on the softphone holds the connection, so handleCandidate can apply later candidates
  // directly instead of buffering them.
  cv->SetWebRtc(*pc);
  log_.Info("webrtc created", "handshakeId", handshakeId, "callId", callId);
  return pc;
}

void RequestRouter::flushBufferedCandidates(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                            const std::shared_ptr<types::WebRtc>& pc, const std::string& handshakeId,
                                            const std::string& callId) {
  // A softphone without a config gets an empty user hash. handleCandidate derives the hash in the
  // same way, and the two must agree, or the candidates buffered there would not be found here.
  auto cfg = cv->GetConfig();
  auto buffered = deps_.candidates->drainPendingCandidates(cfg ? cfg->UserHash : "", handshakeId);
  if (buffered.empty()) return;
  log_.Info("flushing buffered candidates into WebRTC", "handshakeId", handshakeId, "callId", callId, "count",
            static_cast<int64_t>(buffered.size()));
  // A failure is logged and goes no further: the offer is still handled, without these candidates.
  auto st = pc->HandleCandidates(ctx, buffered);
  if (!st.ok()) {
    log_.Error("failed to flush buffered candidates", "handshakeId", handshakeId, "callId", callId, "error",
               st.error());
  }
}

// Candidates may arrive before or after their offer. With a peer connection in place they are
// applied at once; without one they are buffered under the user hash and handshake id until
// handleSdp flushes them. Requests queued by onNatsRequest share the user's lane, so an offer
// queued there cannot slip in between the check and the buffering.
RequestRouter::Reply RequestRouter::handleCandidate(const base::Context& ctx, const std::shared_ptr<types::CalVox>& cv,
                                                    const std::string& data) {
  auto span = startSpan(ctx, "manager.handle_candidate");
  auto parsed = utils::ParseWebRtcCandidatesFromJSON(data);
  if (!parsed.ok()) {
    log_.Error("failed to parse candidates", "handshakeId", "", "callId", "", "error", base::New("invalid candidates"));
    auto err = base::New("invalid candidates");
    span.Fail(err);
    return {failureResponse("invalid candidates"), err};
  }
  const std::string callId = fallbackCallId(cv, parsed->CallId);
  const std::string& handshakeId = parsed->HandshakeId;
  if (handshakeId.empty()) {
    log_.Error("candidates message missing handshakeId", "callId", callId);
    auto err = base::New("missing handshakeId");
    span.Fail(err);
    return {failureResponse("missing handshakeId"), err};
  }
  auto cfg = cv->GetConfig();
  std::string userHash = cfg ? cfg->UserHash : "";
  if (auto pc = cv->GetWebRtc()) {
    // Candidates still buffered for this handshake go in front of the new ones, which keeps the
    // order of arrival: two buffered and one new make a batch of three with the new one last.
    auto all = deps_.candidates->drainPendingCandidates(userHash, handshakeId);
    all.insert(all.end(), parsed->Candidates.begin(), parsed->Candidates.end());
    log_.Info("applying candidates directly to WebRTC", "handshakeId", handshakeId, "callId", callId, "count",
              static_cast<int64_t>(all.size()));
    auto st = pc->HandleCandidates(span.ctx, all);
    // A failure to apply is logged only; the requester still gets the success reply, which
    // therefore confirms receipt and not use.
    if (!st.ok()) {
      log_.Error("failed to apply candidates", "handshakeId", handshakeId, "callId", callId, "error", st.error());
    }
    span.Ok("candidates applied");
    return {successResponse(""), {}};
  }
  // The handshake id is the link to the offer: handleSdp drains with the id from its own message,
  // so candidates buffered under another id are not handed to that connection.
  deps_.candidates->handlePendingCandidates(userHash, handshakeId, parsed->Candidates);
  log_.Info("candidates buffered, will be flushed when WebRTC is ready", "handshakeId", handshakeId, "callId", callId,
            "count", static_cast<int64_t>(parsed->Candidates.size()));
  span.Ok("candidates buffered");
  return {successResponse(""), {}};
}

}  // namespace calvox::manager
