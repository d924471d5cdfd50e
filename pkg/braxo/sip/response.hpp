#pragma once
// SIP responses.
#include <memory>
#include <optional>
#include <string>

#include "pkg/braxo/sip/message.hpp"
#include "pkg/braxo/sip/request.hpp"

namespace braxo::sip {

class Response final : public Message {
 public:
  Response(std::string sipVersion, int statusCode, std::string reason);
  // The texts copied straight into the new response (for a parser).
  struct FromText {};
  Response(FromText, std::string_view sipVersion, int statusCode, std::string_view reason);

  std::string Reason;  // as the caller gave it
  int StatusCode = 0;

  bool IsRequest() const override { return false; }

  // Stored transport; else the top Via's; else "UDP".
  std::string Transport() const override;
  // The stored source only.
  std::string Source() const override { return src_; }
  // Stored destination; else the top Via's host:port ("received"/"rport" applied).
  std::string Destination() const override;

  // "SIP/2.0 200 OK".
  void StartLineWrite(std::string& buffer) const override;
  // "response status=%d reason=%s transport=%s source=%s".
  std::string Short() const override;

  bool IsProvisional() const { return StatusCode < 200; }
  bool IsSuccess() const { return StatusCode >= 200 && StatusCode < 300; }
  bool IsRedirection() const { return StatusCode >= 300 && StatusCode < 400; }
  bool IsClientError() const { return StatusCode >= 400 && StatusCode < 500; }
  bool IsServerError() const { return StatusCode >= 500 && StatusCode < 600; }
  bool IsGlobalError() const { return StatusCode >= 600; }
  // The CSeq names ACK / CANCEL (false without CSeq).
  bool IsAck() const;
  bool IsCancel() const;

  std::shared_ptr<Response> Clone() const;
};

// The response to req: Record-Route, Via, From, To, Call-ID, CSeq,
// [Timestamp], Content-Length; rport/received filled, a To tag added (not
// for 100); it travels back to where req came from.
ResponsePtr NewResponseFromRequest(const Request& req, int statusCode, std::string reason,
                                   std::optional<std::string> body);
// 200 OK with body and "Content-Type: application/sdp".
ResponsePtr NewSDPResponseFromRequest(const Request& req, std::optional<std::string> body);
// "<nil>" for nullptr, else Short.
std::string ResponseShort(const Response* res);

}  // namespace braxo::sip
