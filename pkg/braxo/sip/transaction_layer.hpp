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
// order. An ACK of a 2xx that a dialog's UAS waits for (ServerTx::WantAck2xx,
// or WantAck2xxThen for one that waits as a continuation) is handed to its
// INVITE transaction on the read task as well, and is routed to the request
// handler as usual. The CANCEL's step and the request
// handler run on pool tasks (they run user code).
//
// Admission: with a request filter installed, a request that no live server
// transaction takes (a retransmission, a CANCEL or a non-2xx ACK of a known
// INVITE) and that is no ACK a waiting INVITE takes is shown to the filter
// on the read task before anything is kept for it; a request it refuses is
// dropped there: no transaction, no answer, no log line of the layer's.
//
// Lingering: once a non-INVITE server transaction over UDP has sent its
// final response it only waits out Timer J to answer retransmissions with
// the same bytes. The layer then keeps it in a compact form, in a lingering
// table beside the server transactions (under the same lock, so a request
// finds either the transaction or its lingering entry, never neither): its
// key, its method and the response's bytes with their destination, and no
// timer of its own. Retransmissions are answered from there on the read
// task. Every entry waits the same Timer J, so they expire in arrival order,
// driven by one timer per layer; past MaxLingeringServerTransactions the
// oldest goes first (a retransmission of it is then a new request). The
// transaction object itself lives on only while someone holds it (or watches
// its end: ServerTx::OnTerminate); it ends when its entry does.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// The most server transactions one transaction layer keeps lingering (per
// listener, as each softphone has its own layer); process-wide, settable
// like the SIP timers. At about half a kilobyte each, the default bounds a
// flood's lingering at about 8 MB per layer.
inline std::atomic<size_t> MaxLingeringServerTransactions{16384};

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

 protected:
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, Ptr> items_ GUARDED_BY(mu_);
};

// A lingering server transaction: its key, its method and its final
// response's bytes in one allocation behind a small header.
class lingeringTx {
 public:
  static lingeringTx* Make(std::string_view key, std::string_view method, const UDPConnection::Datagram& final,
                           base::TimePoint expires);
  static void Free(lingeringTx* e);
  lingeringTx(const lingeringTx&) = delete;
  lingeringTx& operator=(const lingeringTx&) = delete;

  std::string_view Key() const { return {bytes(), keyLen_}; }
  std::string_view Method() const { return {bytes() + keyLen_, methodLen_}; }
  std::string_view Data() const { return {bytes() + keyLen_ + methodLen_, dataLen_}; }

  const base::TimePoint expires;
  const base::HostAddr to;

 private:
  lingeringTx(base::TimePoint e, base::HostAddr t, uint32_t k, uint32_t m, uint32_t d)
      : expires(e), to(std::move(t)), keyLen_(k), methodLen_(m), dataLen_(d) {}
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  const uint32_t keyLen_;
  const uint32_t methodLen_;
  const uint32_t dataLen_;
};

// The server transactions, and the lingering ones in their compact form,
// behind the one lock: finding a transaction, its lingering entry or neither
// (and then creating one) is one step, and so is a transaction's move from
// the first to the second. The table's one timer is armed with mu_ held
// (the timer service's lock is taken after it; the timer's function takes
// mu_ once the timer service has let go of its own).
class serverTxStore : public transactionStore<ServerTx> {
 public:
  serverTxStore() = default;
  serverTxStore(const serverTxStore&) = delete;
  serverTxStore& operator=(const serverTxStore&) = delete;
  ~serverTxStore();

  // What a retransmission of a lingering transaction is answered with.
  struct Lingered {
    std::string method;  // the request's
    UDPConnection::Datagram final;
  };
  struct Found {
    Ptr tx;
    bool created = false;
    std::optional<Lingered> lingered;  // neither found nor created: it lingers
  };
  template <class Make>  // Make: () -> base::Result<Ptr>
  base::Result<Found> getOrCreate(const std::string& key, Make&& make) {
    base::WriterLock lk(mu_);
    if (auto it = items_.find(key); it != items_.end()) return Found{it->second, false, std::nullopt};
    if (auto it = lingering_.find(std::string_view(key)); it != lingering_.end()) {
      const lingeringTx& e = **it;
      return Found{nullptr, false, Lingered{std::string(e.Method()), {std::string(e.Data()), e.to}}};
    }
    base::Result<Ptr> made = make();
    if (!made.ok()) return made.error();
    items_.emplace(key, *made);
    return Found{*made, true, std::nullopt};
  }
  // Whether key names a live transaction or a lingering entry.
  bool holds(const std::string& key) const {
    base::ReaderLock lk(mu_);
    return items_.count(key) > 0 || lingering_.count(std::string_view(key)) > 0;
  }
  // Removes key when tx is what is stored under it; true when it was.
  bool dropIf(const std::string& key, const ServerTx* tx);

