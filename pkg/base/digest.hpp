#pragma once
// HTTP digest access authentication (RFC 7616 / RFC 2617), client side:
// parse a challenge header value, compute the answer from the method, URI,
// user name and password, and render the credentials header value.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace base {

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;         // as received; empty means MD5
  std::vector<std::string> qop;  // offered quality-of-protection values
  bool stale = false;
  bool has_opaque = false;
};

// Parses `Digest realm="x", nonce="y", qop="auth", algorithm=MD5, ...`.
Result<DigestChallenge> ParseDigestChallenge(std::string_view value);

struct DigestOptions {
  std::string method;
  std::string uri;
  std::string username;
  std::string password;
};

struct DigestCredentials {
  std::string username;
  std::string realm;
  std::string nonce;
  std::string uri;
  std::string response;
  std::string algorithm;  // echoed when the challenge named one
  std::string opaque;
  bool has_opaque = false;
  std::string qop;  // "auth" or empty
  std::string nc;
  std::string cnonce;

  // `Digest username="..", realm="..", nonce="..", uri="..", response="..", ...`
  std::string String() const;
};

// Algorithms MD5, MD5-sess, SHA-256 and SHA-256-sess; qop "auth" when offered
// (with nonce count 00000001 and a random client nonce), none otherwise.
// A challenge that offers only "auth-int" is refused (no body is given).
Result<DigestCredentials> ComputeDigest(const DigestChallenge& ch, const DigestOptions& opts);

// Lower-case hex of MD5 / SHA-256 of data.
std::string MD5Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);

}  // namespace base
