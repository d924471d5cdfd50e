#pragma once
// A parsed SIP URI. Texts are kept as written (no unescaping); the scheme is
// lower-cased when parsed. Copying a Uri copies its parameter tables (a Uri
// is a plain value).
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/braxo/sip/header_params.hpp"

namespace braxo::sip {

struct Uri {
  // Written out so that a new Uri is built member by member instead of
  // being zero-filled first.
  Uri() {}
  std::string Scheme;               // empty is written as "sip"
  bool Wildcard = false;            // the URI is "*"
  bool HierarhicalSlashes = false;  // "//" after the scheme's colon
  std::string User;
  std::string Password;
  std::string Host;  // IPv6 keeps its brackets
  int Port = 0;      // 0 or less: none
  HeaderParams UriParams;
  HeaderParams Headers;

  std::string String() const;
  void StringWrite(std::string& buffer) const;
  Uri Clone() const { return *this; }
  bool IsEncrypted() const { return Scheme == "sips"; }
  // scheme:user@host:port (no password, slashes, parameters or headers).
  std::string Addr() const;
  // user@host:port.
  std::string Endpoint() const;
  // host:port, the port always written.
  std::string HostPort() const;
};

// Parses uriStr into uri. Fields set before a failure stay set.
base::Result<void> ParseUri(std::string_view uriStr, Uri& uri);

}  // namespace braxo::sip
