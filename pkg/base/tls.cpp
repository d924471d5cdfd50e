#include "pkg/base/tls.hpp"
#include "pkg/base/mutex.hpp"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace base {

const Error& ErrTlsVerify() {
  return Sentinel([] { return "tls: failed to verify certificate"; });
}

const Error& ErrTlsHandshake() {
  return Sentinel([] { return "tls: handshake failed"; });
}

namespace {

// The reason of the oldest queued OpenSSL error ("certificate verify
// failed", "tlsv1 alert unknown ca"), or "" when the queue is empty. Empties
// the queue.
std::string sslReason() {
  unsigned long first = ERR_get_error();
  if (first == 0) return "";
  while (ERR_get_error() != 0) {
  }
  if (const char* r = ERR_reason_error_string(first)) return r;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

Error sslError(std::string_view what) {
  std::string r = sslReason();
  if (r.empty()) r = "unknown error";
  return New(std::string(what) + ": " + r);
}

// PEM text in a memory BIO.
struct MemBio {
  BIO* b;
  explicit MemBio(const std::string& s) : b(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))) {}
  ~MemBio() { BIO_free(b); }
};

Result<void> loadCertAndKey(SSL_CTX* c, const std::string& certFile, const std::string& keyFile,
                            const std::string& certPem, const std::string& keyPem) {
  ERR_clear_error();
  if (!certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
      return sslError("tls: load certificate " + certFile);
    }
  } else {
    MemBio mb(certPem);
    X509* leaf = PEM_read_bio_X509(mb.b, nullptr, nullptr, nullptr);
    if (leaf == nullptr) return sslError("tls: load certificate PEM");
    int ok = SSL_CTX_use_certificate(c, leaf);
    X509_free(leaf);
    if (ok != 1) return sslError("tls: load certificate PEM");
    while (X509* ca = PEM_read_bio_X509(mb.b, nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(c, ca) != 1) {
        X509_free(ca);
        return sslError("tls: load certificate chain PEM");
      }
    }
    ERR_clear_error();  // the end of the PEM text
  }
  if (!keyFile.empty()) {
    if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return sslError("tls: load key " + keyFile);
    }
  } else {
    MemBio mb(keyPem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(mb.b, nullptr, nullptr, nullptr);
    if (key == nullptr) return sslError("tls: load key PEM");
    int ok = SSL_CTX_use_PrivateKey(c, key);
    EVP_PKEY_free(key);
    if (ok != 1) return sslError("tls: load key PEM");
  }
  if (SSL_CTX_check_private_key(c) != 1) return sslError("tls: certificate and key do not match");
  return Error();
}

SSL_CTX* newCtx(bool server) {
  // OpenSSL's own clean-up at exit would free its global state while read
  // tasks may still be dropping TLS streams; the process exit releases it.
  static const bool initialized = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialized;
  SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (c == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // A stream that ends without close_notify reads as a plain end of stream.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return c;
}

std::string_view unbracket(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsConfig>> NewTlsClientConfig(const TlsClientOptions& opts) {
  SSL_CTX* c = newCtx(false);
  if (c == nullptr) return sslError("tls: new client context");
  std::shared_ptr<const TlsConfig> cfg(new TlsConfig(c, false, std::string(unbracket(opts.server_name))));
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  if (opts.ca_file.empty() && opts.ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(c) != 1) return sslError("tls: load system roots");
  }
  if (!opts.ca_file.empty() && SSL_CTX_load_verify_locations(c, opts.ca_file.c_str(), nullptr) != 1) {
    return sslError("tls: load CA file " + opts.ca_file);
  }
  if (!opts.ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    MemBio mb(opts.ca_pem);
    int n = 0;
    while (X509* ca = PEM_read_bio_X509(mb.b, nullptr, nullptr, nullptr)) {
      int ok = X509_STORE_add_cert(store, ca);
      X509_free(ca);
      if (ok != 1) return sslError("tls: add CA certificate");
      ++n;
    }
    ERR_clear_error();
    if (n == 0) return New("tls: no certificate in the CA PEM text");
  }
  bool haveCert = !opts.cert_file.empty() || !opts.cert_pem.empty();
  bool haveKey = !opts.key_file.empty() || !opts.key_pem.empty();
  if (haveCert != haveKey) return New("tls: a client certificate needs both the certificate and its key");
  if (haveCert) {
    if (auto e = loadCertAndKey(c, opts.cert_file, opts.key_file, opts.cert_pem, opts.key_pem); !e.ok())
      return e.error();
  }
  return cfg;
}

Result<std::shared_ptr<const TlsConfig>> NewTlsServerConfig(const TlsServerOptions& opts) {
  bool haveCert = !opts.cert_file.empty() || !opts.cert_pem.empty();
  bool haveKey = !opts.key_file.empty() || !opts.key_pem.empty();
  if (!haveCert || !haveKey) return New("tls: a server needs a certificate and its key");
  SSL_CTX* c = newCtx(true);
  if (c == nullptr) return sslError("tls: new server context");
  std::shared_ptr<const TlsConfig> cfg(new TlsConfig(c, true, ""));
  if (auto e = loadCertAndKey(c, opts.cert_file, opts.key_file, opts.cert_pem, opts.key_pem); !e.ok()) return e.error();
  return cfg;
}

// The descriptor the BIO works on, and the errno of its last failed call
// (written and read only inside TlsConn::call, under ssl_mu_).
struct TlsBioState {
  int fd = -1;
  int last_errno = 0;
};

namespace {

int fdWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<TlsBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(st->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      st->last_errno = errno;
    }
    return -1;
  }
}

