#include "pkg/braxo/sip/message.hpp"

#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace braxo::sip {

void MessageData::SetBody(std::optional<std::string> body) {
  body_ = std::move(body);
  auto len = static_cast<uint32_t>(body_ ? body_->size() : 0);
  if (const ContentLengthHeader* ref = contentLengthRef()) {
    if (ref->Val() != len) ReplaceHeader(std::make_shared<ContentLengthHeader>(len));
    return;
  }
  auto cl = ContentLength();
  if (!cl) {
    AppendHeader(std::make_shared<ContentLengthHeader>(len));
  } else if (cl->Val() != len) {
    ReplaceHeader(std::make_shared<ContentLengthHeader>(len));
  }
}

Request* Message::AsRequest() { return IsRequest() ? static_cast<Request*>(this) : nullptr; }
const Request* Message::AsRequest() const { return IsRequest() ? static_cast<const Request*>(this) : nullptr; }
Response* Message::AsResponse() { return IsRequest() ? nullptr : static_cast<Response*>(this); }
const Response* Message::AsResponse() const { return IsRequest() ? nullptr : static_cast<const Response*>(this); }

std::string Message::StartLine() const {
  std::string out;
  out.reserve(64);
  StartLineWrite(out);
  return out;
}

std::string Message::String() const {
  std::string out;
  out.reserve(256 + HeaderCount() * 64 + BodyView().size());
  StringWrite(out);
  return out;
}

void Message::StringWrite(std::string& buffer) const {
  StartLineWrite(buffer);
  buffer.append("\r\n");
  headers::StringWrite(buffer);
  buffer.append("\r\n");
  if (body_) buffer.append(*body_);
}

void CopyHeaders(std::string_view name, const Message& from, Message& to) {
  for (const auto& h : from.Headers()) {
    if (EqualFoldASCII(h->Name(), name)) to.AppendHeader(HeaderClone(h));
  }
}

}  // namespace braxo::sip
