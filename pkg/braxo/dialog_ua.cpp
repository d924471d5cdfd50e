// Making dialog sessions: an outgoing INVITE (client session) or a received
// one (server session).
#include "pkg/base/random.hpp"
#include "pkg/braxo/dialog.hpp"
#include "pkg/braxo/dialog_client.hpp"
#include "pkg/braxo/dialog_server.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "pkg/braxo/sip/transaction_server_tx.hpp"

namespace braxo {

// Builds both ends of an INVITE dialog. For an outgoing call, Invite assembles the request and
// WriteInvite sends it through a new client session; if sending fails, Invite drops the session
// and returns only the error. For a received call, ReadInvite tags the request, derives the dialog
// ID from it and ties a new server session to the transaction. Both paths call Init on the session
// before using it further.
base::Result<DialogClientSessionPtr> DialogUA::Invite(const base::Context& ctx, const sip::Uri& recipient,
                                                      std::optional<std::string> body,
                                                      std::vector<sip::HeaderPtr> headers) const {
  sip::RequestPtr req = sip::NewRequest(sip::INVITE, recipient);
  if (body) req->SetBody(std::move(body));
  for (auto& h : headers) req->AppendHeader(std::move(h));
  auto [s, err] = WriteInvite(ctx, req);
  if (!err.ok()) return err;
  return s;
}

std::pair<DialogClientSessionPtr, base::Error> DialogUA::WriteInvite(
    const base::Context& ctx, const sip::RequestPtr& inviteReq,
    const std::vector<std::function<base::Result<void>(braxo::Client&, sip::Request&)>>& options) const {
  // A Contact already in the request wins over the agent's own.
  if (!inviteReq->Contact() && ContactHDR) inviteReq->AppendHeader(ContactHDR);
  auto s = std::make_shared<DialogClientSession>(*this, inviteReq);
  s->Init();
  base::Error err = s->Invite(ctx, options).error();
  // The session is returned even when sending failed, so check the error first.
  return {s, err};
}

base::Result<DialogServerSessionPtr> DialogUA::ReadInvite(const sip::RequestPtr& inviteReq,
                                                          const ServerTxPtr& tx) const {
  if (!inviteReq->Contact()) return ErrDialogInviteNoContact();
  if (!inviteReq->CSeq()) return base::New("no CSEQ header present");
  std::string tag = base::UUIDv4();
  auto setTag = [&tag](sip::Request& r) {
    if (auto to = r.To()) {
      to->Params.MakePresent();
      to->Params.Add("tag", tag);
    }
  };
  // The transaction may build a response from the INVITE at any moment:
  // the tag is written under its lock.
  if (auto stx = std::dynamic_pointer_cast<sip::ServerTx>(tx)) {
    stx->WithOrigin(setTag);
  } else {
    setTag(*inviteReq);
  }
  // Has to follow the tagging, since the ID is read from the request itself.
  auto id = sip::UASReadRequestDialogID(*inviteReq);
  if (!id.ok()) return id.error();

  auto s = std::make_shared<DialogServerSession>(*this, inviteReq, tx, *id);
  s->Init();
  // Weak, so that the callbacks given to the transaction don't keep the session alive.
  std::weak_ptr<DialogServerSession> weak = s;
  bool ok = tx->OnCancel([weak](const sip::RequestPtr&) {
    auto self = weak.lock();
    // A session whose state has risen above 0 is left alone.
    if (self && self->LoadState() <= 0) self->endWithCause(sip::ErrTransactionCanceled());
  });
  ok = ok && tx->OnTerminate([weak](const std::string&, const base::Error&) {
    auto self = weak.lock();
    if (self && self->LoadState() <= 0) self->endWithCause(base::Error());
  });
  // A refused registration counts as a finished transaction: its own error is returned if it has
  // one.
  if (!ok) {
    base::Error e = tx->Err();
    return !e.ok() ? e : base::New("transaction terminated already");
  }
  return s;
}

}  // namespace braxo
