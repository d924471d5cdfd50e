/*
 * Sorts parsed SIP messages onto transactions by a key made from their headers, and keeps the
 * tables those transactions live in. A request goes to the live transaction that has its key, is
 * answered from a lingering record, or gets a new transaction and the request handler; a response
 * goes to its client transaction or to the unhandled-response handler. A finished server
 * transaction can shrink to a lingering record: its key, method and final datagram, held until it
 * expires or is evicted. Handlers, server tables and the 2xx ACK index have separate mutexes, and
 * the callbacks given to transactions hold the layer weakly.
 */
#include "pkg/braxo/sip/transaction_layer.hpp"

#include <malloc.h>

#include <new>

#include "fmt/format.h"
#include "pkg/base/log_limit.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"

namespace braxo::sip {

namespace internal {

// Puts the header and its three strings in one allocation, back to back without separators. With a
// 30-byte key, a 3-byte method and a 400-byte datagram, n is 433 and the strings start at offsets
// 0, 30 and 33 past the header. The caller owns the result and must release it with Free, not
// delete.
lingeringTx* lingeringTx::Make(std::string_view key, std::string_view method, const UDPConnection::Datagram& final,
                               base::TimePoint expires) {
  const size_t n = key.size() + method.size() + final.data.size();
  void* mem = ::operator new(sizeof(lingeringTx) + n);
  auto* e = new (mem) lingeringTx(expires, final.to, static_cast<uint32_t>(key.size()),
                                  static_cast<uint32_t>(method.size()), static_cast<uint32_t>(final.data.size()));
  // e + 1 is the first byte past the header; chars need no alignment, so no padding is added to n.
  char* out = reinterpret_cast<char*>(e + 1);
  key.copy(out, key.size());
  method.copy(out + key.size(), method.size());
  final.data.copy(out + key.size() + method.size(), final.data.size());
  return e;
}

// Mirrors Make: placement new calls for an explicit destructor call, then the raw block goes back
// to the operator that gave it.
void lingeringTx::Free(lingeringTx* e) {
  e->~lingeringTx();
  ::operator delete(e);
}

namespace {
// A table that held at least this many entries gives its memory back to the
// system once it is empty again (a flood has ended).
constexpr size_t kTrimAfter = 4096;
}  // namespace

// The entries are copied out and every container emptied under the lock; they are freed only once
// nothing points to them.
serverTxStore::~serverTxStore() {
  std::vector<lingeringTx*> gone;
  {
    base::WriterLock lk(mu_);
    if (timer_) timer_->Stop();
    if (order_) gone.assign(order_->begin(), order_->end());
    order_.reset();
    lingering_.clear();
    held_.clear();
  }
  for (lingeringTx* e : gone) lingeringTx::Free(e);
}

// Compares the pointer as well as the key, so a transaction that ends late cannot remove a newer
// one stored under the same key. False also when linger has already moved tx out of items_.
bool serverTxStore::dropIf(const std::string& key, const ServerTx* tx) {
  base::WriterLock lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || it->second.get() != tx) return false;
  items_.erase(it);
  return true;
}

// Needs mu_ and a non-empty queue. Nothing is freed here: the entry goes to gone and its
// transaction, if still alive, to held as a strong reference, and the caller deals with both after
// unlocking. Dropping the last reference under mu_ would run a destructor that wants mu_ itself.
void serverTxStore::popOldestLocked(std::vector<lingeringTx*>& gone, std::vector<Ptr>& held) {
  lingeringTx* e = order_->front();
  order_->pop_front();
  // Must precede the freeing of e, since the table holds the pointer itself.
  lingering_.erase(e);
  gone.push_back(e);
  if (held_.empty()) return;
  if (auto it = held_.find(e->Key()); it != held_.end()) {
    // Null while its destructor waits for mu_ to take it out.
    if (auto tx = it->second->weak_from_this().lock()) held.push_back(std::move(tx));
    // Erased even when the lock failed, so no raw pointer outlasts its entry.
    held_.erase(it);
  }
}

// Takes a dying transaction out of held_, whose pointers own nothing. The pointer check spares a
// later transaction that lingers under the same key.
void serverTxStore::gone(const ServerTx* tx) {
  base::WriterLock lk(mu_);
  if (auto it = held_.find(tx->Key()); it != held_.end() && it->second == tx) held_.erase(it);
}

// One timer serves the whole queue and is set for the front entry only. With an empty queue armed_
// turns false, which tells the next linger to arm it again.
void serverTxStore::armLocked() {
  armed_ = !noneLingeringLocked();
  if (!armed_) return;
  const base::Duration d = order_->front()->expires - base::Now();
  if (timer_) {
    timer_->Reset(d);
  } else {
    timer_ = base::ProtocolAfterFunc(d, due_);
  }
}

// Called after mu_ is released, so that freeing many entries does not hold up message matching.
void serverTxStore::release(std::vector<lingeringTx*>& gone) {
  for (lingeringTx* e : gone) lingeringTx::Free(e);
  gone.clear();
}

// Moves tx from the live table to the lingering one under a single lock, so a retransmission finds
// its key in one or the other. The record is built before the lock to keep allocation and copying
// out of it. Returns the transactions whose records were evicted, oldest first: with limit 3 and
// three records present, the fourth pushes out the first. A limit of 0 counts as 1, so the new
// record stays.
std::vector<serverTxStore::Ptr> serverTxStore::linger(const Ptr& tx, const UDPConnection::Datagram& final,
                                                      base::TimePoint expires, size_t limit) {
  std::vector<lingeringTx*> gone;
  std::vector<Ptr> held;
  lingeringTx* e = lingeringTx::Make(tx->Key(), tx->Method(), final, expires);
  {
    base::WriterLock lk(mu_);
    if (auto it = items_.find(tx->Key()); it != items_.end() && it->second == tx) items_.erase(it);
    if (lingering_.find(e->Key()) != lingering_.end()) {
      gone.push_back(e);  // ended meanwhile and a new one lingers under its key: this one is done
    } else {
      lingering_.insert(e);
      if (!order_) order_.emplace();
      order_->push_back(e);
      held_[tx->Key()] = tx.get();
      while (order_->size() > std::max<size_t>(limit, 1)) popOldestLocked(gone, held);
      peak_ = std::max(peak_, order_->size());
      // An armed timer is left alone. If an eviction removed the entry it was set for, it fires
      // early, expire pops nothing and arms it for the new front.
      if (!armed_) armLocked();
    }
  }
  release(gone);
  return held;
}

// Pops from the front up to the first entry not yet due, then arms the timer for what is left.
// drained is true only if the table is now empty and its peak reached kTrimAfter: after a peak of
// 5000 it is true, after 100 false. The peak restarts from 0 either way.
std::vector<serverTxStore::Ptr> serverTxStore::expire(base::TimePoint now, bool& drained) {
  std::vector<lingeringTx*> gone;
  std::vector<Ptr> held;
  drained = false;
  {
    base::WriterLock lk(mu_);
    while (!noneLingeringLocked() && order_->front()->expires <= now) popOldestLocked(gone, held);
    armLocked();
    if (noneLingeringLocked()) {
      drained = peak_ >= kTrimAfter;
      peak_ = 0;
      // A table emptied after a flood lets go of its buckets too.
      if (drained) lingering_.rehash(0);
      // Frees the queue's own storage; linger creates it again when needed.
      if (drained) order_.reset();
    }
  }
  release(gone);
  return held;
}

// Leaves the timer as it is: a later run finds the queue empty and marks it unarmed.
std::vector<serverTxStore::Ptr> serverTxStore::clearLingering() {
  std::vector<lingeringTx*> gone;
  std::vector<Ptr> held;
  {
    base::WriterLock lk(mu_);
    while (!noneLingeringLocked()) popOldestLocked(gone, held);
    peak_ = 0;
  }
  release(gone);
  return held;
}

}  // namespace internal

