#pragma once
// SIP requests.
#include <memory>
#include <optional>
#include <string>

#include "pkg/braxo/sip/message.hpp"

namespace braxo::sip {

class Request final : public Message {
 public:
  Request(RequestMethod method, Uri recipient);
  // A request with an empty URI, for a parser to fill in place.
  explicit Request(std::string_view method) : Method(method) {}

  RequestMethod Method;
  Uri Recipient;  // the request URI
  Addr Laddr;     // the local address to leave from; zero when any will do

  bool IsRequest() const override { return true; }

  // Stored transport; else the top Via's (or "UDP"), overridden by a
  // "transport" parameter of the first Route's URI (or the request URI),
  // with TCP->TLS and WS->WSS for a "sips" target.
  std::string Transport() const override;
  // Stored source; else the top Via's host:port ("received"/"rport" applied).
  std::string Source() const override;
  // Stored destination; else host:port of the first Route's URI or the request URI.
  std::string Destination() const override;

  // "METHOD uri SIP/2.0".
  void StartLineWrite(std::string& buffer) const override;
  // "request method=%s Recipient=%s transport=%s source=%s".
  std::string Short() const override;

  bool IsInvite() const { return Method == INVITE; }
  bool IsAck() const { return Method == ACK; }
  bool IsCancel() const { return Method == CANCEL; }

  // A deep copy: headers cloned in order (the shared kinds shared), the
  // body carried over, and transport/source/destination fixed to this
  // request's derived values.
  std::shared_ptr<Request> Clone() const;
};

// A request with its own copy of recipient, "SIP/2.0", no headers, no body.
RequestPtr NewRequest(RequestMethod method, Uri recipient);
// "<nil>" for nullptr, else Short.
std::string RequestShort(const Request* req);

// The ACK a client INVITE transaction sends for a final response of 300 or above.
RequestPtr newAckRequestNon2xx(const Request& inviteRequest, const Response& inviteResponse,
                               std::optional<std::string> body);

}  // namespace braxo::sip
