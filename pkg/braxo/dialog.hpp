#pragma once
// The dialog core shared by the two INVITE dialog sessions: the dialog
// identifier, the INVITE and its latest response, the CSeq counters, the
// state with its listeners, and a context that ends when the dialog ends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/chan.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/braxo/sip/dialog_state.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/ua.hpp"

namespace braxo {

using sip::DialogState;
using DialogStateFn = std::function<void(DialogState)>;

const base::Error& ErrDialogOutsideDialog();    // "Call/Transaction Outside Dialog"
const base::Error& ErrDialogDoesNotExists();    // "Call/Transaction Does Not Exist"
const base::Error& ErrDialogInviteNoContact();  // "No Contact header"
const base::Error& ErrDialogInvalidCseq();      // "Invalid CSEQ number"
// The very same error as sip::ErrTransactionCanceled ("transaction canceled").
const base::Error& ErrDialogCanceled();

// The payload of an error for an answer that the dialog does not accept.
struct ErrDialogResponse {
  sip::ResponsePtr Res;
};
// "Invite failed with response: SIP/2.0 486 Busy Here", carrying res.
base::Error NewErrDialogResponse(sip::ResponsePtr res);

// The payload of the error of a BYE that left but brought no 200 (no answer
// in time, a timeout, another status). The session is over once its BYE is
// handed to a transaction (RFC 3261 section 15.1.1), so WriteBye has ended the
// dialog all the same; the error only reports the answer that was missed.
struct ErrDialogByeUnanswered {};
// err, with the same text, carrying ErrDialogByeUnanswered.
base::Error NewErrDialogByeUnanswered(base::Error err);

// What a hang-up that nobody waits for comes to (ByeThen, WriteByeThen).
using ByeDone = std::function<void(base::Result<void>)>;

class Dialog {
 public:
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;
  virtual ~Dialog() = default;

  // Prepares the dialog: a new context, state 0, the counters from the
  // INVITE's CSeq (0 when it has none), no listener.
  void Init();
  // Init, then the state s without running any listener.
  void InitWithState(DialogState s);
  // Adds f; it runs before every listener registered earlier.
  void OnState(DialogStateFn f);
  // A queue of 5 entries fed with every new state (dropped when full).
  std::shared_ptr<base::Chan<DialogState>> StateRead();
  DialogState LoadState() const { return state_.load(std::memory_order_acquire); }
  // The counter of the requests this side sends.
  uint32_t CSEQ() const { return lastCSeqNo_.load(std::memory_order_acquire); }
  // The highest CSeq number accepted from the peer.
  uint32_t RemoteCSEQ() const { return remoteCSeqNo_.load(std::memory_order_acquire); }
  // Records the CSeq number of a re-INVITE from the peer that this side
  // answers with a 2xx, before the 2xx is sent: the ACK of that 2xx comes
  // as a request of its own and carries the same number.
  void AnsweringReinvite(uint32_t seq) { reinviteCSeqNo_.store(seq, std::memory_order_release); }
  // Whether seq is the CSeq number of the latest re-INVITE answered with a 2xx.
  bool AcksReinvite(uint32_t seq) const {
    int64_t answered = reinviteCSeqNo_.load(std::memory_order_acquire);
    return answered >= 0 && static_cast<uint32_t>(answered) == seq;
  }
  // Ends once the dialog reaches Ended.
  base::Context Context() const;

  // The dialog identifier (empty until known).
  std::string ID() const;
  // The dialog-creating INVITE (the same object the transactions hold).
  const sip::RequestPtr& InviteRequest() const { return inviteRequest_; }
  // The latest response to the INVITE, or nullptr.
  sip::ResponsePtr InviteResponse() const;
  // Runs f with the INVITE while no task of the dialog changes it.
  template <class F>
  auto WithInviteRequest(F&& f) const EXCLUDES(inviteMu_) {
    base::MutexLock lk(inviteMu_);
    return f(*inviteRequest_);
  }

  // Accepts an in-dialog request unless its CSeq number is below the peer's counter.
  base::Result<void> ReadRequest(const sip::RequestPtr& req, const ServerTxPtr& tx);
  // Sends an in-dialog request and returns its first final answer.
  base::Result<sip::ResponsePtr> Do(const base::Context& ctx, const sip::RequestPtr& req);
  // Runs the close hook when one is set.
  base::Result<void> Close();

