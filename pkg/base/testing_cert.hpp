#pragma once
// Test certificates made with the OpenSSL API: a CA and leaf certificates
// signed by it, as PEM text. For tests only.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>

namespace base::testcert {

struct Pem {
  std::string cert;
  std::string key;
};

namespace detail {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificate: %s failed\n", what);
    std::abort();
  }
}

inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  check(X509_add_ext(x, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

inline std::string certPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(b, x) == 1, "PEM_write_bio_X509");
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline X509* readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  check(x != nullptr, "PEM_read_bio_X509");
  return x;
}

inline EVP_PKEY* readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  check(k != nullptr, "PEM_read_bio_PrivateKey");
  return k;
}

// A certificate for key, signed by issuer (issuerKey), or self-signed when
// issuer is null.
inline X509* make(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                  const std::string& san) {
  static long serial = 1;
  X509* x = X509_new();
  check(x != nullptr, "X509_new");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  addExt(x, signer, NID_subject_key_identifier, "hash");
  addExt(x, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!san.empty()) addExt(x, signer, NID_subject_alt_name, san.c_str());
  }
  check(X509_sign(x, issuer ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return x;
}

}  // namespace detail

// A self-signed CA.
inline Pem MakeCA(const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  detail::check(key != nullptr, "EVP_EC_gen");
  X509* x = detail::make(key, cn, nullptr, nullptr, true, "");
  Pem p{detail::certPem(x), detail::keyPem(key)};
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

// A leaf certificate signed by ca, with subject alternative names such as
// "DNS:localhost,IP:127.0.0.1".
inline Pem MakeLeaf(const Pem& ca, const std::string& cn, const std::string& san) {
  X509* caCert = detail::readCert(ca.cert);
  EVP_PKEY* caKey = detail::readKey(ca.key);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  detail::check(key != nullptr, "EVP_EC_gen");
  X509* x = detail::make(key, cn, caCert, caKey, false, san);
  Pem p{detail::certPem(x), detail::keyPem(key)};
  X509_free(x);
  EVP_PKEY_free(key);
  X509_free(caCert);
  EVP_PKEY_free(caKey);
  return p;
}

}  // namespace base::testcert
