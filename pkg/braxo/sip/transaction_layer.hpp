#pragma once
// The transaction layer: matches every received message to a transaction,
// creates server transactions for new requests and hands them to the
// request handler, creates client transactions for outgoing requests and
// drops transactions when they end.
//
// Received requests are matched on the transport's read task, in arrival
// order (a CANCEL can never overtake its INVITE); the Receive steps, the
// 200 for a CANCEL and the request handler run on tasks of their own, except
// that requests the inline predicate picks go to the handler on the read
// task itself (handlers that never block). Retransmitted requests and ACKs
// are queued on their transaction's sequence (stepped at once on the read
// task when it is idle, never waiting). Responses are matched on the read
// task too and queued on their client transaction's sequence in arrival
// order. An ACK of a 2xx that a dialog's UAS waits for (ServerTx::WantAck2xx)
// is handed to its INVITE transaction on the read task as well, and is
// routed to the request handler as usual. The CANCEL's step and the request
// handler run on pool tasks (they run user code).
//
// Admission: with a request filter installed, a request that no live server
// transaction takes (a retransmission, a CANCEL or a non-2xx ACK of a known
// INVITE) and that is no ACK a waiting INVITE takes is shown to the filter
// on the read task before anything is kept for it; a request it refuses is
// dropped there: no transaction, no answer, no log line of the layer's.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/mutex.hpp"
#include "pkg/braxo/sip/transaction_client_tx.hpp"
#include "pkg/braxo/sip/transaction_server_tx.hpp"
#include "pkg/braxo/sip/transport_layer.hpp"

namespace braxo::sip {

class TransactionLayer;

using TransactionRequestHandler = std::function<void(const RequestPtr& req, const ServerTxPtr& tx)>;
using UnhandledResponseHandler = std::function<void(const ResponsePtr& res)>;
using TransactionRequestInline = std::function<bool(const Request& req)>;
// True when a request outside every live transaction may be served. Runs on
// the read task for each such request: it must not block, and it logs (at
// most now and then) what it refuses.
using TransactionRequestFilter = std::function<bool(const Request& req)>;
using TransactionLayerOption = std::function<void(TransactionLayer&)>;

namespace internal {

// The layer's transactions of one kind by key, behind one reader-writer
// lock. getOrCreate builds a new transaction under the write lock, so a
// second message with the same key waits for it and then finds it.
template <class T>
class transactionStore {
 public:
  using Ptr = std::shared_ptr<T>;

  Ptr get(const std::string& key) const {
    base::ReaderLock lk(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }
  // Under the write lock: the transaction stored under key, if any (created
  // false); otherwise make() builds one, which is stored when it succeeds
  // (created true). Finding and creating thus happen as one step.
  struct Found {
    Ptr tx;
    bool created = false;
  };
  template <class Make>  // Make: () -> base::Result<Ptr>
  base::Result<Found> getOrCreate(const std::string& key, Make&& make) {
    base::WriterLock lk(mu_);
    if (auto it = items_.find(key); it != items_.end()) return Found{it->second, false};
    base::Result<Ptr> made = make();
    if (!made.ok()) return made.error();
    items_.emplace(key, *made);
    return Found{*made, true};
  }
  // Removes key; true when it was present.
  bool drop(const std::string& key) {
    base::WriterLock lk(mu_);
    return items_.erase(key) > 0;
  }
  std::vector<Ptr> all() const {
    base::ReaderLock lk(mu_);
    std::vector<Ptr> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v);
    return out;
  }
  size_t size() const {
    base::ReaderLock lk(mu_);
    return items_.size();
  }

 private:
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, Ptr> items_ GUARDED_BY(mu_);
};

}  // namespace internal

class TransactionLayer : public std::enable_shared_from_this<TransactionLayer> {
 public:
  explicit TransactionLayer(TransportLayerPtr tpl);

  // Replaces the request handler (the server installs its router).
  void OnRequest(TransactionRequestHandler h);
  // Requests for which pred is true (a new transaction's first request) go
  // to the request handler on the transport's read task, in arrival order,
  // instead of a task of their own: for handlers that never block (they
  // answer and return). Reading waits while such a handler runs. Null: none.
  void OnRequestInline(TransactionRequestInline pred);
  // Installs (or, with null, removes) the admission filter of requests that
  // no live transaction takes; see Admission above. Without one every
  // request is served.
  void OnRequestFilter(TransactionRequestFilter f);
  // Replaces the handler of responses that match no client transaction.
  void OnUnhandledResponse(UnhandledResponseHandler h);

  // Creates and starts a client transaction for an outgoing request (not ACK).
  base::Result<ClientTxPtr> Request(const base::Context& ctx, const RequestPtr& req);
  // Passes res to the server transaction it answers.
  base::Result<ServerTxPtr> Respond(const ResponsePtr& res);
  // Terminates every client and then every server transaction.
  void Close();
  TransportLayerPtr Transport() const { return tpl_; }

  void SetLogger(const base::Logger& l);

  // Counts of live transactions (diagnostics and tests).
  size_t ClientTransactions() const { return clientTransactions_.size(); }
  size_t ServerTransactions() const { return serverTransactions_.size(); }

 private:
  friend std::shared_ptr<TransactionLayer> NewTransactionLayer(TransportLayerPtr,
                                                               const std::vector<TransactionLayerOption>&);
  // The dispatcher registered with the transport layer.
  void handleMessage(const MessagePtr& msg);
  void handleRequest(const RequestPtr& req);
  base::Result<void> handleCancel(const RequestPtr& req, bool& matched);
  void handleResponse(const ResponsePtr& res);
  void logRequestError(const base::Error& err, const RequestPtr& req);
  void clientTxTerminate(const std::string& key);
  void serverTxTerminate(const std::string& key);
  FnTxTerminate terminateCallback(bool client);
  // The key of an INVITE or of an ACK by dialog and CSeq number.
  static std::string ack2xxKey(const Message& msg);
  void indexAck2xx(const ServerTxPtr& tx);
  void offerAck2xx(const RequestPtr& ack);
  // Whether an INVITE transaction waits for this ACK of its 2xx.
  bool awaitsAck2xx(const braxo::sip::Request& ack);

  TransportLayerPtr tpl_;
  // Lock order: none of these is held while another is taken (the stores
  // lock inside their calls only).
  mutable base::Mutex handlersMu_;
  TransactionRequestHandler reqHandler_ GUARDED_BY(handlersMu_);
  TransactionRequestInline reqInline_ GUARDED_BY(handlersMu_);
  UnhandledResponseHandler unRespHandler_ GUARDED_BY(handlersMu_);
  // Shared, so that the read task takes a reference, not a copy, per request.
  std::shared_ptr<const TransactionRequestFilter> reqFilter_ GUARDED_BY(handlersMu_);
  internal::transactionStore<ClientTx> clientTransactions_;
  internal::transactionStore<ServerTx> serverTransactions_;
  base::Mutex ack2xxMu_;
  // INVITEs waiting for a 2xx's ACK.
  std::unordered_map<std::string, std::weak_ptr<ServerTx>> ack2xx_ GUARDED_BY(ack2xxMu_);
  base::Logger log_;
};

using TransactionLayerPtr = std::shared_ptr<TransactionLayer>;

// Builds the layer, applies the options and registers its dispatcher with tpl.
std::shared_ptr<TransactionLayer> NewTransactionLayer(TransportLayerPtr tpl,
                                                      const std::vector<TransactionLayerOption>& options = {});

}  // namespace braxo::sip