  virtual base::Result<ClientTxPtr> TransactionRequest(const base::Context& ctx, const sip::RequestPtr& req) = 0;
  virtual base::Result<void> WriteRequest(const sip::RequestPtr& req) = 0;

  // State change; Ended is final. Listeners run on the calling task.
  void setState(DialogState s);
  // Ends the dialog with a cause (none gives a plain cancellation).
  void endWithCause(base::Error err);
  // The cause with which the context ended; none while it runs.
  base::Error err() const;

  void setOnClose(std::function<void()> f);

 protected:
  friend struct dialogTestAccess;
  explicit Dialog(sip::RequestPtr invite) : inviteRequest_(std::move(invite)) {}

  void setID(std::string id);
  void setInviteResponse(sip::ResponsePtr res);
  // The number buildReq gives req: the counter for ACK and CANCEL, the counter plus one otherwise.
  uint32_t nextCSeq(const std::string& method);
  // Puts add (the side's own From/To) and, where req lacks them, the INVITE's
  // Call-ID, Max-Forwards 70 and a CSeq with the INVITE's number before req's
  // headers, then gives the CSeq its number (nextCSeq). A req without a
  // local address gets the INVITE's.
  void completeRequest(sip::Request& req, const sip::Request& invite, std::vector<sip::HeaderPtr> add);
  void runOnClose();
  // The BYE step of both sides, holding no thread while the peer answers:
  // bye leaves on a transaction of its own, and its first final answer (a
  // provisional one is legal and passed over), or the end of the
  // transaction or of ctx without one, ends the dialog however it came: the
  // transaction is terminated, beforeEnd runs (when set), the state becomes
  // Ended. done then gets none for a 200, else the error marked
  // ErrDialogByeUnanswered, on a task of the pool (never the transaction's
  // sequence). A bye that no transaction took: done gets the error on the
  // calling task and the dialog stays as it is.
  static void byeThen(const std::shared_ptr<Dialog>& d, const base::Context& ctx, const sip::RequestPtr& bye,
                      std::function<void()> beforeEnd, ByeDone done);
  void runListeners(DialogState s);
  // Sets the state unless it already is s or Ended; true when it changed.
  bool swapState(DialogState s);

  // Guards the contents of the INVITE (clang 14 checks pointees of raw
  // pointers only, so this stays unchecked).
  mutable base::Mutex inviteMu_ ACQUIRED_BEFORE(mu_);
  const sip::RequestPtr inviteRequest_;

  std::atomic<uint32_t> lastCSeqNo_{0};
  std::atomic<uint32_t> remoteCSeqNo_{0};
  // The CSeq number of the latest re-INVITE answered with a 2xx; -1 before any.
  std::atomic<int64_t> reinviteCSeqNo_{-1};
  std::atomic<int32_t> state_{0};

 private:
  mutable base::Mutex mu_;
  std::string id_ GUARDED_BY(mu_);
  sip::ResponsePtr inviteResponse_ GUARDED_BY(mu_);
  base::Context ctx_ GUARDED_BY(mu_);
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  base::Error cause_ GUARDED_BY(mu_);
  std::vector<DialogStateFn> listeners_ GUARDED_BY(mu_);
  std::function<void()> onClose_ GUARDED_BY(mu_);
};

class Client;
class DialogClientSession;
class DialogServerSession;

// The record from which dialog sessions are made.
struct DialogUA {
  std::shared_ptr<braxo::Client> Client;
  std::shared_ptr<sip::ContactHeader> ContactHDR;
  bool RewriteContact = false;

  // Builds an INVITE to recipient and sends it with WriteInvite.
  base::Result<std::shared_ptr<DialogClientSession>> Invite(const base::Context& ctx, const sip::Uri& recipient,
                                                            std::optional<std::string> body,
                                                            std::vector<sip::HeaderPtr> headers = {}) const;
  // Makes a session for inviteReq and sends it. The session is returned
  // together with the error when sending failed.
  std::pair<std::shared_ptr<DialogClientSession>, base::Error> WriteInvite(
      const base::Context& ctx, const sip::RequestPtr& inviteReq,
      const std::vector<std::function<base::Result<void>(braxo::Client&, sip::Request&)>>& options = {}) const;
  // Tags the received INVITE and makes a session for it.
  base::Result<std::shared_ptr<DialogServerSession>> ReadInvite(const sip::RequestPtr& inviteReq,
                                                                const ServerTxPtr& tx) const;
};

}  // namespace braxo