int fdRead(BIO* b, char* data, int len) {
  auto* st = static_cast<TlsBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(st->fd, data, static_cast<size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      st->last_errno = errno;
    }
    return -1;
  }
}

long fdCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int fdCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// A BIO on a non-blocking descriptor that never raises SIGPIPE.
BIO_METHOD* fdMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "calvox stream");
    BIO_meth_set_write(bm, fdWrite);
    BIO_meth_set_read(bm, fdRead);
    BIO_meth_set_ctrl(bm, fdCtrl);
    BIO_meth_set_create(bm, fdCreate);
    return bm;
  }();
  return m;
}

// Keeps the TCP descriptor open for the life of the guard.
class FdHold {
 public:
  explicit FdHold(TcpConn& c) : c_(c), ok_(c.HoldFd()) {}
  ~FdHold() {
    if (ok_) c_.ReleaseFd();
  }
  bool ok() const { return ok_; }

 private:
  TcpConn& c_;
  bool ok_;
};

}  // namespace

TlsConn::TlsConn(std::shared_ptr<TcpConn> tcp, std::shared_ptr<const TlsConfig> cfg)
    : tcp_(std::move(tcp)), cfg_(std::move(cfg)), bio_(std::make_unique<TlsBioState>()) {}

TlsConn::~TlsConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Result<void> TlsConn::init(bool client, std::string_view host) {
  ERR_clear_error();
  ssl_ = SSL_new(cfg_->ctx_);
  if (ssl_ == nullptr) return sslError("tls: new connection");
  {
    base::MutexLock lk(ssl_mu_);  // not shared yet; the lock keeps the rule simple
    bio_->fd = tcp_->Fd();
  }
  BIO* bio = BIO_new(fdMethod());
  if (bio == nullptr) return sslError("tls: new connection");
  BIO_set_data(bio, bio_.get());
  SSL_set_bio(ssl_, bio, bio);
  if (!client) {
    SSL_set_accept_state(ssl_);
    return Error();
  }
  SSL_set_connect_state(ssl_);
  std::string name(cfg_->ServerName().empty() ? unbracket(host) : std::string_view(cfg_->ServerName()));
  if (name.empty()) return New("tls: no server name to verify the peer against");
  if (IpAddr::Parse(name)) {
    // An IP literal: checked against the certificate's IP addresses, no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1) {
      return sslError("tls: set peer IP " + name);
    }
    return Error();
  }
  SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl_, name.c_str()) != 1) return sslError("tls: set peer name " + name);
  if (SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1) return sslError("tls: set SNI " + name);
  return Error();
}

template <class F>
TlsConn::SslStep TlsConn::call(F fn) {
  base::MutexLock lk(ssl_mu_);
  ERR_clear_error();
  bio_->last_errno = 0;
  SslStep st;
  st.ret = fn();
  st.sslErr = st.ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, st.ret);
  st.sysErr = bio_->last_errno;
  if (st.sslErr == SSL_ERROR_SYSCALL || st.sslErr == SSL_ERROR_SSL) fatal_ = true;
  return st;
}

Error TlsConn::ioError(const SslStep& st, std::string_view op) {
  std::string reason = sslReason();
  if (tcp_->IsClosed()) return ErrNetClosed();
  if (st.sslErr == SSL_ERROR_ZERO_RETURN) return ErrEOF();
  if (st.sslErr == SSL_ERROR_SYSCALL) {
    if (st.sysErr != 0) return New("tls: " + std::string(op) + ": " + std::strerror(st.sysErr));
    if (reason.empty()) return ErrEOF();
  }
  return New("tls: " + std::string(op) + ": " + (reason.empty() ? "unknown error" : reason));
}

Error TlsConn::handshakeError(const SslStep& st) {
  std::string reason = sslReason();
  if (tcp_->IsClosed()) return Wrap("tls: handshake", ErrNetClosed());
  long v = SSL_get_verify_result(ssl_);
  if (!cfg_->IsServer() && v != X509_V_OK) {
    return WithCause(ErrTlsVerify().Message() + ": " + X509_verify_cert_error_string(v), ErrTlsVerify());
  }
  if (st.sslErr == SSL_ERROR_SYSCALL && st.sysErr != 0) reason = std::strerror(st.sysErr);
  // The peer ended the stream in the middle of the handshake.
  if (reason.empty()) return Wrap("tls: handshake", ErrEOF());
  return WithCause(ErrTlsHandshake().Message() + ": " + reason, ErrTlsHandshake());
}