namespace {
void defaultRequestHandler(const RequestPtr& req, const ServerTxPtr&) {
  // Static, so the limit is shared by all layers in the process. No answer is sent from here.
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

// The callbacks need a weak pointer to the layer, which does not exist until make_shared returns,
// hence this factory. Options run before OnMessage is hooked up, so handlers they set are in place
// for the first message.
std::shared_ptr<TransactionLayer> NewTransactionLayer(TransportLayerPtr tpl,
                                                      const std::vector<TransactionLayerOption>& options) {
  auto l = std::make_shared<TransactionLayer>(std::move(tpl));
  for (const auto& o : options) {
    if (o) o(*l);
  }
  // A strong pointer here would form a cycle, as the layer owns the transport that stores the
  // callback.
  std::weak_ptr<TransactionLayer> w = l;
  l->serverTransactions_.OnDue([w] {
    if (auto layer = w.lock()) layer->expireLingering();
  });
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
  // Shared and const, so handleRequest copies a pointer, not the function, and a filter replaced
  // during a call lives until that call returns. An empty f removes the filter.
  auto shared = f ? std::make_shared<const TransactionRequestFilter>(std::move(f)) : nullptr;
  base::MutexLock lk(handlersMu_);
  reqFilter_ = std::move(shared);
}
void TransactionLayer::OnUnhandledResponse(UnhandledResponseHandler h) {
  base::MutexLock lk(handlersMu_);
  unRespHandler_ = std::move(h);
}

FnTxTerminate TransactionLayer::clientTerminateCallback() {
  std::weak_ptr<TransactionLayer> w = weak_from_this();
  return [w](const std::string& key, const base::Error&) {
    if (auto l = w.lock()) l->clientTxTerminate(key);
  };
}

void TransactionLayer::clientTxTerminate(const std::string& key) {
  if (!clientTransactions_.drop(key)) log_.Info("Non existing client tx was removed", "tx", key);
}

// A failed dropIf is normal for a transaction that lingered, since linger already took it out;
// only the other case is logged.
FnTxTerminate TransactionLayer::serverTerminateCallback(const ServerTx* tx) {
  std::weak_ptr<TransactionLayer> w = weak_from_this();
  // tx runs this callback itself as it ends: it is alive while it runs.
  return [w, tx](const std::string& key, const base::Error&) {
    auto l = w.lock();
    if (!l) return;
    if (!l->serverTransactions_.dropIf(key, tx) && !tx->Lingered()) {
      l->log_.Info("Non existing server tx was removed", "tx", key);
    }
  };
}

void TransactionLayer::lingerServerTx(const ServerTxPtr& tx, const UDPConnection::Datagram& final,
                                      base::Duration timerJ) {
  auto evicted = serverTransactions_.linger(tx, final, base::Now() + timerJ, MaxLingeringServerTransactions.load());
  // The store's lock is free again here. tx is skipped because it is the one making this call.
  for (const auto& t : evicted) {
    if (t != tx) t->LingerEnded();
  }
}

void TransactionLayer::expireLingering() {
  bool drained = false;
  for (const auto& t : serverTransactions_.expire(base::Now(), drained)) t->LingerEnded();
  if (drained) {
    // The memory a flood's transactions took stays with malloc otherwise.
    base::Go([] { malloc_trim(0); });
  }
}

void TransactionLayer::answerLingering(const RequestPtr& req, const internal::serverTxStore::Lingered& l) {
  if (req->Method != l.method) {
    // What the transaction would do: an ACK is absorbed, anything else is no
    // input it knows.
    if (req->Method == ACK) return;
    static base::LogLimit unexpected;
    unexpected.Error(log_, "Server tx failed to handle request", "error", "unexpected message error", "req",
                     req->StartLine());
    return;
  }
  auto conn = tpl_->GetConnection(req->Transport(), req->Source());
  base::Error err = conn.error();
  if (conn.ok()) {
    // The record is a datagram, so only a UDP connection can send it. The connection is looked up
    // from the request, as the record keeps none.
    auto* udp = dynamic_cast<UDPConnection*>(conn->get());
    err = udp ? udp->WriteDatagram(l.final).error() : base::New("lingering transaction on a stream connection");
  }
  if (!err.ok()) {
    static base::LogLimit failed;
    const std::string& d = l.final.data;
    // Logs the status line only, such as "SIP/2.0 200 OK"; without a line break it logs the whole
    // text.
    failed.Debug(log_, "fail to pass response", "error", err, "res", std::string_view(d).substr(0, d.find("\r\n")));
  }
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
  // A CANCEL is first tried against the INVITE it cancels. Unmatched, it goes on like any other
  // request, filter included.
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
  // What a live or lingering transaction takes is never filtered (a far
  // end's retransmitted BYE is answered again after its dialog is gone); the
  // rest is shown to the filter before anything is kept for it.
  if (filter && !serverTransactions_.holds(*key) && !(req->Method == ACK && awaitsAck2xx(*req)) && !(*filter)(*req)) {
    return;
  }

  auto found = serverTransactions_.getOrCreate(*key, [&]() -> base::Result<ServerTxPtr> {
    auto conn = tpl_->GetConnection(req->Transport(), req->Source());
    if (!conn.ok()) return base::Wrap("server tx get connection failed", conn.error());
    ServerTxPtr tx = NewServerTx(*key, req, *conn, log_);
    // Init comes before the callbacks are set, so a transaction that fails here, never stored, has
    // no removal to report.
    if (auto e = tx->Init(); !e.ok()) return e.error();
    tx->OnTerminate(serverTerminateCallback(tx.get()));
    std::weak_ptr<TransactionLayer> w = weak_from_this();
    tx->OnLinger(
        [w](const ServerTxPtr& t, const UDPConnection::Datagram& d, base::Duration j) {
          if (auto l = w.lock()) l->lingerServerTx(t, d, j);
        },
        [w](const ServerTx* t) {
          if (auto l = w.lock()) l->serverTransactions_.gone(t);
        });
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
  if (found->lingered) {
    answerLingering(req, *found->lingered);
    return;
  }
  ServerTxPtr tx = found->tx;
  if (!found->created) {
    tx->Deliver(req);
    return;
  }
  // An ACK that got its own transaction matched none by branch, so it may acknowledge a 2xx. It is
  // offered to the waiting INVITE and still goes to the request handler.
  if (req->Method == ACK) offerAck2xx(req);

  TransactionRequestHandler h;
  bool here;
  {
    base::MutexLock hl(handlersMu_);
    h = reqHandler_;
    // The predicate runs with handlersMu_ held, so it must be quick and must not call the handler
    // setters.
    here = reqInline_ && reqInline_(*req);
  }
  if (here) {
    // Runs on the read task: no further message is handled there until h returns.
    h(req, tx);
    return;
  }
  base::Go([h = std::move(h), req, tx] { h(req, tx); });
}

// The ACK of a 2xx has a new branch, so it is matched by what it shares with its INVITE: Call-ID,
// From tag and CSeq number, for example call-2@test, ft2 and 1. The CSeq method is left out
// because it differs. A missing part gives an empty key, which indexAck2xx never stores, so a
// lookup with it finds nothing.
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
    // A later INVITE may have taken over this key; its entry is kept while it is alive.
    if (it != l->ack2xx_.end() && (it->second.expired() || it->second.lock() == wt.lock())) l->ack2xx_.erase(it);
  });
}

// Only looks, so the filter check does not use up the entry; offerAck2xx takes it out.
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

// The key is made with INVITE as the method because a CANCEL carries the branch of the request it
// cancels. matched is set before the task starts, so the caller stops there; errors inside the
// task are logged by the task.
base::Result<void> TransactionLayer::handleCancel(const RequestPtr& req, bool& matched) {
  auto key = makeServerTxKey(*req, INVITE);
  if (!key.ok()) return base::Wrap("make key failed", key.error());
  ServerTxPtr tx = serverTransactions_.get(*key);
  if (!tx) return {};
  matched = true;
  base::Go([self = shared_from_this(), tx, req] {
    // The 200 goes out only after the INVITE's transaction took the CANCEL. It is written straight
    // to the connection, since the CANCEL has no transaction of its own.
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

  // Resolving, connecting and sending happen outside the store's lock, so
  // that response matching never waits for them: the transaction is stored
  // first (its key still unique) and sends once it can be matched.
  auto conn = tpl_->ClientRequestConnection(ctx, *req);
  if (!conn.ok()) return base::Wrap("failed to create client transaction", conn.error());
  auto tx = std::make_shared<ClientTx>(*key, req, *conn, log_);
  auto found = clientTransactions_.getOrCreate(*key, [&]() -> base::Result<ClientTxPtr> { return tx; });
  if (!found.ok() || !found->created) {
    // This duplicate has the same key as the stored transaction. Its terminate callback is not set
    // yet, so ending it cannot drop the other one from the store.
    tx->Terminate();  // lets go of its connection
    if (!found.ok()) return found.error();
    return base::New(fmt::format("client transaction {} already exists", base::Quote(*key)));
  }
  // Set before Init, so that a failed first send, or an end right after it, removes the
  // transaction from the store.
  tx->OnTerminate(clientTerminateCallback());
  if (base::Error e = tx->Init().error(); !e.ok()) {
    tx->Terminate();  // and leaves the store
    return base::Wrap("failed to create client transaction", e);
  }
  return tx;
}

base::Result<ServerTxPtr> TransactionLayer::Respond(const ResponsePtr& res) {
  auto key = makeServerTxKey(*res, "");
  if (!key.ok()) return key.error();
  ServerTxPtr tx = serverTransactions_.get(*key);
  if (!tx) return base::New("transaction does not exists");
  if (auto e = tx->Respond(res); !e.ok()) return e.error();
  return tx;
}

// Lingering records go last, which also catches transactions that began to linger during the
// loops. The transport is not closed here and keeps its message callback.
void TransactionLayer::Close() {
  for (const auto& tx : clientTransactions_.all()) tx->Terminate();
  for (const auto& tx : serverTransactions_.all()) tx->Terminate();
  for (const auto& tx : serverTransactions_.clearLingering()) tx->Terminate();
  log_.Debug("transaction layer closed");
}

}  // namespace braxo::sip
