#pragma once
// DTLS 1.2 with DTLS-SRTP (RFC 5764) over a datagram path we do not own (the
// ICE transport): OpenSSL with a memory BIO for what arrives and a BIO of our
// own that hands every datagram OpenSSL writes to the send function.
//
// One ECDSA P-256 certificate serves the whole process (made on first use);
// the peer's self-signed certificate is accepted only when its digest matches
// a fingerprint from the offer. After the handshake the SRTP keys come from
// the keying-material export "EXTRACTOR-dtls_srtp".
//
// Lock order: DtlsEndpoint::mu_ is a leaf except for the send function, which
// runs with it held and must not call back into the endpoint (it only sends).
// Every method may be called from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/webrtc/srtp_internal.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/time.hpp"

namespace calvox::webrtc::internal {

// "sha-256 AB:CD:..." of the process's certificate (the a=fingerprint value).
const std::string& LocalFingerprint();

struct Fingerprint {
  std::string Algorithm;  // lower case: "sha-1", "sha-256", "sha-384", "sha-512"
  std::string Hex;        // upper case, colon-separated bytes
};
// Reads an a=fingerprint value ("sha-256 AB:CD:...").
base::Result<Fingerprint> ParseFingerprint(std::string_view value);

struct SrtpKeys {
  SrtpProfile Profile = SrtpProfile::Aes128CmSha1_80;
  std::vector<uint8_t> LocalKey, LocalSalt, RemoteKey, RemoteSalt;
};

class DtlsEndpoint {
 public:
  using SendFunc = std::function<void(const uint8_t* data, size_t len)>;
  enum class State { New, Connecting, Connected, Failed, Closed };

  // client: we send the ClientHello (a=setup:active on our side).
  static base::Result<std::unique_ptr<DtlsEndpoint>> New(bool client, std::vector<Fingerprint> remote, SendFunc send);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  // Starts the handshake (a client sends its first flight).
  void Start();
  // One datagram from the peer. Application data (SCTP) that it carried is
  // appended to appData. Returns the state after it.
  State Receive(const uint8_t* data, size_t len, std::vector<std::vector<uint8_t>>* appData);
  // The time until the retransmission timer fires, if one runs.
  std::optional<base::Duration> Timeout();
  // Called when the timer has fired: retransmits, or fails after too many.
  State HandleTimeout();
  // Sends application data (SCTP) once connected.
  base::Result<void> Write(const uint8_t* data, size_t len);
  // Sends close_notify (once) and moves to Closed.
  void Close();

  State GetState();
  // Why the endpoint failed (empty otherwise).
  std::string FailureReason();
  // The keys, once Connected.
  std::optional<SrtpKeys> Keys();
  bool IsClient() const { return client_; }

  // For our own BIO: hands one datagram to the send function.
  void SendDatagram(const uint8_t* data, size_t len);

 private:
  DtlsEndpoint(bool client, std::vector<Fingerprint> remote, SendFunc send);
  // With mu_ held.
  State StepLocked() REQUIRES(mu_);
  void FailLocked(std::string why) REQUIRES(mu_);

  const bool client_;
  const std::vector<Fingerprint> remote_;
  const SendFunc send_;
  base::Mutex mu_;
  void* ssl_ GUARDED_BY(mu_) = nullptr;   // SSL*
  void* rbio_ GUARDED_BY(mu_) = nullptr;  // BIO* owned by ssl_
  State state_ GUARDED_BY(mu_) = State::New;
  std::string failure_ GUARDED_BY(mu_);
  std::optional<SrtpKeys> keys_ GUARDED_BY(mu_);
};

}  // namespace calvox::webrtc::internal
