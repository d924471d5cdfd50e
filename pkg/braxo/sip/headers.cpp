#include "pkg/braxo/sip/headers.hpp"

#include "pkg/braxo/sip/message_arena.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

namespace {

void nameAddrWrite(std::string& buffer, const std::string& displayName, const Uri& uri, const HeaderParams& params) {
  if (!displayName.empty()) {
    buffer.push_back('"');
    buffer.append(displayName);
    buffer.append("\" ");
  }
  buffer.push_back('<');
  uri.StringWrite(buffer);
  buffer.push_back('>');
  if (params.Length() > 0) {
    buffer.push_back(';');
    params.ToStringWrite(';', buffer);
  }
}

template <class T, class S>
std::shared_ptr<T> cloneNameAddr(const S& src) {
  auto h = std::make_shared<T>();
  h->DisplayName = src.DisplayName;
  h->Address = src.Address.Clone();
  h->Params = src.Params;  // a copy; absent stays absent
  return h;
}

}  // namespace

std::string Header::String() const {
  std::string out;
  out.reserve(64);
  StringWrite(out);
  return out;
}

void Header::StringWrite(std::string& buffer) const {
  buffer.append(Name());
  buffer.append(": ");
  ValueStringWrite(buffer);
}

std::string Header::Value() const {
  std::string out;
  out.reserve(48);
  ValueStringWrite(out);
  return out;
}

// To / From / Referred-By / Contact.
void ToHeader::ValueStringWrite(std::string& buffer) const { nameAddrWrite(buffer, DisplayName, Address, Params); }
HeaderPtr ToHeader::headerClone() const { return Clone(); }
std::shared_ptr<ToHeader> ToHeader::Clone() const { return cloneNameAddr<ToHeader>(*this); }
FromHeader ToHeader::AsFrom() const {
  FromHeader f;
  f.DisplayName = DisplayName;
  f.Address = Address.Clone();
  f.Params = Params.Clone();
  return f;
}

void FromHeader::ValueStringWrite(std::string& buffer) const { nameAddrWrite(buffer, DisplayName, Address, Params); }
HeaderPtr FromHeader::headerClone() const { return Clone(); }
std::shared_ptr<FromHeader> FromHeader::Clone() const { return cloneNameAddr<FromHeader>(*this); }
ToHeader FromHeader::AsTo() const {
  ToHeader t;
  t.DisplayName = DisplayName;
  t.Address = Address.Clone();
  t.Params = Params.Clone();
  return t;
}

void ContactHeader::ValueStringWrite(std::string& buffer) const {
  if (Address.Wildcard) {
    buffer.push_back('*');
    return;
  }
  nameAddrWrite(buffer, DisplayName, Address, Params);
}
HeaderPtr ContactHeader::headerClone() const { return Clone(); }
std::shared_ptr<ContactHeader> ContactHeader::Clone() const { return cloneNameAddr<ContactHeader>(*this); }

void ReferredByHeader::ValueStringWrite(std::string& buffer) const {
  nameAddrWrite(buffer, DisplayName, Address, Params);
}
HeaderPtr ReferredByHeader::headerClone() const { return Clone(); }
std::shared_ptr<ReferredByHeader> ReferredByHeader::Clone() const { return cloneNameAddr<ReferredByHeader>(*this); }

// Via.
void ViaHeader::ValueStringWrite(std::string& buffer) const {
  buffer.append(ProtocolName);
  buffer.push_back('/');
  buffer.append(ProtocolVersion);
  buffer.push_back('/');
  buffer.append(Transport);
  buffer.push_back(' ');
  buffer.append(Host);
  if (Port > 0) {
    buffer.push_back(':');
    appendInt(buffer, Port);
  }
  if (Params.Length() > 0) {
    buffer.push_back(';');
    Params.ToStringWrite(';', buffer);
  }
}
HeaderPtr ViaHeader::headerClone() const { return Clone(); }
std::shared_ptr<ViaHeader> ViaHeader::Clone() const { return std::make_shared<ViaHeader>(*this); }
std::string ViaHeader::SentBy() const {
  std::string out;
  out.reserve(Host.size() + 8);
  out.append(Host);
  if (Port > 0) {
    out.push_back(':');
    appendInt(out, Port);
  }
  return out;
}

// CSeq.
void CSeqHeader::ValueStringWrite(std::string& buffer) const {
  appendInt(buffer, SeqNo);
  buffer.push_back(' ');
  buffer.append(MethodName);
}
HeaderPtr CSeqHeader::headerClone() const { return std::make_shared<CSeqHeader>(SeqNo, MethodName); }

// The shared kinds.
HeaderPtr CallIDHeader::headerClone() const { return std::make_shared<CallIDHeader>(*this); }
HeaderPtr ContentTypeHeader::headerClone() const { return std::make_shared<ContentTypeHeader>(*this); }
void MaxForwardsHeader::ValueStringWrite(std::string& buffer) const { appendInt(buffer, value_); }
HeaderPtr MaxForwardsHeader::headerClone() const { return std::make_shared<MaxForwardsHeader>(*this); }
void ContentLengthHeader::ValueStringWrite(std::string& buffer) const { appendInt(buffer, value_); }
HeaderPtr ContentLengthHeader::headerClone() const { return std::make_shared<ContentLengthHeader>(*this); }

// Route family.
template <HeaderKind K>
void AddressHeader<K>::ValueStringWrite(std::string& buffer) const {
  buffer.push_back('<');
  Address.StringWrite(buffer);
  buffer.push_back('>');
}
template class AddressHeader<HeaderKind::Route>;
template class AddressHeader<HeaderKind::RecordRoute>;
template class AddressHeader<HeaderKind::ReferTo>;

HeaderPtr RouteHeader::headerClone() const { return Clone(); }
std::shared_ptr<RouteHeader> RouteHeader::Clone() const { return std::make_shared<RouteHeader>(*this); }
HeaderPtr RecordRouteHeader::headerClone() const { return Clone(); }
std::shared_ptr<RecordRouteHeader> RecordRouteHeader::Clone() const {
  return std::make_shared<RecordRouteHeader>(*this);
}
HeaderPtr ReferToHeader::headerClone() const { return Clone(); }
std::shared_ptr<ReferToHeader> ReferToHeader::Clone() const { return std::make_shared<ReferToHeader>(*this); }

// Generic.
HeaderPtr genericHeader::headerClone() const { return std::make_shared<genericHeader>(HeaderName, Contents); }

HeaderPtr NewHeader(std::string_view name, std::string_view value) { return NewInArena<genericHeader>(name, value); }

HeaderPtr HeaderClone(const HeaderPtr& h) {
  if (!h) return nullptr;
  switch (h->Kind()) {
    case HeaderKind::CallID:
    case HeaderKind::ContentType:
    case HeaderKind::MaxForwards:
    case HeaderKind::ContentLength:
      return h;  // never changed after creation
    default:
      return h->headerClone();
  }
}

}  // namespace braxo::sip
