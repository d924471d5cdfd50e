#include "pkg/braxo/sip/transaction_layer.hpp"

#include "fmt/format.h"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"

namespace braxo::sip {

namespace {
void defaultRequestHandler(const RequestPtr& req, const ServerTxPtr&) {
  static base::LogLimit limit;
  limit.Info(base::Default(), "Unhandled sip request. OnRequest handler not added", "caller", "transactionLayer", "msg",
             req->Short());
}
// Anybody can send a response to a SIP port: one line now and then.
void defaultUnhandledRespHandler(const ResponsePtr& res) {
  static base::LogLimit limit;
  limit.Info(base::Default(),
             "TransactionLayer: Unhandled sip response. Possible retransmissions. Set UnhandledResponseHandler",
             "caller", "transactionLayer", "msg", res->Short());
}
}  // namespace

TransactionLayer::TransactionLayer(TransportLayerPtr tpl)
    : tpl_(std::move(tpl)),
      reqHandler_(defaultRequestHandler),
      unRespHandler_(defaultUnhandledRespHandler),
      log_(base::Default().With("caller", "TransactionLayer")) {}

std::shared_ptr<TransactionLayer> NewTransactionLayer(TransportLayerPtr tpl,
                                                      const std::vector<TransactionLayerOption>& options) {
  auto l = std::make_shared<TransactionLayer>(std::move(tpl));
  for (const auto& o : options) {
    if (o) o(*l);
  }
  std::weak_ptr<TransactionLayer> w = l;
  l->tpl_->OnMessage([w](MessagePtr msg) {
    if (auto layer = w.lock()) layer->handleMessage(msg);
  });
  return l;
}

void TransactionLayer::SetLogger(const base::Logger& l) { log_ = l.With("caller", "TransactionLayer"); }
void TransactionLayer::OnRequest(TransactionRequestHandler h) {
  base::MutexLock lk(handlersMu_);
  reqHandler_ = std::move(h);
}
void TransactionLayer::OnRequestInline(TransactionRequestInline pred) {
  base::MutexLock lk(handlersMu_);
  reqInline_ = std::move(pred);
}
void TransactionLayer::OnRequestFilter(TransactionRequestFilter f) {
  auto shared = f ? std::make_shared<const TransactionRequestFilter>(std::move(f)) : nullptr;
  base::MutexLock lk(handlersMu_);
  reqFilter_ = std::move(shared);
}
void TransactionLayer::OnUnhandledResponse(UnhandledResponseHandler h) {
  base::MutexLock lk(handlersMu_);
  unRespHandler_ = std::move(h);
}

FnTxTerminate TransactionLayer::terminateCallback(bool client) {
  std::weak_ptr<TransactionLayer> w = weak_from_this();
  return [w, client](const std::string& key, const base::Error&) {
    auto l = w.lock();
    if (!l) return;
    if (client) {
      l->clientTxTerminate(key);
    } else {
      l->serverTxTerminate(key);
    }
  };
}

void TransactionLayer::clientTxTerminate(const std::string& key) {
  if (!clientTransactions_.drop(key)) log_.Info("Non existing client tx was removed", "tx", key);
}

void TransactionLayer::serverTxTerminate(const std::string& key) {
  if (!serverTransactions_.drop(key)) log_.Info("Non existing server tx was removed", "tx", key);
}

void TransactionLayer::handleMessage(const MessagePtr& msg) {
  if (!msg) {
    log_.Error("unsupported message, skip it");
    return;
  }
  if (msg->IsRequest()) {
    handleRequest(std::static_pointer_cast<braxo::sip::Request>(msg));
    return;
  }
  handleResponse(std::static_pointer_cast<Response>(msg));
}

void TransactionLayer::logRequestError(const base::Error& err, const RequestPtr& req) {
  static base::LogLimit limit;
  limit.Error(log_, "Server tx failed to handle request", "error", err, "req", req->StartLine());
}

// On the read task: matching and creation happen here, in arrival order;
// only the steps and the handler run on tasks of their own.
void TransactionLayer::handleRequest(const RequestPtr& req) {
  if (req->Method == CANCEL) {
    bool matched = false;
    base::Error err = handleCancel(req, matched).error();
    if (!err.ok()) logRequestError(err, req);
    if (matched || !err.ok()) return;
  }

  auto key = makeServerTxKey(*req, "");
  if (!key.ok()) {
    logRequestError(base::Wrap("make key failed", key.error()), req);
    return;
  }
  std::shared_ptr<const TransactionRequestFilter> filter;
  {
    base::MutexLock hl(handlersMu_);
    filter = reqFilter_;
  }
  if (filter) {
    // What a live transaction takes is never filtered; the rest is shown to
    // the filter before anything is kept for it.
    if (ServerTxPtr tx = serverTransactions_.get(*key)) {
      tx->Deliver(req);
      return;
    }
    if (!(req->Method == ACK && awaitsAck2xx(*req)) && !(*filter)(*req)) return;
  }

  auto found = serverTransactions_.getOrCreate(*key, [&]() -> base::Result<ServerTxPtr> {
    auto conn = tpl_->GetConnection(req->Transport(), req->Source());
    if (!conn.ok()) return base::Wrap("server tx get connection failed", conn.error());
    ServerTxPtr tx = NewServerTx(*key, req, *conn, log_);
    if (auto e = tx->Init(); !e.ok()) return e.error();
    tx->OnTerminate(terminateCallback(false));
    if (req->Method == INVITE) {
      std::weak_ptr<TransactionLayer> w = weak_from_this();
      tx->OnWantAck2xx([w](const ServerTxPtr& t) {
        if (auto l = w.lock()) l->indexAck2xx(t);
      });
    }
    return tx;
  });
  if (!found.ok()) {
    logRequestError(found.error(), req);
    return;
  }
  ServerTxPtr tx = found->tx;
  if (!found->created) {
    tx->Deliver(req);
    return;
  }
  if (req->Method == ACK) offerAck2xx(req);

  TransactionRequestHandler h;
  bool here;
  {
    base::MutexLock hl(handlersMu_);
    h = reqHandler_;
    here = reqInline_ && reqInline_(*req);
  }
  if (here) {
    h(req, tx);
    return;
  }
  base::Go([h = std::move(h), req, tx] { h(req, tx); });
}

std::string TransactionLayer::ack2xxKey(const Message& msg) {
  std::string key;
  auto cid = msg.CallID();
  auto from = msg.From();
  auto cseq = msg.CSeq();
  if (!cid || !from || !cseq) return key;
  auto [tag, ok] = from->Params.Get("tag");
  if (!ok) return key;
  cid->StringWrite(key);
  key.append(TxSeperator).append(tag).append(TxSeperator).append(std::to_string(cseq->SeqNo));
  return key;
}

void TransactionLayer::indexAck2xx(const ServerTxPtr& tx) {
  RequestPtr inv = tx->Origin();
  if (!inv) return;
  std::string key = ack2xxKey(*inv);
  if (key.empty()) return;
  {
    base::MutexLock lk(ack2xxMu_);
    ack2xx_[key] = tx;
  }
  std::weak_ptr<TransactionLayer> w = weak_from_this();
  std::weak_ptr<ServerTx> wt = tx;
  tx->OnTerminate([w, wt, key](const std::string&, const base::Error&) {
    auto l = w.lock();
    if (!l) return;
    base::MutexLock lk(l->ack2xxMu_);
    auto it = l->ack2xx_.find(key);
    if (it != l->ack2xx_.end() && (it->second.expired() || it->second.lock() == wt.lock())) l->ack2xx_.erase(it);
  });
}

bool TransactionLayer::awaitsAck2xx(const braxo::sip::Request& ack) {
  base::MutexLock lk(ack2xxMu_);
  if (ack2xx_.empty()) return false;
  auto it = ack2xx_.find(ack2xxKey(ack));
  return it != ack2xx_.end() && !it->second.expired();
}

void TransactionLayer::offerAck2xx(const RequestPtr& ack) {
  ServerTxPtr inv;
  {
    base::MutexLock lk(ack2xxMu_);
    if (ack2xx_.empty()) return;
    auto it = ack2xx_.find(ack2xxKey(*ack));
    if (it == ack2xx_.end()) return;
    inv = it->second.lock();
    ack2xx_.erase(it);  // a retransmitted ACK goes to the request handler only
  }
  if (inv) inv->OfferAck2xx(ack);
}

base::Result<void> TransactionLayer::handleCancel(const RequestPtr& req, bool& matched) {
  auto key = makeServerTxKey(*req, INVITE);
  if (!key.ok()) return base::Wrap("make key failed", key.error());
  ServerTxPtr tx = serverTransactions_.get(*key);
  if (!tx) return {};
  matched = true;
  base::Go([self = shared_from_this(), tx, req] {
    if (base::Error e = tx->Receive(req).error(); !e.ok()) {
      self->logRequestError(base::Wrap("failed to receive req", e), req);
      return;
    }
    ResponsePtr ok = NewResponseFromRequest(*req, StatusOK, "OK", std::nullopt);
    if (base::Error e = tx->Connection()->WriteMsg(*ok).error(); !e.ok()) {
      self->logRequestError(base::Wrap("Failed to respond 200 for CANCEL", e), req);
    }
  });
  return {};
}

// On the read task, like requests: a response is matched here and queued on
// its transaction in arrival order (a 180 read before a 200 is stepped
// before it); the steps and the unhandled-response handler run on tasks.
void TransactionLayer::handleResponse(const ResponsePtr& res) {
  auto key = makeClientTxKey(*res, "");
  if (!key.ok()) {
    static base::LogLimit limit;
    limit.Error(log_, "Client tx failed to handle response", "error", base::Wrap("make key failed", key.error()));
    return;
  }
  if (ClientTxPtr tx = clientTransactions_.get(*key)) {
    tx->Deliver(res);
    return;
  }
  UnhandledResponseHandler h;
  {
    base::MutexLock lk(handlersMu_);
    h = unRespHandler_;
  }
  base::Go([h = std::move(h), res] { h(res); });
}

base::Result<ClientTxPtr> TransactionLayer::Request(const base::Context& ctx, const RequestPtr& req) {
  if (req->Method == ACK) return base::New("ACK request must be sent directly through transport");
  auto key = makeClientTxKey(*req, "");
  if (!key.ok()) return key.error();

  auto found = clientTransactions_.getOrCreate(*key, [&]() -> base::Result<ClientTxPtr> {
    auto conn = tpl_->ClientRequestConnection(ctx, *req);
    if (!conn.ok()) return base::Wrap("failed to create client transaction", conn.error());
    auto tx = std::make_shared<ClientTx>(*key, req, *conn, log_);
    if (base::Error e = tx->Init().error(); !e.ok()) {
      tx->Terminate();
      return base::Wrap("failed to create client transaction", e);
    }
    tx->OnTerminate(terminateCallback(true));
    return tx;
  });
  if (!found.ok()) return found.error();
  if (!found->created) return base::New(fmt::format("client transaction {} already exists", base::Quote(*key)));
  return found->tx;
}

base::Result<ServerTxPtr> TransactionLayer::Respond(const ResponsePtr& res) {
  auto key = makeServerTxKey(*res, "");
  if (!key.ok()) return key.error();
  ServerTxPtr tx = serverTransactions_.get(*key);
  if (!tx) return base::New("transaction does not exists");
  if (auto e = tx->Respond(res); !e.ok()) return e.error();
  return tx;
}

void TransactionLayer::Close() {
  for (const auto& tx : clientTransactions_.all()) tx->Terminate();
  for (const auto& tx : serverTransactions_.all()) tx->Terminate();
  log_.Debug("transaction layer closed");
}

}  // namespace braxo::sip
