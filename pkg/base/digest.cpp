/*
 * Answers an HTTP-style digest authentication challenge. ParseDigestChallenge turns the header
 * value into a DigestChallenge, ComputeDigest combines that with the caller's username, password,
 * method and uri into DigestCredentials, and String() renders those as the header value to send
 * back. Hashing goes through MD5Hex and SHA256Hex, which share one OpenSSL context per thread.
 * Parsing and computing report bad or unsupported input as an error result.
 */
#include "pkg/base/digest.hpp"

#include <openssl/evp.h>

#include <memory>

#include "pkg/base/random.hpp"
#include "pkg/base/strings.hpp"

namespace base {

namespace {

bool isTokenSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The algorithms, fetched once (a digest by the legacy handle would look its
// implementation up at every use).
const EVP_MD* fetched(const char* name, const EVP_MD* legacy) {
  // The fetched reference is never released: callers keep it in a function-local static, so there
  // is one per algorithm for the life of the process. A failed fetch falls back to the legacy
  // handle.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : legacy;
}

std::string hexDigest(const EVP_MD* md, std::string_view data) {
  // One context per thread, reused for every digest it computes.
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Init starts the reused context afresh, so nothing from the thread's previous digest carries
  // over. If the context is missing or a step fails, the one-shot call below computes the digest
  // instead.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 0xF]);
  }
  return s;
}

}  // namespace

std::string MD5Hex(std::string_view data) {
  static const EVP_MD* const md = fetched("MD5", EVP_md5());
  return hexDigest(md, data);
}
std::string SHA256Hex(std::string_view data) {
  static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
  return hexDigest(md, data);
}

Result<DigestChallenge> ParseDigestChallenge(std::string_view value) {
  std::string_view v = TrimSpace(value);
  size_t sp = 0;
  while (sp < v.size() && !isTokenSpace(v[sp])) ++sp;
  // The scheme matches in any letter case; an empty value yields an empty scheme and is rejected
  // here.
  if (lowerAscii(v.substr(0, sp)) != "digest") return New("not a digest challenge");
  size_t i = sp;
  DigestChallenge ch;
  bool haveNonce = false;
  while (i < v.size()) {
    while (i < v.size() && (isTokenSpace(v[i]) || v[i] == ',')) ++i;
    if (i >= v.size()) break;
    size_t ks = i;
    while (i < v.size() && v[i] != '=' && v[i] != ',' && !isTokenSpace(v[i])) ++i;
    std::string key = lowerAscii(v.substr(ks, i - ks));
    while (i < v.size() && isTokenSpace(v[i])) ++i;
    // A word without '=' fails the whole parse, so a second scheme in the same value does too: in
    // `Digest nonce="a", Basic realm="b"` the key "basic" is followed by 'r'.
    if (i >= v.size() || v[i] != '=') return New("malformed digest parameter " + Quote(key));
    ++i;
    while (i < v.size() && isTokenSpace(v[i])) ++i;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // A backslash takes the next character literally, so \" does not close the value.
        if (c == '\\' && i < v.size()) {
          val.push_back(v[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) return New("unterminated quoted value for " + Quote(key));
    } else {
      size_t vs = i;
      while (i < v.size() && v[i] != ',' && !isTokenSpace(v[i])) ++i;
      val.assign(v.substr(vs, i - vs));
    }
    // Unknown keys are parsed and dropped. A repeated key overwrites the earlier value, except
    // qop, which appends.
    if (key == "realm") {
      ch.realm = val;
    } else if (key == "nonce") {
      ch.nonce = val;
      haveNonce = true;
    } else if (key == "opaque") {
      ch.opaque = val;
      ch.has_opaque = true;
    } else if (key == "algorithm") {
      ch.algorithm = val;
    } else if (key == "qop") {
      for (auto part : Split(val, ",")) {
        auto t = TrimSpace(part);
        if (!t.empty()) ch.qop.emplace_back(lowerAscii(t));
      }
    } else if (key == "stale") {
      ch.stale = lowerAscii(val) == "true";
    }
  }
  // The flag, not the text, is tested: nonce="" is accepted.
  if (!haveNonce) return New("digest challenge without nonce");
  return ch;
}

Result<DigestCredentials> ComputeDigest(const DigestChallenge& ch, const DigestOptions& opts) {
  std::string alg = lowerAscii(ch.algorithm);
  bool sess = false;
  std::string (*hash)(std::string_view) = nullptr;
  // A challenge without an algorithm is hashed with MD5, and String() then leaves the parameter
  // out.
  if (alg.empty() || alg == "md5") {
    hash = MD5Hex;
  } else if (alg == "md5-sess") {
    hash = MD5Hex;
    sess = true;
  } else if (alg == "sha-256") {
    hash = SHA256Hex;
  } else if (alg == "sha-256-sess") {
    hash = SHA256Hex;
    sess = true;
  } else {
    return New("digest algorithm " + Quote(ch.algorithm) + " not supported");
  }
  DigestCredentials c;
  c.username = opts.username;
  c.realm = ch.realm;
  c.nonce = ch.nonce;
  c.uri = opts.uri;
  c.algorithm = ch.algorithm;
  c.opaque = ch.opaque;
  c.has_opaque = ch.has_opaque;
  if (!ch.qop.empty()) {
    bool auth = false;
    // The exact match relies on the parser having lowercased the qop entries.
    for (const auto& q : ch.qop) auth = auth || q == "auth";
    if (!auth) return New("digest qop " + Quote(Join(ch.qop, ",")) + " not supported");
    c.qop = "auth";
    c.nc = "00000001";
    unsigned char rnd[8];
    SecureRandomBytes(rnd, sizeof rnd);
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : rnd) {
      c.cnonce.push_back(hex[b >> 4]);
      c.cnonce.push_back(hex[b & 0xF]);
    }
  }
  std::string ha1 = hash(opts.username + ":" + ch.realm + ":" + opts.password);
  // Needs the cnonce, so it must stay after the qop block.
  if (sess) ha1 = hash(ha1 + ":" + ch.nonce + ":" + c.cnonce);
  std::string ha2 = hash(opts.method + ":" + opts.uri);
  // Without qop, nc and cnonce stay empty and the shorter form is hashed; String() tests the same
  // field, so both agree.
  if (c.qop.empty()) {
    c.response = hash(ha1 + ":" + ch.nonce + ":" + ha2);
  } else {
    c.response = hash(ha1 + ":" + ch.nonce + ":" + c.nc + ":" + c.cnonce + ":" + c.qop + ":" + ha2);
  }
  return c;
}

namespace {
void appendQuotedParam(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=\"");
  for (char ch : value) {
    // Undoes the parser's unescaping: a"b is sent as a\"b, while the hashes use the raw text.
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
}
}  // namespace

std::string DigestCredentials::String() const {
  std::string out = "Digest ";
  appendQuotedParam(out, "username", username);
  out += ", ";
  appendQuotedParam(out, "realm", realm);
  out += ", ";
  appendQuotedParam(out, "nonce", nonce);
  out += ", ";
  appendQuotedParam(out, "uri", uri);
  out += ", ";
  appendQuotedParam(out, "response", response);
  if (!algorithm.empty()) out += ", algorithm=" + algorithm;
  // The flag lets an opaque that was present but empty be echoed as opaque="".
  if (has_opaque) {
    out += ", ";
    appendQuotedParam(out, "opaque", opaque);
  }
  if (!qop.empty()) {
    out += ", qop=" + qop + ", nc=" + nc + ", ";
    appendQuotedParam(out, "cnonce", cnonce);
  }
  return out;
}

}  // namespace base
