#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/textwrite.hpp"
#include "pkg/braxo/sip/uri.hpp"

namespace braxo::sip {

namespace {

const base::Error& errEmptyURI() {
  static const base::Error& e = *new base::Error(base::New("empty URI"));
  return e;
}
const base::Error& errNotValid() {
  static const base::Error& e = *new base::Error(base::New("not valid sip uri"));
  return e;
}
const base::Error& errScheme() {
  static const base::Error& e = *new base::Error(base::New("invalid uri scheme"));
  return e;
}
const base::Error& errMissingScheme() {
  static const base::Error& e = *new base::Error(base::New("missing protocol scheme"));
  return e;
}
const base::Error& errIPV6() {
  static const base::Error& e = *new base::Error(base::New("IPV6 no closing bracket"));
  return e;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The states after the host, as plain functions returning the error.
base::Result<void> uriStateHeaders(Uri& uri, std::string_view s) {
  uri.Headers.Reset();
  UnmarshalParams(s, '&', '\0', uri.Headers);
  return {};
}

base::Result<void> uriStateUriParams(Uri& uri, std::string_view s) {
  if (s.empty()) {
    uri.UriParams.Reset();
    uri.Headers.Reset();
    return {};
  }
  uri.UriParams.Reset();
  size_t n = UnmarshalParams(s, ';', '?', uri.UriParams);
  // The position counts after the white space the scanner skipped.
  size_t idx = (s.size() - trimLeftSpace(s).size()) + n;
  if (idx >= s.size()) idx = s.size() - 1;
  if (s[idx] == '?') return uriStateHeaders(uri, s.substr(idx + 1));
  return {};
}

base::Result<void> uriStatePort(Uri& uri, std::string_view s) {
  static constexpr ByteSet portEnd{';', '?'};
  size_t e = portEnd.Find(s);
  std::string_view portText = s.substr(0, e);
  int port = 0;
  if (base::Error err = parseInt32(portText, port).error(); !err.ok()) {
    uri.Port = 0;
    return err;
  }
  uri.Port = port;
  if (e == s.size()) return uriStateUriParams(uri, std::string_view());
  if (s[e] == ';') return uriStateUriParams(uri, s.substr(e + 1));
  return uriStateHeaders(uri, s.substr(e + 1));
}

base::Result<void> uriStateHostIPV6(Uri& uri, std::string_view s) {
  std::string_view window = s.substr(0, 42);
  size_t close = window.find(']');
  if (close == std::string_view::npos || close == 0) return errIPV6();
  uri.Host.assign(s.substr(0, close + 1));
  if (close + 1 < s.size()) {
    char c = s[close + 1];
    std::string_view rest = s.substr(close + 2);
    if (c == ':') return uriStatePort(uri, rest);
    if (c == ';') return uriStateUriParams(uri, rest);
    if (c == '?') return uriStateHeaders(uri, rest);
  }
  return uriStateUriParams(uri, std::string_view());
}

base::Result<void> uriStateHost(Uri& uri, std::string_view s) {
  static constexpr ByteSet hostEnd{'[', ':', ';', '?'};
  size_t i = hostEnd.Find(s);
  if (i == s.size()) {
    uri.Host.assign(s);
    uri.Wildcard = s == "*";
    return uriStateUriParams(uri, std::string_view());
  }
  if (s[i] == '[') return uriStateHostIPV6(uri, s.substr(i));
  uri.Host.assign(s.substr(0, i));
  if (s[i] == ':') return uriStatePort(uri, s.substr(i + 1));
  if (s[i] == ';') return uriStateUriParams(uri, s.substr(i + 1));
  return uriStateHeaders(uri, s.substr(i + 1));
}

base::Result<void> uriStateUser(Uri& uri, std::string_view s) {
  static constexpr ByteSet userEnd{'[', '@'};
  size_t i = userEnd.Find(s);
  if (i == s.size()) return uriStateHost(uri, s);
  if (s[i] == '[') return uriStateHost(uri, s.substr(i));
  // The last colon before the "@" separates user and password.
  size_t lastColon = s.substr(0, i).rfind(':');
  if (lastColon != std::string_view::npos && lastColon > 0) {
    uri.User.assign(s.substr(0, lastColon));
    uri.Password.assign(s.substr(lastColon + 1, i - lastColon - 1));
  } else {
    uri.User.assign(s.substr(0, i));
  }
  return uriStateHost(uri, s.substr(i + 1));
}

}  // namespace

base::Result<void> ParseUri(std::string_view uriStr, Uri& uri) {
  if (uriStr.empty()) return errEmptyURI();
  if (uriStr.size() < 3) {
    if (uriStr == "*") {
      uri.Host.assign(1, '*');
      uri.Wildcard = true;
      return {};
    }
    return errNotValid();
  }
  size_t colon = std::string_view::npos;
  bool upper = false;
  for (size_t i = 0; i < uriStr.size(); i++) {
    char c = uriStr[i];
    if (c == ':') {
      colon = i;
      break;
    }
    if (!isLetter(c)) return errScheme();
    upper |= c < 'a';
  }
  if (colon == std::string_view::npos) return errMissingScheme();
  std::string_view scheme = uriStr.substr(0, colon);
  uri.Scheme.assign(scheme);
  if (upper) {
    for (auto& c : uri.Scheme) {
      if (c < 'a') c = static_cast<char>(c - 'A' + 'a');  // only letters are left here
    }
  }
  std::string_view rest = uriStr.substr(colon + 1);
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    uri.HierarhicalSlashes = true;
    rest.remove_prefix(2);
  } else {
    uri.HierarhicalSlashes = false;
  }
  return uriStateUser(uri, rest);
}

}  // namespace braxo::sip
