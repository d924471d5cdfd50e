#include "pkg/braxo/sip/uri.hpp"

#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

std::string Uri::String() const {
  std::string out;
  out.reserve(Scheme.size() + User.size() + Password.size() + Host.size() + 32);
  StringWrite(out);
  return out;
}

void Uri::StringWrite(std::string& buffer) const {
  if (Scheme.empty()) {
    buffer.append("sip");
  } else {
    buffer.append(Scheme);
  }
  buffer.push_back(':');
  if (HierarhicalSlashes) buffer.append("//");
  if (!User.empty()) {
    buffer.append(User);
    if (!Password.empty()) {
      buffer.push_back(':');
      buffer.append(Password);
    }
    buffer.push_back('@');
  }
  buffer.append(Host);
  if (Port > 0) {
    buffer.push_back(':');
    appendInt(buffer, Port);
  }
  if (UriParams.Length() > 0) {
    buffer.push_back(';');
    UriParams.ToStringWrite(';', buffer);
  }
  if (Headers.Length() > 0) {
    buffer.push_back('?');
    Headers.ToStringWrite('&', buffer);
  }
}

std::string Uri::Addr() const {
  std::string out;
  out.reserve(Scheme.size() + User.size() + Host.size() + 16);
  out.append(Scheme.empty() ? std::string_view("sip") : std::string_view(Scheme));
  out.push_back(':');
  if (!User.empty()) {
    out.append(User);
    out.push_back('@');
  }
  out.append(Host);
  if (Port > 0) {
    out.push_back(':');
    appendInt(out, Port);
  }
  return out;
}

std::string Uri::Endpoint() const {
  std::string out;
  out.reserve(User.size() + Host.size() + 8);
  out.append(User);
  out.push_back('@');
  out.append(Host);
  if (Port > 0) {
    out.push_back(':');
    appendInt(out, Port);
  }
  return out;
}

std::string Uri::HostPort() const {
  std::string out;
  out.reserve(Host.size() + 8);
  out.append(Host);
  out.push_back(':');
  appendInt(out, Port);
  return out;
}

}  // namespace braxo::sip
