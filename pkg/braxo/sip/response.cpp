/*
 * Builds responses and works out how they travel. NewResponseFromRequest copies the identifying
 * headers from a request, completes Via and To, then swaps the request's source and destination so
 * that the answer goes back the way the request came. Transport and destination fall back to the
 * top Via when nothing is stored, whereas the source has no fallback. NewSDPResponseFromRequest
 * adds a content type on top of this.
 */
#include "pkg/braxo/sip/response.hpp"

#include <fmt/format.h>

#include "pkg/base/netaddr.hpp"
#include "pkg/base/random.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

std::string viaReturnAddress(const Message& msg);  // request.cpp

Response::Response(std::string sipVersion, int statusCode, std::string reason)
    : Reason(std::move(reason)), StatusCode(statusCode) {
  SipVersion = std::move(sipVersion);
}

Response::Response(FromText, std::string_view sipVersion, int statusCode, std::string_view reason)
    : Reason(reason), StatusCode(statusCode) {
  // SipVersion is left alone for "SIP/2.0", which relies on a new Message already starting with
  // that value.
  if (sipVersion != std::string_view("SIP/2.0")) SipVersion.assign(sipVersion);
}

std::string Response::Transport() const {
  if (!tp_.empty()) return tp_;
  auto via = Via();
  if (via && !via->Transport.empty()) return via->Transport;
  return "UDP";
}

std::string Response::Destination() const {
  if (!dest_.empty()) return dest_;
  return viaReturnAddress(*this);
}

// Writes no line end; an empty Reason still leaves the space after the status code.
void Response::StartLineWrite(std::string& buffer) const {
  buffer.append(SipVersion);
  buffer.push_back(' ');
  appendInt(buffer, StatusCode);
  buffer.push_back(' ');
  buffer.append(Reason);
}

std::string Response::Short() const {
  // The source is printed as stored, so it is blank if none was set.
  return fmt::format("response status={} reason={} transport={} source={}", StatusCode, Reason, Transport(), src_);
}

std::string ResponseShort(const Response* res) { return res ? res->Short() : std::string("<nil>"); }

bool Response::IsAck() const {
  auto cseq = CSeq();
  return cseq && cseq->MethodName == ACK;
}

bool Response::IsCancel() const {
  auto cseq = CSeq();
  return cseq && cseq->MethodName == CANCEL;
}

std::shared_ptr<Response> Response::Clone() const {
  auto c = std::make_shared<Response>(SipVersion, StatusCode, Reason);
  for (const auto& h : Headers()) c->AppendHeader(HeaderClone(h));
  c->SetBody(body_);
  // Transport and destination are fixed to their derived values, while the source is copied as
  // stored, even when empty.
  c->tp_ = Transport();
  c->src_ = src_;
  c->dest_ = Destination();
  return c;
}

ResponsePtr NewResponseFromRequest(const Request& req, int statusCode, std::string reason,
                                   std::optional<std::string> body) {
  auto res = std::make_shared<Response>(req.SipVersion, statusCode, std::move(reason));
  CopyHeaders("Record-Route", req, *res);
  CopyHeaders("Via", req, *res);
  if (auto from = req.From()) res->AppendHeader(from->Clone());
  if (auto to = req.To()) res->AppendHeader(to->Clone());
  if (auto callid = req.CallID()) res->AppendHeader(callid);
  if (auto cseq = req.CSeq()) res->AppendHeader(std::make_shared<CSeqHeader>(cseq->SeqNo, cseq->MethodName));

  if (auto via = res->Via()) {
    // An empty rport is the sender's request to be told the port it was seen from. If the
    // request's source ends in port 40000, rport gets 40000 and received gets the host. A source
    // that can't be split yields only an empty received, which viaReturnAddress ignores.
    if (auto [rport, ok] = via->Params.Get("rport"); ok && rport.empty()) {
      auto hp = base::SplitHostPort(req.Source());
      if (hp.ok()) {
        via->Params.Add("rport", hp->port);
        via->Params.Add("received", hp->host);
      } else {
        via->Params.Add("received", std::string_view());
      }
    }
  }

  // Only a 100 echoes Timestamp, and it gets no tag. For other codes a To that already has a tag
  // keeps it; otherwise each call draws a new one, so two responses built separately from an
  // untagged request differ in their tags.
  if (statusCode == StatusTrying) {
    CopyHeaders("Timestamp", req, *res);
  } else if (auto to = res->To(); to && !to->Params.Has("tag")) {
    to->Params.Add("tag", base::UUIDv4());
  }

  res->SetBody(std::move(body));
  res->SetTransport(req.Transport());
  // The ends are swapped: what the request was sent to becomes the response's source.
  res->SetSource(req.Destination());
  res->SetDestination(req.Source());
  return res;
}

ResponsePtr NewSDPResponseFromRequest(const Request& req, std::optional<std::string> body) {
  auto res = NewResponseFromRequest(req, StatusOK, "OK", std::move(body));
  // The content type is added even when body is absent.
  res->AppendHeader(NewHeader("Content-Type", "application/sdp"));
  return res;
}

}  // namespace braxo::sip
