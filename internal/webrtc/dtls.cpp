#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "internal/webrtc/dtls_internal.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::webrtc::internal {
namespace {

constexpr int kMtu = 1200;

struct ProcessIdentity {
  SSL_CTX* ctx = nullptr;
  std::string fingerprint;
  std::string error;
};

std::string HexColon(const unsigned char* md, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    if (i) out.push_back(':');
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }  // checked against the fingerprint after the handshake

// One certificate and one SSL_CTX per process, made once and never freed
// (the I/O thread may still use them while the process exits).
ProcessIdentity& Identity() {
  static ProcessIdentity* id = [] {
    auto* p = new ProcessIdentity();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) {
      p->error = "dtls: key generation failed: " + OpenSslError();
      return p;
    }
    X509_set_version(cert, 2);
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("calvox"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
      p->error = "dtls: certificate signing failed: " + OpenSslError();
      return p;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    p->fingerprint = "sha-256 " + HexColon(md, n);

    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
    // Zero is success here.
    if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
      p->error = "dtls: SRTP profiles refused: " + OpenSslError();
      return p;
    }
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    p->ctx = ctx;
    X509_free(cert);
    EVP_PKEY_free(key);
    return p;
  }();
  return *id;
}

// The BIO that OpenSSL writes datagrams into.
int BioWrite(BIO* b, const char* data, int len) {
  auto* ep = static_cast<DtlsEndpoint*>(BIO_get_data(b));
  if (ep != nullptr && len > 0) ep->SendDatagram(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  return len;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO* b) {
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* OutMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "calvox dtls out");
    BIO_meth_set_write(meth, BioWrite);
    BIO_meth_set_ctrl(meth, BioCtrl);
    BIO_meth_set_create(meth, BioCreate);
    BIO_meth_set_destroy(meth, BioDestroy);
    return meth;
  }();
  return m;
}

const EVP_MD* DigestOf(const std::string& alg) {
  if (alg == "sha-1") return EVP_sha1();
  if (alg == "sha-224") return EVP_sha224();
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

const std::string& LocalFingerprint() { return Identity().fingerprint; }

base::Result<Fingerprint> ParseFingerprint(std::string_view value) {
  size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return base::New("invalid fingerprint: no hash function");
  Fingerprint f{base::ToLower(value.substr(0, sp)), ""};
  std::string_view hex = value.substr(sp + 1);
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  if (DigestOf(f.Algorithm) == nullptr) return base::New("invalid fingerprint: unsupported hash function");
  // Pairs of hex digits separated by colons.
  if (hex.size() < 2 || hex.size() > 64 * 3 || (hex.size() + 1) % 3 != 0) return base::New("invalid fingerprint");
  for (size_t i = 0; i < hex.size(); i++) {
    char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':') return base::New("invalid fingerprint");
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return base::New("invalid fingerprint");
    }
    f.Hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return f;
}

DtlsEndpoint::DtlsEndpoint(bool client, std::vector<Fingerprint> remote, SendFunc send)
    : client_(client), remote_(std::move(remote)), send_(std::move(send)) {}

base::Result<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::New(bool client, std::vector<Fingerprint> remote,
                                                              SendFunc send) {
  ProcessIdentity& id = Identity();
  if (id.ctx == nullptr) return base::New(id.error);
  if (remote.empty()) return base::New("dtls: no remote fingerprint");
  std::unique_ptr<DtlsEndpoint> ep(new DtlsEndpoint(client, std::move(remote), std::move(send)));
  SSL* ssl = SSL_new(id.ctx);
  if (ssl == nullptr) return base::New("dtls: " + OpenSslError());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(OutMethod());
  BIO_set_data(wbio, ep.get());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kMtu);
  DTLS_set_link_mtu(ssl, kMtu);
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  {
    base::MutexLock lock(ep->mu_);
    ep->ssl_ = ssl;
    ep->rbio_ = rbio;
  }
  return ep;
}

DtlsEndpoint::~DtlsEndpoint() {
  base::MutexLock lock(mu_);
  if (ssl_ != nullptr) {
    BIO_set_data(SSL_get_wbio(static_cast<SSL*>(ssl_)), nullptr);
    SSL_free(static_cast<SSL*>(ssl_));
  }
}

void DtlsEndpoint::SendDatagram(const uint8_t* data, size_t len) {
  if (send_) send_(data, len);
}

void DtlsEndpoint::FailLocked(std::string why) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  failure_ = std::move(why);
}

