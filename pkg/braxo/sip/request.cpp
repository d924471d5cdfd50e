/*
 * A request's transport, source and destination are stored or worked out on demand, and a stored
 * value wins. The top Via tells where the request came from, while the first Route, or else the
 * request URI, decides where it goes. Clone and newAckRequestNon2xx resolve such values on the
 * original request and store them in the new one, which then stops following its own headers for
 * them. Responses use viaReturnAddress too, to find their way back.
 */
#include "pkg/braxo/sip/request.hpp"

#include <fmt/format.h>

#include "pkg/base/strconv.hpp"
#include "pkg/braxo/sip/response.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

// The address a message came from (request) or goes back to (response):
// the top Via's host and port, with "received" and "rport" applied.
std::string viaReturnAddress(const Message& msg) {
  auto via = msg.Via();
  // Without a Via the result is empty, and Source and Destination pass that empty string on.
  if (!via) return std::string();
  std::string_view host = via->Host;
  int port = via->Port;
  if (port <= 0) port = DefaultPort(msg.Transport());
  if (auto [received, ok] = via->Params.Get("received"); ok && !received.empty()) host = received;
  // Only a numeric rport replaces the port: a Via port of 5060 with rport=40000 gives 40000, while
  // an empty or unparsable rport leaves 5060.
  if (auto [rport, ok] = via->Params.Get("rport"); ok && !rport.empty()) {
    if (auto p = base::ParseInt(rport, 32); p.ok()) port = static_cast<int>(*p);
  }
  std::string out;
  out.reserve(host.size() + 10);
  // A bare IPv6 "received" is bracketed, so that the address still splits.
  bool bare6 = host.find(':') != std::string_view::npos && host.front() != '[';
  if (bare6) out.push_back('[');
  out.append(host);
  if (bare6) out.push_back(']');
  out.push_back(':');
  appendInt(out, port);
  return out;
}

Request::Request(RequestMethod method, Uri recipient) : Method(std::move(method)), Recipient(std::move(recipient)) {}

RequestPtr NewRequest(RequestMethod method, Uri recipient) {
  return std::make_shared<Request>(std::move(method), std::move(recipient));
}

std::string Request::Transport() const {
  if (!tp_.empty()) return tp_;
  std::string name = "UDP";
  auto via = Via();
  if (via && !via->Transport.empty()) name = via->Transport;
  auto route = Route();
  const Uri& target = route ? route->Address : Recipient;
  // Upper case is needed for the comparisons below: transport=tcp on a sips URI becomes TCP and
  // then TLS. Names other than TCP and WS, such as UDP, pass through a sips target unchanged.
  if (auto [t, ok] = target.UriParams.Get("transport"); ok && !t.empty()) name = ASCIIToUpper(t);
  if (target.Scheme == "sips") {
    if (name == "TCP") {
      name = "TLS";
    } else if (name == "WS") {
      name = "WSS";
    }
  }
  return name;
}

std::string Request::Source() const {
  if (!src_.empty()) return src_;
  return viaReturnAddress(*this);
}

std::string Request::Destination() const {
  if (!dest_.empty()) return dest_;
  auto route = Route();
  const Uri& target = route ? route->Address : Recipient;
  int port = target.Port > 0 ? target.Port : DefaultPort(Transport());
  std::string out;
  out.reserve(target.Host.size() + 8);
  out.append(target.Host);
  out.push_back(':');
  appendInt(out, port);
  return out;
}

// Appends after whatever buffer already holds and writes no line end, which is left to the caller.
void Request::StartLineWrite(std::string& buffer) const {
  buffer.append(Method);
  buffer.push_back(' ');
  Recipient.StringWrite(buffer);
  buffer.push_back(' ');
  buffer.append(SipVersion);
}

std::string Request::Short() const {
  return fmt::format("request method={} Recipient={} transport={} source={}", Method, Recipient.String(),
                     Transport(), Source());
}

std::string RequestShort(const Request* req) { return req ? req->Short() : std::string("<nil>"); }

std::shared_ptr<Request> Request::Clone() const {
  auto c = NewRequest(Method, Recipient.Clone());
  c->SipVersion = SipVersion;
  for (const auto& h : Headers()) c->AppendHeader(HeaderClone(h));
  // The body goes with the copy, so its Content-Length stays true.
  if (body_ || c->ContentLength()) c->SetBody(body_);
  c->Laddr = Laddr;
  // The getters run on this request, so later edits to the copy's Via or Route don't move it. An
  // empty result, as Source gives without a Via, leaves the copy deriving the value itself.
  c->tp_ = Transport();
  c->src_ = Source();
  c->dest_ = Destination();
  return c;
}

RequestPtr newAckRequestNon2xx(const Request& inviteRequest, const Response& inviteResponse,
                               std::optional<std::string> body) {
  auto ack = NewRequest(ACK, inviteRequest.Recipient.Clone());
  ack->SipVersion = inviteRequest.SipVersion;
  CopyHeaders("Via", inviteRequest, *ack);
  if (!inviteRequest.GetHeaders("Route").empty()) {
    CopyHeaders("Route", inviteRequest, *ack);
  } else {
    auto rrs = inviteResponse.GetHeaders("Record-Route");
    // Record-Route is read backwards because the client meets the proxies in the opposite order:
    // A, B in the response becomes Route B, A.
    for (auto it = rrs.rbegin(); it != rrs.rend(); ++it) ack->AppendHeader(NewHeader("Route", (*it)->Value()));
  }
  ack->AppendHeader(std::make_shared<MaxForwardsHeader>(70));
  if (auto from = inviteRequest.From()) ack->AppendHeader(from->Clone());
  // To comes from the response, not the INVITE, because the answering side may have added its tag
  // there.
  if (auto to = inviteResponse.To()) ack->AppendHeader(to->Clone());
  if (auto callid = inviteRequest.CallID()) ack->AppendHeader(callid);
  // The ACK keeps the INVITE's sequence number and changes only the method, so 7 INVITE is
  // acknowledged by 7 ACK.
  if (auto cseq = inviteRequest.CSeq()) ack->AppendHeader(std::make_shared<CSeqHeader>(cseq->SeqNo, ACK));
  if (auto contact = inviteRequest.Contact()) ack->AppendHeader(contact->Clone());
  ack->SetBody(std::move(body));
  ack->SetTransport(inviteRequest.Transport());
  // No destination is stored, so Destination() derives it from the ACK's first Route or its
  // recipient.
  ack->SetSource(inviteRequest.Source());
  return ack;
}

}  // namespace braxo::sip