Result<void> TlsConn::handshake(const Context& ctx) {
  StreamContextScope scope(ctx, *tcp_);
  FdHold hold(*tcp_);
  if (!hold.ok()) return Wrap("tls: handshake", ErrNetClosed());
  for (;;) {
    SslStep st = call([&] { return SSL_do_handshake(ssl_); });
    if (st.ret == 1) return Error();
    Error wait;
    if (st.sslErr == SSL_ERROR_WANT_READ) {
      wait = tcp_->WaitFd(POLLIN, true).error();
    } else if (st.sslErr == SSL_ERROR_WANT_WRITE) {
      wait = tcp_->WaitFd(POLLOUT, false).error();
    } else {
      return handshakeError(st);
    }
    if (!wait.ok()) return Wrap("tls: handshake", scope.Map(wait));
  }
}

Result<std::shared_ptr<TlsConn>> TlsClient(const Context& ctx, std::shared_ptr<TcpConn> conn,
                                           std::shared_ptr<const TlsConfig> cfg, std::string_view host) {
  if (!conn || !cfg) return New("tls: no connection or configuration");
  if (cfg->IsServer()) return New("tls: a server configuration used for a client handshake");
  std::shared_ptr<TlsConn> c(new TlsConn(std::move(conn), std::move(cfg)));
  if (auto e = c->init(true, host); !e.ok()) return e.error();
  if (auto e = c->handshake(ctx); !e.ok()) return e.error();
  return c;
}

Result<std::shared_ptr<TlsConn>> TlsServer(const Context& ctx, std::shared_ptr<TcpConn> conn,
                                           std::shared_ptr<const TlsConfig> cfg) {
  if (!conn || !cfg) return New("tls: no connection or configuration");
  if (!cfg->IsServer()) return New("tls: a client configuration used for a server handshake");
  std::shared_ptr<TlsConn> c(new TlsConn(std::move(conn), std::move(cfg)));
  if (auto e = c->init(false, ""); !e.ok()) return e.error();
  if (auto e = c->handshake(ctx); !e.ok()) return e.error();
  return c;
}

Result<size_t> TlsConn::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  FdHold hold(*tcp_);
  if (!hold.ok()) return ErrNetClosed();
  for (;;) {
    size_t n = 0;
    SslStep st = call([&] { return SSL_read_ex(ssl_, buf, len, &n); });
    if (st.ret == 1) return n;
    Error wait;
    if (st.sslErr == SSL_ERROR_WANT_READ) {
      wait = tcp_->WaitFd(POLLIN, true).error();
    } else if (st.sslErr == SSL_ERROR_WANT_WRITE) {
      wait = tcp_->WaitFd(POLLOUT, true).error();
    } else {
      return ioError(st, "read");
    }
    if (!wait.ok()) return wait;
  }
}

Result<size_t> TlsConn::Write(const char* buf, size_t len) {
  base::MutexLock wl(write_mu_);
  if (!write_err_.ok()) return write_err_;
  FdHold hold(*tcp_);
  if (!hold.ok()) return ErrNetClosed();
  size_t done = 0;
  while (done < len) {
    size_t n = 0;
    SslStep st = call([&] { return SSL_write_ex(ssl_, buf + done, len - done, &n); });
    if (st.ret == 1) {
      done += n;
      continue;
    }
    Error err;
    if (st.sslErr == SSL_ERROR_WANT_WRITE) {
      err = tcp_->WaitFd(POLLOUT, false).error();
    } else if (st.sslErr == SSL_ERROR_WANT_READ) {
      err = tcp_->WaitFd(POLLIN, false).error();
    } else {
      err = ioError(st, "write");
      if (Is(err, ErrEOF())) err = New("tls: write: broken pipe");
    }
    if (!err.ok()) {
      // A record may be half written: the stream cannot go on.
      write_err_ = err;
      return err;
    }
  }
  return done;
}

Result<void> TlsConn::Close() {
  if (tcp_->IsClosed()) return ErrNetClosed();
  // close_notify only when no write is under way (it cannot go between the
  // bytes of a record) and the socket takes it at once.
  if (write_mu_.try_lock()) {
    if (write_err_.ok()) {
      FdHold hold(*tcp_);
      if (hold.ok()) {
        // Not after a fatal error: OpenSSL forbids a shutdown then.
        (void)call([&]() REQUIRES(ssl_mu_) { return fatal_ ? 1 : SSL_shutdown(ssl_) >= 0 ? 1 : 0; });
        ERR_clear_error();
      }
    }
    write_mu_.unlock();
  }
  return tcp_->Close();
}

std::string TlsConn::Version() const {
  base::MutexLock lk(ssl_mu_);
  return SSL_get_version(ssl_);
}

std::string TlsConn::RequestedServerName() const {
  base::MutexLock lk(ssl_mu_);
  const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return n ? n : "";
}

}  // namespace base