DtlsEndpoint::State DtlsEndpoint::StepLocked() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (state_ != State::New && state_ != State::Connecting) return state_;
  state_ = State::Connecting;
  int r = SSL_do_handshake(ssl);
  if (r == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr) {
      FailLocked("dtls: peer sent no certificate");
      return state_;
    }
    bool match = false;
    for (const auto& f : remote_) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      const EVP_MD* alg = DigestOf(f.Algorithm);
      if (alg != nullptr && X509_digest(peer, alg, md, &n) == 1 && HexColon(md, n) == f.Hex) match = true;
    }
    X509_free(peer);
    if (!match) {
      FailLocked("dtls: peer certificate does not match the offer's fingerprint");
      return state_;
    }
    const SRTP_PROTECTION_PROFILE* prof = SSL_get_selected_srtp_profile(ssl);
    if (prof == nullptr) {
      FailLocked("dtls: no SRTP profile negotiated");
      return state_;
    }
    SrtpKeys k;
    if (prof->id == SRTP_AEAD_AES_128_GCM) {
      k.Profile = SrtpProfile::AeadAes128Gcm;
    } else if (prof->id == SRTP_AES128_CM_SHA1_80) {
      k.Profile = SrtpProfile::Aes128CmSha1_80;
    } else {
      FailLocked("dtls: unexpected SRTP profile");
      return state_;
    }
    size_t kl = SrtpKeyLength(k.Profile), sl = SrtpSaltLength(k.Profile);
    std::vector<uint8_t> material(2 * (kl + sl));
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kLabel, sizeof(kLabel) - 1, nullptr, 0, 0) !=
        1) {
      FailLocked("dtls: keying material export failed");
      return state_;
    }
    // client key, server key, client salt, server salt
    auto at = [&](size_t off, size_t n) {
      return std::vector<uint8_t>(material.begin() + off, material.begin() + off + n);
    };
    std::vector<uint8_t> ck = at(0, kl), sk = at(kl, kl), cs = at(2 * kl, sl), ss = at(2 * kl + sl, sl);
    std::fill(material.begin(), material.end(), 0);
    if (client_) {
      k.LocalKey = ck, k.LocalSalt = cs, k.RemoteKey = sk, k.RemoteSalt = ss;
    } else {
      k.LocalKey = sk, k.LocalSalt = ss, k.RemoteKey = ck, k.RemoteSalt = cs;
    }
    keys_ = std::move(k);
    state_ = State::Connected;
    return state_;
  }
  int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return state_;
  FailLocked("dtls: handshake failed: " + OpenSslError());
  return state_;
}

void DtlsEndpoint::Start() {
  base::MutexLock lock(mu_);
  if (state_ == State::New) StepLocked();
}

DtlsEndpoint::State DtlsEndpoint::Receive(const uint8_t* data, size_t len, std::vector<std::vector<uint8_t>>* appData) {
  base::MutexLock lock(mu_);
  if (state_ == State::Failed || state_ == State::Closed) return state_;
  SSL* ssl = static_cast<SSL*>(ssl_);
  BIO_write(static_cast<BIO*>(rbio_), data, static_cast<int>(len));
  if (state_ == State::New || state_ == State::Connecting) {
    StepLocked();
    if (state_ != State::Connected) {
      // Whatever the handshake did not consume belongs to it; drop it.
      (void)BIO_reset(static_cast<BIO*>(rbio_));
      return state_;
    }
  }
  uint8_t buf[16384];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n > 0) {
      if (appData != nullptr) appData->emplace_back(buf, buf + n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = State::Closed;
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();  // a bad record is dropped, the association goes on
    }
    break;
  }
  (void)BIO_reset(static_cast<BIO*>(rbio_));
  return state_;
}

std::optional<base::Duration> DtlsEndpoint::Timeout() {
  base::MutexLock lock(mu_);
  if (state_ != State::Connecting && state_ != State::Connected) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(static_cast<SSL*>(ssl_), &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

DtlsEndpoint::State DtlsEndpoint::HandleTimeout() {
  base::MutexLock lock(mu_);
  if (state_ != State::Connecting && state_ != State::Connected) return state_;
  if (DTLSv1_handle_timeout(static_cast<SSL*>(ssl_)) < 0) FailLocked("dtls: handshake timed out");
  return state_;
}

base::Result<void> DtlsEndpoint::Write(const uint8_t* data, size_t len) {
  base::MutexLock lock(mu_);
  if (state_ != State::Connected) return base::New("dtls: not connected");
  int n = SSL_write(static_cast<SSL*>(ssl_), data, static_cast<int>(len));
  if (n <= 0) return base::New("dtls: write failed: " + OpenSslError());
  return {};
}

void DtlsEndpoint::Close() {
  base::MutexLock lock(mu_);
  if (state_ == State::Connected) (void)SSL_shutdown(static_cast<SSL*>(ssl_));
  ERR_clear_error();
  if (state_ != State::Failed) state_ = State::Closed;
}

DtlsEndpoint::State DtlsEndpoint::GetState() {
  base::MutexLock lock(mu_);
  return state_;
}

std::string DtlsEndpoint::FailureReason() {
  base::MutexLock lock(mu_);
  return failure_;
}

std::optional<SrtpKeys> DtlsEndpoint::Keys() {
  base::MutexLock lock(mu_);
  return keys_;
}

}  // namespace calvox::webrtc::internal