  // Moves tx to the lingering table until expires, as it has sent final;
  // past limit the oldest entries go. Returns the transactions of the
  // entries that went and are still held (to be ended now).
  std::vector<Ptr> linger(const Ptr& tx, const UDPConnection::Datagram& final, base::TimePoint expires, size_t limit);
  // Takes out the entries due by now; returns their transactions still held
  // (to be ended now). drained: the table held many entries and is empty now.
  std::vector<Ptr> expire(base::TimePoint now, bool& drained);
  // Takes out every entry; returns their transactions still held.
  std::vector<Ptr> clearLingering();
  // A lingering transaction's object is going (its destructor).
  void gone(const ServerTx* tx);
  size_t lingering() const {
    base::ReaderLock lk(mu_);
    return lingering_.size();
  }
  // Live and lingering together, read under one hold: a transaction moving
  // from one table to the other meanwhile is counted once.
  size_t held() const {
    base::ReaderLock lk(mu_);
    return items_.size() + lingering_.size();
  }
  // What runs when the oldest entry is due (a protocol timer's function:
  // it never blocks); set before any transaction exists.
  void OnDue(std::function<void()> f) { due_ = std::move(f); }

 private:
  // Takes out the oldest entry, and its transaction if someone still holds it.
  void popOldestLocked(std::vector<lingeringTx*>& gone, std::vector<Ptr>& held) REQUIRES(mu_);
  // Sets the timer for the oldest entry.
  void armLocked() REQUIRES(mu_);
  static void release(std::vector<lingeringTx*>& gone);

  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>()(k); }
    size_t operator()(const lingeringTx* e) const noexcept { return (*this)(e->Key()); }
  };
  struct keyEq {
    using is_transparent = void;
    static std::string_view of(std::string_view k) { return k; }
    static std::string_view of(const lingeringTx* e) { return e->Key(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return of(a) == of(b);
    }
  };
  std::unordered_set<lingeringTx*, keyHash, keyEq> lingering_ GUARDED_BY(mu_);
  // Oldest first: every entry waits the same time. Made by the first entry
  // (a deque allocates even when empty, and most stores of an idle user
  // agent never hold one); let go again after a flood.
  std::optional<std::deque<lingeringTx*>> order_ GUARDED_BY(mu_);
  bool noneLingeringLocked() const REQUIRES(mu_) { return !order_ || order_->empty(); }
  // The objects of lingering transactions that are still alive (someone
  // holds them), by key; each takes itself out as it goes (gone), so a
  // pointer found here under mu_ is safe to try to lock.
  std::unordered_map<std::string_view, ServerTx*> held_ GUARDED_BY(mu_);
  size_t peak_ GUARDED_BY(mu_) = 0;     // the most entries since the table was last empty
  bool armed_ GUARDED_BY(mu_) = false;  // the timer is set for an entry's time
  std::shared_ptr<base::Timer> timer_ GUARDED_BY(mu_);
  std::function<void()> due_;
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
  // Passes res to the server transaction it answers (one lingering in the
  // compact form has no transaction to pass it to: an error, as for none).
  base::Result<ServerTxPtr> Respond(const ResponsePtr& res);
  // Terminates every client and then every server transaction.
  void Close();
  TransportLayerPtr Transport() const { return tpl_; }

  void SetLogger(const base::Logger& l);

  // Counts of live transactions (diagnostics and tests).
  size_t ClientTransactions() const { return clientTransactions_.size(); }
  size_t ServerTransactions() const { return serverTransactions_.size(); }
  // Server transactions lingering in their compact form.
  size_t LingeringServerTransactions() const { return serverTransactions_.lingering(); }
  // Both, in one count: each server transaction the layer holds, live or
  // lingering, once.
  size_t HeldServerTransactions() const { return serverTransactions_.held(); }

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
  FnTxTerminate clientTerminateCallback();
  // The server transaction's own: drops it from the store when it is still there.
  FnTxTerminate serverTerminateCallback(const ServerTx* tx);
  // A non-INVITE over UDP has sent its final response: it lingers compact.
  void lingerServerTx(const ServerTxPtr& tx, const UDPConnection::Datagram& final, base::Duration timerJ);
  void expireLingering();
  void answerLingering(const RequestPtr& req, const internal::serverTxStore::Lingered& l);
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
  internal::serverTxStore serverTransactions_;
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
