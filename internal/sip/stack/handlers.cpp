// The handlers of the requests that the PBX sends to the stack's port.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/sip/call/call.hpp"
#include "internal/sip/session/session.hpp"
#include "internal/sip/stack/stack.hpp"
#include "internal/sip/stack/stack_internal.hpp"
#include "internal/utils/sdp.hpp"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/braxo/sip/headers.hpp"
#include "pkg/braxo/sip/sip.hpp"

namespace calvox::sip::stack {

namespace bsip = braxo::sip;

namespace internal {

int64_t parseAutoAnswer(const bsip::Request& req) {
  auto h = req.GetHeader("Call-Info");
  if (!h) return -1;
  std::string value = h->Value();
  static constexpr std::string_view kKey = "answer-after=";
  size_t at = value.find(kKey);
  if (at == std::string::npos) return -1;
  size_t from = at + kKey.size();
  size_t to = from;
  while (to < value.size() && value[to] >= '0' && value[to] <= '9') ++to;
  if (to == from) return -1;
  auto n = base::ParseInt(std::string_view(value).substr(from, to - from));
  return n.ok() ? *n : -1;
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

bool offersPCMA(std::string_view sdp) {
  auto desc = utils::ParseSdp(sdp);
  if (!desc.ok()) return false;
  auto audio = std::find_if(desc->Media.begin(), desc->Media.end(),
                            [](const utils::MediaDescription& m) { return m.Media == "audio"; });
  if (audio == desc->Media.end()) return false;
  for (const auto& f : audio->Formats) {
    if (f == "8") return true;
    auto pt = base::ParseUint(f, 8);
    if (!pt.ok()) continue;
    auto map = utils::FindRtpMap(*audio, static_cast<uint8_t>(*pt));
    if (map && base::EqualFoldASCII(map->EncodingName, "PCMA") && map->ClockRate == 8000) return true;
  }
  return false;
}

int sipfragStatus(std::string_view body) {
  static constexpr std::string_view kVersion = "SIP/2.0 ";
  if (body.substr(0, kVersion.size()) != kVersion) return -1;
  std::string_view rest = body.substr(kVersion.size());
  if (rest.size() < 3) return -1;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return -1;
    code = code * 10 + (rest[i] - '0');
  }
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return -1;
  return code >= 100 ? code : -1;
}

}  // namespace internal

namespace {

// The dialog under a call of the stack, either side; null without one.
std::shared_ptr<braxo::Dialog> callDialog(const std::shared_ptr<types::SipCall>& call) {
  auto s = call->GetSession();
  if (auto out = std::dynamic_pointer_cast<session::OutgoingSession>(s)) return out->GetSession();
  if (auto in = std::dynamic_pointer_cast<session::IncomingSession>(s)) return in->GetSession();
  return nullptr;
}

}  // namespace

bool internal::inCallDialog(const std::shared_ptr<types::SipCall>& call, const bsip::Request& req) {
  auto dialog = callDialog(call);
  if (!dialog) return false;
  auto id = call->GetDirection() == types::CallDirectionOutgoing ? bsip::UACReadRequestDialogID(req)
                                                                 : bsip::UASReadRequestDialogID(req);
  return id.ok() && *id == dialog->ID();
}

// ---------------------------------------------------------------- set-up

base::Result<void> Stack::setupRequestsHandlers(const base::Context& ctx) {
  auto [c, span] = startSpan(&ctx, "stack.setup_requests_handlers");
  otel::ScopedSpan end{span};
  log_.Debug("Setting up SIP request handlers");
  auto server = GetServer();
  if (!server) {
    base::Error err = base::New("SIP stack does not have a server");
    log_.Error(err.Message());
    otel::SetError(*span, err);
    return err;
  }
  using Handler = void (Stack::*)(const bsip::RequestPtr&, const braxo::ServerTxPtr&);
  std::weak_ptr<Stack> weak = weak_from_this();
  auto bind = [weak](Handler h) {
    return [weak, h](const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
      if (auto self = weak.lock()) ((*self).*h)(req, tx);
    };
  };
  // OPTIONS and INFO are only answered, and an ACK only confirms its dialog:
  // their handlers never block, so they run on the thread that read them.
  // INVITE and BYE run there too: they answer or ring, and hand what may
  // wait (an answer's media and its ACK, a re-INVITE's media, the close of
  // an ended call's streams) to a task of its own. NOTIFY (a transfer's
  // progress may end the call) and UPDATE (the media follow the offer) reach
  // into the call and may wait: they run on tasks of their own.
  server->OnRequestNonBlocking(bsip::OPTIONS, bind(&Stack::onOptions));
  server->OnNotify(bind(&Stack::onNotify));
  server->OnUpdate(bind(&Stack::onUpdate));
  server->OnRequestNonBlocking(bsip::ACK, bind(&Stack::onAck));
  server->OnRequestNonBlocking(bsip::INFO, bind(&Stack::onInfo));
  server->OnRequestNonBlocking(bsip::INVITE, bind(&Stack::onInvite));
  server->OnRequestNonBlocking(bsip::BYE, bind(&Stack::onBye));
  server->TransactionLayer()->OnRequestFilter([weak](const bsip::Request& req) {
    auto self = weak.lock();
    return self && self->admitRequest(req);
  });
  span->SetStatus(otel::StatusCode::Ok, "handlers configured");
  return {};
}

// ---------------------------------------------------------------- answering

void Stack::respondToTransaction(const braxo::ServerTxPtr& tx, const bsip::ResponsePtr& res,
                                 const std::string& operation) {
  if (base::Error e = tx->Respond(res).error(); !e.ok()) log_.Error("Failed to respond to " + operation, "error", e);
}

void Stack::sendErrorResponse(const braxo::ServerTxPtr& tx, const bsip::Request& req, int code,
                              const std::string& reason) {
  auto res = bsip::NewResponseFromRequest(req, code, reason, std::nullopt);
  if (base::Error e = tx->Respond(res).error(); !e.ok())
    log_.Error("Failed to send response", "code", code, "error", e);
}

void Stack::sendBusy(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  log_.Info("Received INVITE request, but there is already an active call");
  auto res = bsip::NewResponseFromRequest(*req, bsip::StatusBusyHere, "Busy Here", std::nullopt);
  if (base::Error e = tx->Respond(res).error(); !e.ok()) log_.Error("Failed to respond to INVITE request", "error", e);
}

base::Result<bsip::ResponsePtr> Stack::answerResponse(const base::Context& ctx, const bsip::Request& req,
                                                      const std::shared_ptr<types::SipCall>& call) {
  if (!call->GetRtpStream() || !call->GetRtcpStream()) return bsip::ResponsePtr();
  auto answer = call->AnswerOffer(ctx, std::string(req.BodyView()));
  if (!answer.ok()) return answer.error();
  auto res = bsip::NewResponseFromRequest(req, bsip::StatusOK, "OK", std::move(*answer));
  res->AppendHeader(bsip::NewHeader("Content-Type", "application/sdp"));
  res->AppendHeader(GetContactHeader());
  return res;
}

namespace {
// The offer of a re-INVITE or UPDATE may move the far end's media (a
// transfer, media released to the phone): the call's streams follow it, so
// that its audio is taken from where it now comes.
base::Result<void> followRemoteMedia(const base::Context& ctx, const std::shared_ptr<types::SipCall>& sipCall,
                                     const bsip::Request& req) {
  auto c = std::dynamic_pointer_cast<call::Call>(sipCall);
  if (c == nullptr || req.BodyView().empty()) return {};
  return c->FollowRemoteMedia(ctx, req.BodyView());
}
}  // namespace

// ---------------------------------------------------------------- OPTIONS, NOTIFY, INFO

void Stack::onOptions(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto from = req->From();
  log_.Debug("Received OPTIONS request", "from", from ? from->Address.String() : std::string());
  auto res = bsip::NewResponseFromRequest(*req, bsip::StatusOK, "OK", std::nullopt);
  res->AppendHeader(bsip::NewHeader("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE"));
  res->AppendHeader(bsip::NewHeader("Accept", "application/sdp"));
  respondToTransaction(tx, res, "OPTIONS");
}

void Stack::onNotify(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  respondToTransaction(tx, bsip::NewResponseFromRequest(*req, bsip::StatusOK, "OK", std::nullopt), "NOTIFY");
  // The progress of a REFER a call sent (the Event "refer", a sipfrag body
  // with the status line of the transferee's INVITE) is the call's to act on,
  // once the NOTIFY is answered.
  auto event = req->GetHeader("Event");
  auto cid = req->CallID();
  if (!event || !cid) return;
  const std::string value = event->Value();
  std::string_view ev = internal::trimmed(std::string_view(value).substr(0, value.find(';')));
  if (!base::EqualFoldASCII(ev, "refer")) return;
  int code = internal::sipfragStatus(req->BodyView());
  if (code < 0) return;
  auto referring = std::dynamic_pointer_cast<call::Call>(GetCall(cid->Text()));
  if (!referring || !internal::inCallDialog(referring, *req)) return;
  referring->ReadTransferProgress(base::Context::Background(), code);
}

void Stack::onInfo(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto cid = req->CallID();
  log_.Debug("Received INFO request", "callid", cid ? cid->Text() : std::string());
  respondToTransaction(tx, bsip::NewResponseFromRequest(*req, bsip::StatusOK, "OK", std::nullopt), "INFO");
}

// ---------------------------------------------------------------- UPDATE

void Stack::onUpdate(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto cid = req->CallID();
  if (!cid) {
    sendErrorResponse(tx, *req, bsip::StatusBadRequest, "Bad Request");
    return;
  }
  const std::string callId = cid->Text();
  auto [ctx, span] = startSpan(nullptr, "stack.on_update", base::Attrs("call.id", callId));
  otel::ScopedSpan end{span};
  log_.Info("Received UPDATE request", "callid", callId);
  auto call = GetCall(callId);
  if (!call) {
    static base::LogLimit unknown;
    unknown.Warn(log_, "UPDATE for unknown call", "callid", callId);
    sendErrorResponse(tx, *req, bsip::StatusCallTransactionDoesNotExists, "Call/Transaction Does Not Exist");
    span->SetStatus(otel::StatusCode::Error, "call not found");
    return;
  }
  if (req->BodyView().empty()) {
    respondToTransaction(tx, bsip::NewResponseFromRequest(*req, bsip::StatusOK, "OK", std::nullopt), "UPDATE");
    log_.Info("UPDATE answered with 200 OK", "callid", callId);
    span->SetStatus(otel::StatusCode::Ok, "update handled");
    return;
  }
  auto res = answerResponse(ctx, *req, call);
  if (!res.ok()) {
    log_.Error("Cannot get local IP for UPDATE response", "error", res.error());
    sendErrorResponse(tx, *req, bsip::StatusInternalServerError, "Internal Server Error");
    otel::SetError(*span, res.error());
    return;
  }
  if (!*res) {
    log_.Warn("UPDATE with SDP but streams not ready, responding without SDP", "callid", callId);
    respondToTransaction(tx, bsip::NewResponseFromRequest(*req, bsip::StatusOK, "OK", std::nullopt), "UPDATE");
    span->SetStatus(otel::StatusCode::Ok, "update accepted, no sdp");
    return;
  }
  if (auto f = followRemoteMedia(ctx, call, *req); !f.ok()) {
    log_.Warn("Remote SDP of UPDATE not applied", "callid", callId, "error", f.error());
  }
  respondToTransaction(tx, *res, "UPDATE");
  log_.Info("UPDATE answered with 200 OK + SDP", "callid", callId);
  span->SetStatus(otel::StatusCode::Ok, "update handled");
}

// ---------------------------------------------------------------- ACK

void Stack::onAck(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto to = req->To();
  auto from = req->From();
  auto cid = req->CallID();
  // Anyone can send an ACK: the lines it causes have a budget.
  static base::LogLimit handling;
  handling.Info(log_, "Handling ACK", "to", to ? to->Value() : std::string(), "from",
                from ? from->Value() : std::string(), "callid", cid ? cid->Text() : std::string());
  // A call this side placed: the ACK of a re-INVITE of the PBX answered in
  // its client dialog. Every other ACK is for a dialog this side answered.
  auto call = cid ? GetCall(cid->Text()) : nullptr;
  auto out = call ? std::dynamic_pointer_cast<session::OutgoingSession>(call->GetSession()) : nullptr;
  base::Error e;
  if (out) {
    e = out->ReadAck(req, tx).error();
  } else if (auto dialogs = GetServerDialog()) {
    e = dialogs->ReadAck(req, tx).error();
  } else {
    log_.Debug("No server dialog found for ACK - may be for error response");
    return;
  }
  if (!e.ok()) {
    static base::LogLimit unmatched;
    unmatched.Error(log_, "Failed to read ACK request", "error", e);
    return;
  }
  log_.Debug("ACK processed successfully");
}

// ---------------------------------------------------------------- INVITE

void Stack::handleReinvite(const base::Context& ctx, const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx,
                           const std::shared_ptr<types::SipCall>& call) {
  auto from = req->From();
  const std::string callId = req->CallID() ? req->CallID()->Text() : std::string();
  log_.Info("Handling in-dialog re-INVITE", "callid", callId, "from", from ? from->Address.User : std::string());
  auto res = answerResponse(ctx, *req, call);
  if (res.ok() && !*res) {
    log_.Error("Cannot handle re-INVITE: streams not initialized");
    respondToTransaction(
        tx, bsip::NewResponseFromRequest(*req, bsip::StatusInternalServerError, "Internal Server Error", std::nullopt),
        "re-INVITE");
    return;
  }
  if (!res.ok()) {
    log_.Error("Cannot get local IP for re-INVITE response", "error", res.error());
    respondToTransaction(
        tx, bsip::NewResponseFromRequest(*req, bsip::StatusInternalServerError, "Internal Server Error", std::nullopt),
        "re-INVITE");
    return;
  }
  if (auto f = followRemoteMedia(ctx, call, *req); !f.ok()) {
    log_.Warn("Remote SDP of re-INVITE not applied", "callid", callId, "error", f.error());
  }
  if (auto dialog = callDialog(call); dialog && req->CSeq()) dialog->AnsweringReinvite(req->CSeq()->SeqNo);
  respondToTransaction(tx, *res, "re-INVITE");
  log_.Info("Re-INVITE answered with 200 OK", "callid", callId);
}

bool Stack::tryAcceptCall(const std::string& callId) {
  base::WriterLock lk(mu_);
  if (config_->Type == "ai") return true;
  if (!activeCallID_.empty()) return false;
  // Held as the active call until the call is recorded, so that a second
  // INVITE arriving meanwhile finds the line busy.
  activeCallID_ = callId;
  return true;
}

void Stack::releaseAcceptedCall(const std::string& callId) {
  base::WriterLock lk(mu_);
  if (activeCallID_ == callId && calls_.find(callId) == calls_.end()) activeCallID_.clear();
}

void Stack::onInvite(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto cid = req->CallID();
  const std::string callId = cid ? cid->Text() : std::string();
  auto from = req->From();
  const std::string fromUser = from ? from->Address.User : std::string();
  auto [ctx, span] = startSpan(nullptr, "stack.on_invite",
                               base::Attrs("call.id", callId, "call.direction", "incoming", "from.user", fromUser));
  otel::ScopedSpan end{span};

  if (base::Error e =
          tx->Respond(bsip::NewResponseFromRequest(*req, bsip::StatusTrying, "Trying", std::nullopt)).error();
      !e.ok()) {
    log_.Error("Failed to send 100 Trying", "error", e);
  }
  if (!cid) {
    sendErrorResponse(tx, *req, bsip::StatusBadRequest, "Bad Request");
    span->SetStatus(otel::StatusCode::Error, "no call id");
    return;
  }
  if (auto call = GetCall(callId)) {
    // The answer follows the offer into the call's media, which may wait: on
    // a task of its own, with the transaction kept until it answers.
    if (auto server = GetServer()) server->KeepTransaction(tx);
    end.span = nullptr;
    base::Go([self = shared_from_this(), ctx = ctx, span = span, req, tx, call] {
      otel::ScopedSpan end{span};
      self->handleReinvite(ctx, req, tx, call);
      span->SetStatus(otel::StatusCode::Ok, "reinvite handled");
    });
    return;
  }
  if (!tryAcceptCall(callId)) {
    span->SetStatus(otel::StatusCode::Error, "call rejected - busy");
    sendBusy(req, tx);
    return;
  }
  log_.Info("Received INVITE request", "from", fromUser, "callid", callId);
  if (!req->BodyView().empty() && !internal::offersPCMA(req->BodyView())) {
    log_.Warn("INVITE offer without PCMA refused", "callid", callId);
    sendErrorResponse(tx, *req, bsip::StatusNotAcceptableHere, "Not Acceptable Here");
    releaseAcceptedCall(callId);
    span->SetStatus(otel::StatusCode::Error, "no acceptable codec");
    return;
  }
  auto call = newIncomingCall(ctx, span, req, tx);
  if (!call) {
    releaseAcceptedCall(callId);
    return;
  }

  int64_t delay = internal::parseAutoAnswer(*req);
  if (delay >= 0) log_.Info("Auto-answer requested", "callid", callId, "delay", delay);
  if (delay == 0) {
    // The answer sets up the call's media and waits for its ACK: on a task
    // of its own, as a delayed one is.
    base::Go([call, ctx = ctx, span = span, log = log_] {
      if (auto r = call->Answer(ctx); !r.ok()) {
        span->RecordError(r.error());
        log.Error("Failed to auto-answer call", "error", r.error());
      }
    });
  } else if (delay > 0) {
    // A timer, not a waiting task: it does nothing once the transaction has
    // ended or the call has stopped ringing.
    std::weak_ptr<types::SipCall> weakCall = call;
    base::Logger log = log_;
    std::weak_ptr<bsip::ServerTransaction> weakTx = tx;
    auto timer = base::AfterFunc(std::chrono::seconds(delay), [weakCall, weakTx, log, callId] {
      auto c = weakCall.lock();
      auto t = weakTx.lock();
      if (!c || !t || t->Done().IsSet() || c->GetStatus() != types::SipCallStatusRinging) return;
      if (auto r = c->Answer(base::Context::Background()); !r.ok()) {
        log.Error("Failed to auto-answer call after delay", "error", r.error(), "callid", callId);
      }
    });
    tx->Done().Subscribe([timer] { timer->Stop(); });
  }
  span->SetStatus(otel::StatusCode::Ok, "invite handled");
  // A ringing call keeps its transaction beyond this handler, with no thread
  // waiting: it ends by its own final answer and timers, and so does the span.
  if (auto server = GetServer()) server->KeepTransaction(tx);
  end.span = nullptr;
  tx->Done().Subscribe([span = span] { span->End(); });
}

// ---------------------------------------------------------------- BYE

base::Result<void> Stack::handleIncomingBye(const base::Context& ctx, const bsip::RequestPtr& req,
                                            const braxo::ServerTxPtr& tx, const std::shared_ptr<types::SipCall>& call) {
  (void)ctx;
  auto dialogs = GetServerDialog();
  if (!dialogs) {
    sendErrorResponse(tx, *req, bsip::StatusInternalServerError, "Internal Server Error");
    return base::New("no server dialog");
  }
  if (base::Error e = dialogs->ReadBye(req, tx).error(); !e.ok()) {
    log_.Error("Failed to read BYE", "error", e);
    sendErrorResponse(tx, *req, bsip::StatusInternalServerError, "Internal Server Error");
    endCall(call, types::SipCallStatusFailed);
    return e;
  }
  return {};
}

void Stack::endCall(const std::shared_ptr<types::SipCall>& call, types::SipCallStatus status) {
  {
    base::WriterLock lk(mu_);
    if (activeCallID_ == call->GetID()) activeCallID_.clear();
  }
  base::Go([call, status] { call->SetStatus(status); });
}

void Stack::onBye(const bsip::RequestPtr& req, const braxo::ServerTxPtr& tx) {
  auto cid = req->CallID();
  if (!cid) {
    sendErrorResponse(tx, *req, bsip::StatusBadRequest, "Bad Request");
    return;
  }
  const std::string callId = cid->Text();
  auto [ctx, span] = startSpan(nullptr, "stack.on_bye", base::Attrs("call.id", callId));
  otel::ScopedSpan end{span};
  auto call = GetCall(callId);
  if (!call) {
    span->SetStatus(otel::StatusCode::Error, "call not found");
    static base::LogLimit unknown;
    unknown.Error(log_, "BYE for unknown call", "callid", callId);
    sendErrorResponse(tx, *req, bsip::StatusCallTransactionDoesNotExists, "Call/Transaction Does Not Exist");
    return;
  }
  // The ways on end the call (or fail it); what of its dialog comes after
  // the 200 sees it ending.
  if (auto c = std::dynamic_pointer_cast<call::Call>(call)) c->ReadingBye();
  bool incoming = call->GetDirection() == types::CallDirectionIncoming;
  span->SetAttr("call.direction", incoming ? "incoming" : "outgoing");
  if (incoming) {
    if (auto r = handleIncomingBye(ctx, req, tx, call); !r.ok()) {
      otel::SetError(*span, r.error());
      return;
    }
  } else if (auto out = std::dynamic_pointer_cast<session::OutgoingSession>(call->GetSession())) {
    // The client dialog answers and ends itself, so that no later hang-up
    // sends a BYE on a dialog the PBX has ended.
    if (auto r = out->ReadBye(req, tx); !r.ok()) {
      static base::LogLimit outside;
      outside.Warn(log_, "BYE outside the outgoing dialog", "callid", callId, "error", r.error());
      sendErrorResponse(tx, *req, bsip::StatusOK, "OK");
    }
  } else {
    sendErrorResponse(tx, *req, bsip::StatusOK, "OK");
  }
  endCall(call, types::SipCallStatusEnded);
  span->SetStatus(otel::StatusCode::Ok, "bye handled");
}

}  // namespace calvox::sip::stack
