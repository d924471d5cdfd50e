#pragma once
// TLS streams over connected TCP connections (OpenSSL 3).
//
// The client side always verifies its peer: the chain against the trusted
// roots (the system's, or a CA file / CA PEM text given in the options) and
// the peer's name (a host name against the certificate's DNS names, an IP
// text against its IP addresses). SNI is sent for host names only, never for
// IP literals. There is no way to turn verification off.
//
// A TlsConn allows one reader and any number of writers at the same time;
// writes are serialised, so the bytes of two writes never interleave. Close
// wakes a blocked reader or writer at once.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/stream.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace base {

struct TlsBioState;

// "tls: failed to verify certificate": the peer's chain or name did not
// verify. The errors returned wrap it with the reason, e.g.
// "tls: failed to verify certificate: hostname mismatch".
const Error& ErrTlsVerify();
// "tls: handshake failed": any other handshake failure, wrapped with the
// library's reason (an alert from the peer, no shared protocol version, ...).
const Error& ErrTlsHandshake();

struct TlsClientOptions {
  // The name verified for every connection (and sent as SNI when it is a
  // host name). Empty: the host given to TlsClient is used.
  std::string server_name;
  // Trusted roots: a PEM file and/or PEM text of CA certificates. Both
  // empty: the system's default roots.
  std::string ca_file;
  std::string ca_pem;
  // An optional client certificate (chain) and its key, as files or PEM text.
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
};

struct TlsServerOptions {
  // The certificate (chain, leaf first) and its private key, as files or PEM text.
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
};

// Shared, immutable TLS settings of one side. Per-connection settings (the
// peer name) are made on the connection, never on the shared settings.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  bool IsServer() const { return server_; }
  const std::string& ServerName() const { return server_name_; }

 private:
  friend Result<std::shared_ptr<const TlsConfig>> NewTlsClientConfig(const TlsClientOptions& opts);
  friend Result<std::shared_ptr<const TlsConfig>> NewTlsServerConfig(const TlsServerOptions& opts);
  friend class TlsConn;
  TlsConfig(SSL_CTX* ctx, bool server, std::string serverName)
      : ctx_(ctx), server_(server), server_name_(std::move(serverName)) {}
  SSL_CTX* ctx_;
  bool server_;
  std::string server_name_;
};

Result<std::shared_ptr<const TlsConfig>> NewTlsClientConfig(const TlsClientOptions& opts);
Result<std::shared_ptr<const TlsConfig>> NewTlsServerConfig(const TlsServerOptions& opts);

class TlsConn : public Stream {
 public:
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Some bytes, or ErrEOF when the peer ended the stream (with or without a
  // close_notify alert), ErrNetClosed after Close, ErrIOTimeout when the read
  // deadline passed.
  Result<size_t> Read(char* buf, size_t len) override;
  // Writes all of buf. After a failure (also a time-out) the stream is
  // broken: later writes return the same error.
  Result<size_t> Write(const char* buf, size_t len) override;
  using Stream::Write;
  // Sends a close_notify alert when that is possible without waiting, then
  // closes the TCP connection.
  Result<void> Close() override;

  void SetDeadline(TimePoint t) override { tcp_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) override { tcp_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { tcp_->SetWriteDeadline(t); }
  HostAddr LocalAddr() const override { return tcp_->LocalAddr(); }
  HostAddr RemoteAddr() const override { return tcp_->RemoteAddr(); }

  // The negotiated protocol version ("TLSv1.3").
  std::string Version() const;
  // Server side: the name the client sent as SNI (empty when none).
  std::string RequestedServerName() const;
  const std::shared_ptr<TcpConn>& Tcp() const { return tcp_; }

 private:
  friend Result<std::shared_ptr<TlsConn>> TlsClient(const Context& ctx, std::shared_ptr<TcpConn> conn,
                                                    std::shared_ptr<const TlsConfig> cfg, std::string_view host);
  friend Result<std::shared_ptr<TlsConn>> TlsServer(const Context& ctx, std::shared_ptr<TcpConn> conn,
                                                    std::shared_ptr<const TlsConfig> cfg);
  TlsConn(std::shared_ptr<TcpConn> tcp, std::shared_ptr<const TlsConfig> cfg);
  Result<void> init(bool client, std::string_view host);
  Result<void> handshake(const Context& ctx);
  // What one SSL call gave: its result, the SSL error code when it failed
  // and the errno of the socket call that failed under it (0 when none).
  // Taken under ssl_mu_, so a concurrent call never overwrites them.
  struct SslStep {
    int ret = 0;
    int sslErr = 0;
    int sysErr = 0;
  };
  Error handshakeError(const SslStep& st);
  template <class F>
  SslStep call(F fn);
  Error ioError(const SslStep& st, std::string_view op);

  std::shared_ptr<TcpConn> tcp_;
  std::shared_ptr<const TlsConfig> cfg_;
  std::unique_ptr<TlsBioState> bio_ PT_GUARDED_BY(ssl_mu_);
  mutable base::Mutex ssl_mu_;  // guards every call on ssl_
  SSL* ssl_ PT_GUARDED_BY(ssl_mu_) = nullptr;
  bool fatal_ GUARDED_BY(ssl_mu_) = false;  // under ssl_mu_: a fatal error happened on ssl_
  base::Mutex write_mu_;                    // held for a whole Write
  Error write_err_ GUARDED_BY(write_mu_);   // sticky, under write_mu_
};

// Runs the client handshake over conn within ctx, verifying the peer as the
// configuration's server name, or as host when that is empty (a host name or
// an IP text; brackets around an IPv6 text are dropped). On failure conn is
// left open for the caller to close. The handshake clears conn's deadlines
// when it returns.
Result<std::shared_ptr<TlsConn>> TlsClient(const Context& ctx, std::shared_ptr<TcpConn> conn,
                                           std::shared_ptr<const TlsConfig> cfg, std::string_view host);
// Runs the server handshake over an accepted conn within ctx; as TlsClient
// otherwise.
Result<std::shared_ptr<TlsConn>> TlsServer(const Context& ctx, std::shared_ptr<TcpConn> conn,
                                           std::shared_ptr<const TlsConfig> cfg);

}  // namespace base
