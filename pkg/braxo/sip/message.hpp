#pragma once
// SIP messages: the data shared by requests and responses, and the Message
// operation set through which the transport and transaction layers handle
// both alike.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/headers.hpp"
#include "pkg/braxo/sip/transport_addr.hpp"
#include "pkg/braxo/sip/uri.hpp"

namespace braxo::sip {

// A method token; methods are compared exactly.
using RequestMethod = std::string;
inline const RequestMethod INVITE = "INVITE";
inline const RequestMethod ACK = "ACK";
inline const RequestMethod CANCEL = "CANCEL";
inline const RequestMethod BYE = "BYE";
inline const RequestMethod REGISTER = "REGISTER";
inline const RequestMethod OPTIONS = "OPTIONS";
inline const RequestMethod SUBSCRIBE = "SUBSCRIBE";
inline const RequestMethod NOTIFY = "NOTIFY";
inline const RequestMethod REFER = "REFER";
inline const RequestMethod INFO = "INFO";
inline const RequestMethod MESSAGE = "MESSAGE";
inline const RequestMethod PRACK = "PRACK";
inline const RequestMethod UPDATE = "UPDATE";
inline const RequestMethod PUBLISH = "PUBLISH";

// Status codes.
inline constexpr int StatusTrying = 100;
inline constexpr int StatusRinging = 180;
inline constexpr int StatusCallIsForwarded = 181;
inline constexpr int StatusQueued = 182;
inline constexpr int StatusSessionInProgress = 183;
inline constexpr int StatusOK = 200;
inline constexpr int StatusAccepted = 202;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusMovedTemporarily = 302;
inline constexpr int StatusUseProxy = 305;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusPaymentRequired = 402;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusNotAcceptable = 406;
inline constexpr int StatusProxyAuthRequired = 407;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusConflict = 409;
inline constexpr int StatusGone = 410;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusRequestURITooLong = 414;
inline constexpr int StatusUnsupportedMediaType = 415;
inline constexpr int StatusRequestedRangeNotSatisfiable = 416;
inline constexpr int StatusBadExtension = 420;
inline constexpr int StatusExtensionRequired = 421;
inline constexpr int StatusIntervalToBrief = 423;
inline constexpr int StatusTemporarilyUnavailable = 480;
inline constexpr int StatusCallTransactionDoesNotExists = 481;
inline constexpr int StatusLoopDetected = 482;
inline constexpr int StatusTooManyHops = 483;
inline constexpr int StatusAddressIncomplete = 484;
inline constexpr int StatusAmbiguous = 485;
inline constexpr int StatusBusyHere = 486;
inline constexpr int StatusRequestTerminated = 487;
inline constexpr int StatusNotAcceptableHere = 488;
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;
inline constexpr int StatusVersionNotSupported = 505;
inline constexpr int StatusMessageTooLarge = 513;
inline constexpr int StatusGlobalBusyEverywhere = 600;
inline constexpr int StatusGlobalDecline = 603;
inline constexpr int StatusGlobalDoesNotExistAnywhere = 604;
inline constexpr int StatusGlobalNotAcceptable = 606;

// The data common to requests and responses: the header container, the
// protocol text, the body and the stored transport, source and destination.
class MessageData : public headers {
 public:
  std::string SipVersion = "SIP/2.0";

  // The body; absent means none.
  const std::optional<std::string>& Body() const { return body_; }
  // The body bytes (empty when absent).
  std::string_view BodyView() const { return body_ ? std::string_view(*body_) : std::string_view(); }
  // Stores body and makes Content-Length equal to its size (0 when absent).
  void SetBody(std::optional<std::string> body);

  void SetTransport(std::string tp) { tp_ = std::move(tp); }
  void SetSource(std::string src) { src_ = std::move(src); }
  void SetDestination(std::string dest) { dest_ = std::move(dest); }
  // The stored values (empty when not set).
  const std::string& StoredTransport() const { return tp_; }
  const std::string& StoredSource() const { return src_; }
  const std::string& StoredDestination() const { return dest_; }

 protected:
  MessageData() = default;

  std::optional<std::string> body_;
  std::string tp_;
  std::string src_;
  std::string dest_;
};

class Request;
class Response;

// The operation set of requests and responses. Header operations and typed
// accessors come from the container; Transport, Source and Destination are
// derived per kind from the headers unless a value was stored.
class Message : public MessageData {
 public:
  virtual bool IsRequest() const = 0;
  // The request or response behind this message, or nullptr.
  Request* AsRequest();
  const Request* AsRequest() const;
  Response* AsResponse();
  const Response* AsResponse() const;

  virtual std::string Transport() const = 0;
  virtual std::string Source() const = 0;
  virtual std::string Destination() const = 0;

  virtual void StartLineWrite(std::string& buffer) const = 0;
  std::string StartLine() const;
  // The wire form. Nothing is computed while writing: Content-Length is
  // whatever header the message holds.
  std::string String() const;
  void StringWrite(std::string& buffer) const;
  virtual std::string Short() const = 0;

 protected:
  Message() = default;
};

using MessagePtr = std::shared_ptr<Message>;
using RequestPtr = std::shared_ptr<Request>;
using ResponsePtr = std::shared_ptr<Response>;

// Short of a request or response; "Unknown message type" for anything else (nullptr included).
std::string MessageShortString(const Message* msg);
inline std::string MessageShortString(const MessagePtr& msg) { return MessageShortString(msg.get()); }

// Appends headerClone of every header of from named name (ASCII case
// ignored; compact names not matched), in order, with AppendHeader.
void CopyHeaders(std::string_view name, const Message& from, Message& to);

}  // namespace braxo::sip
