#pragma once
// Header lines. Every header offers Name, String, StringWrite, Value and
// headerClone. Thirteen headers have typed forms; every other header is a
// generic header that keeps its name and value as text.
//
// Headers are reference objects held by std::shared_ptr. Clones are deep,
// except that Call-ID, Content-Type, Max-Forwards and Content-Length are
// shared with their source (they are never changed after creation). The
// default constructors are written out so that a new header is built member
// by member instead of being zero-filled first.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/braxo/sip/header_params.hpp"
#include "pkg/braxo/sip/uri.hpp"

namespace braxo::sip {

class Header;
using HeaderPtr = std::shared_ptr<Header>;

// The concrete type of a header (the container and parsers switch on it).
enum class HeaderKind : uint8_t {
  Generic,
  To,
  From,
  Contact,
  ReferredBy,
  Via,
  CSeq,
  CallID,
  ContentType,
  MaxForwards,
  ContentLength,
  Route,
  RecordRoute,
  ReferTo,
};

class Header {
 public:
  virtual ~Header() = default;
  virtual HeaderKind Kind() const = 0;
  // The name written: the fixed full name of a typed header, or the name of
  // a generic header as given.
  virtual std::string_view Name() const = 0;
  // "Name: value", without line end.
  std::string String() const;
  virtual void StringWrite(std::string& buffer) const;
  // What String writes after ": ".
  std::string Value() const;
  // Writes the value alone.
  virtual void ValueStringWrite(std::string& buffer) const = 0;
  // A copy for another message (deep, or this very object for the shared kinds).
  virtual HeaderPtr headerClone() const = 0;
};

// Name-address headers: To, From, Contact, Referred-By.
template <HeaderKind K>
class NameAddrHeader : public Header {
 public:
  std::string DisplayName;
  Uri Address;
  HeaderParams Params;  // may be absent

  static constexpr HeaderKind kind = K;
  HeaderKind Kind() const override { return K; }
};

class ToHeader;
class FromHeader;

class ToHeader final : public NameAddrHeader<HeaderKind::To> {
 public:
  ToHeader() {}
  std::string_view Name() const override { return "To"; }
  void ValueStringWrite(std::string& buffer) const override;
  HeaderPtr headerClone() const override;
  std::shared_ptr<ToHeader> Clone() const;
  // A From with the same display name, a copied address and a present copy of the parameters.
  FromHeader AsFrom() const;
};

class FromHeader final : public NameAddrHeader<HeaderKind::From> {
 public:
  FromHeader() {}
  std::string_view Name() const override { return "From"; }
  void ValueStringWrite(std::string& buffer) const override;
  HeaderPtr headerClone() const override;
  std::shared_ptr<FromHeader> Clone() const;
  ToHeader AsTo() const;
};

class ContactHeader final : public NameAddrHeader<HeaderKind::Contact> {
 public:
  ContactHeader() {}
  std::string_view Name() const override { return "Contact"; }
  // "*" for a wildcard address, else the name-address form.
  void ValueStringWrite(std::string& buffer) const override;
  void valueWrite(std::string& buffer) const { ValueStringWrite(buffer); }
  HeaderPtr headerClone() const override;
  std::shared_ptr<ContactHeader> Clone() const;
};

class ReferredByHeader final : public NameAddrHeader<HeaderKind::ReferredBy> {
 public:
  ReferredByHeader() {}
  std::string_view Name() const override { return "Referred-By"; }
  void ValueStringWrite(std::string& buffer) const override;
  HeaderPtr headerClone() const override;
  std::shared_ptr<ReferredByHeader> Clone() const;
};

class ViaHeader final : public Header {
 public:
  ViaHeader() {}
  std::string ProtocolName;     // "SIP"
  std::string ProtocolVersion;  // "2.0"
  std::string Transport;        // as written: "UDP", ...
  std::string Host;
  int Port = 0;         // 0 or less: none
  HeaderParams Params;  // may be absent

  static constexpr HeaderKind kind = HeaderKind::Via;
  HeaderKind Kind() const override { return HeaderKind::Via; }
  std::string_view Name() const override { return "Via"; }
  void ValueStringWrite(std::string& buffer) const override;
  HeaderPtr headerClone() const override;
  std::shared_ptr<ViaHeader> Clone() const;
  // host, or host:port when the port is above 0.
  std::string SentBy() const;
};

class CSeqHeader final : public Header {
 public:
  CSeqHeader() {}
  CSeqHeader(uint32_t seq, std::string method) : SeqNo(seq), MethodName(std::move(method)) {}
  uint32_t SeqNo = 0;
  std::string MethodName;  // a RequestMethod

  static constexpr HeaderKind kind = HeaderKind::CSeq;
  HeaderKind Kind() const override { return HeaderKind::CSeq; }
  std::string_view Name() const override { return "CSeq"; }
  void ValueStringWrite(std::string& buffer) const override;
  HeaderPtr headerClone() const override;
};

// The four single-value headers are shared, not copied, by HeaderClone and
// by the clones of containers and messages (their own headerClone, which
// sees no owner, copies).
class CallIDHeader final : public Header {
 public:
  CallIDHeader() {}
  explicit CallIDHeader(std::string v) : value_(std::move(v)) {}
  const std::string& Text() const { return value_; }
  void Set(std::string v) { value_ = std::move(v); }

  static constexpr HeaderKind kind = HeaderKind::CallID;
  HeaderKind Kind() const override { return HeaderKind::CallID; }
  std::string_view Name() const override { return "Call-ID"; }
  void ValueStringWrite(std::string& buffer) const override { buffer.append(value_); }
  HeaderPtr headerClone() const override;

 private:
  std::string value_;
};

class ContentTypeHeader final : public Header {
 public:
  ContentTypeHeader() {}
  explicit ContentTypeHeader(std::string v) : value_(std::move(v)) {}
  const std::string& Text() const { return value_; }
  void Set(std::string v) { value_ = std::move(v); }

  static constexpr HeaderKind kind = HeaderKind::ContentType;
  HeaderKind Kind() const override { return HeaderKind::ContentType; }
  std::string_view Name() const override { return "Content-Type"; }
  void ValueStringWrite(std::string& buffer) const override { buffer.append(value_); }
  HeaderPtr headerClone() const override;

 private:
  std::string value_;
};

class MaxForwardsHeader final : public Header {
 public:
  MaxForwardsHeader() {}
  explicit MaxForwardsHeader(uint32_t v) : value_(v) {}
  uint32_t Val() const { return value_; }
  void Set(uint32_t v) { value_ = v; }
  // Lowers the value by one (0 wraps, as unsigned arithmetic does).
  void Dec() { --value_; }

  static constexpr HeaderKind kind = HeaderKind::MaxForwards;
  HeaderKind Kind() const override { return HeaderKind::MaxForwards; }
  std::string_view Name() const override { return "Max-Forwards"; }
  void ValueStringWrite(std::string& buffer) const override;
  HeaderPtr headerClone() const override;

 private:
  uint32_t value_ = 0;
};

class ContentLengthHeader final : public Header {
 public:
  ContentLengthHeader() {}
  explicit ContentLengthHeader(uint32_t v) : value_(v) {}
  uint32_t Val() const { return value_; }
  void Set(uint32_t v) { value_ = v; }

  static constexpr HeaderKind kind = HeaderKind::ContentLength;
  HeaderKind Kind() const override { return HeaderKind::ContentLength; }
  std::string_view Name() const override { return "Content-Length"; }
  void ValueStringWrite(std::string& buffer) const override;
  HeaderPtr headerClone() const override;

 private:
  uint32_t value_ = 0;
};

// Route family: "<" URI ">" and nothing else.
template <HeaderKind K>
class AddressHeader : public Header {
 public:
  Uri Address;
  static constexpr HeaderKind kind = K;
  HeaderKind Kind() const override { return K; }
  void ValueStringWrite(std::string& buffer) const override;
};

class RouteHeader final : public AddressHeader<HeaderKind::Route> {
 public:
  RouteHeader() {}
  std::string_view Name() const override { return "Route"; }
  HeaderPtr headerClone() const override;
  std::shared_ptr<RouteHeader> Clone() const;
};

class RecordRouteHeader final : public AddressHeader<HeaderKind::RecordRoute> {
 public:
  RecordRouteHeader() {}
  std::string_view Name() const override { return "Record-Route"; }
  HeaderPtr headerClone() const override;
  std::shared_ptr<RecordRouteHeader> Clone() const;
};

class ReferToHeader final : public AddressHeader<HeaderKind::ReferTo> {
 public:
  ReferToHeader() {}
  std::string_view Name() const override { return "Refer-To"; }
  HeaderPtr headerClone() const override;
  std::shared_ptr<ReferToHeader> Clone() const;
};

class genericHeader final : public Header {
 public:
  genericHeader() {}
  genericHeader(std::string_view name, std::string_view contents) : HeaderName(name), Contents(contents) {}
  std::string HeaderName;  // as written or given, case kept
  std::string Contents;

  static constexpr HeaderKind kind = HeaderKind::Generic;
  HeaderKind Kind() const override { return HeaderKind::Generic; }
  std::string_view Name() const override { return HeaderName; }
  void ValueStringWrite(std::string& buffer) const override { buffer.append(Contents); }
  HeaderPtr headerClone() const override;
};

// A new generic header; neither name nor value is validated or trimmed.
HeaderPtr NewHeader(std::string_view name, std::string_view value);
// h itself for the shared kinds, else headerClone of h (nullptr for nullptr).
HeaderPtr HeaderClone(const HeaderPtr& h);

// The typed form of h when it is of kind T::kind, else nullptr (no RTTI).
template <class T>
std::shared_ptr<T> HeaderAs(const HeaderPtr& h) {
  if (!h || h->Kind() != T::kind) return nullptr;
  return std::static_pointer_cast<T>(h);
}

}  // namespace braxo::sip
