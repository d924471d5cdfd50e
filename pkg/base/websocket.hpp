#pragma once
// WebSocket (RFC 6455) over any byte stream: the HTTP/1.1 upgrade of both
// sides, and a frame codec with the masking rule of each side.
//
// One task reads (ReadMessage, or NextFrame with ReadPayload/DiscardPayload);
// any number of tasks may write at once: each frame reaches the stream whole,
// never interleaved with another. Control frames met while reading are
// handled there: a ping is answered with a pong carrying its payload, a pong
// is dropped, a close is answered with a close and read as ErrEOF. Frame and
// message payloads are bounded (WsDefaultMaxPayload unless set): a larger one
// closes the connection with status 1009 and fails with ErrWsTooBig. Other
// protocol violations close it with 1002 and fail with ErrWsProtocol.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/stream.hpp"

namespace base {

enum class WsOpcode : uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// Close status codes.
inline constexpr uint16_t WsCloseNormal = 1000;
inline constexpr uint16_t WsCloseGoingAway = 1001;
inline constexpr uint16_t WsCloseProtocolError = 1002;
inline constexpr uint16_t WsCloseNoStatus = 1005;  // a close frame without a code (never sent)
inline constexpr uint16_t WsCloseMessageTooBig = 1009;

inline constexpr size_t WsDefaultMaxPayload = 65535;

// "websocket: protocol error", wrapped with the violation.
const Error& ErrWsProtocol();
// "websocket: message too big", wrapped with the sizes.
const Error& ErrWsTooBig();
// "websocket: bad handshake", wrapped with the reason.
const Error& ErrWsBadHandshake();

// The payload of a refused server-side upgrade: the HTTP status answered.
struct WsRefusal {
  int status;  // 400, or 426 for an unsupported protocol version
};

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64(SHA-1(key + GUID)).
std::string WsAcceptKey(std::string_view key);

struct WsHeader {
  std::string name;
  std::string value;
};

// The first value of the header name (compared without case), or "".
std::string_view WsHeaderValue(const std::vector<WsHeader>& headers, std::string_view name);

// A checked upgrade request.
struct WsUpgradeRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<WsHeader> headers;       // in arrival order, values trimmed
  std::string key;                     // Sec-WebSocket-Key
  std::vector<std::string> protocols;  // the sub-protocols offered, in order
};

// Parses and checks the head of an upgrade request (request line and
// header lines, up to the empty line). A refusal is an ErrWsBadHandshake
// error carrying a WsRefusal payload with the status to answer.
Result<WsUpgradeRequest> ParseWsUpgradeRequest(std::string_view head);

// A ws:// or wss:// URL.
struct WsURL {
  bool secure = false;
  std::string host;      // the authority as written (for the Host header)
  std::string hostname;  // without brackets and port
  int port = 0;          // as written, or 80 / 443
  std::string target;    // path and query; "/" when empty
};
Result<WsURL> ParseWsURL(std::string_view url);

struct WsFrameHeader {
  bool fin = true;
  uint8_t rsv = 0;
  WsOpcode opcode = WsOpcode::Text;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t length = 0;
};

struct WsMessage {
  WsOpcode opcode;  // Text or Binary
  std::string data;
};

struct WsClientOptions {
  // Sub-protocols offered (Sec-WebSocket-Protocol); the server's choice
  // must be one of them.
  std::vector<std::string> protocols;
  // Further request headers.
  std::vector<WsHeader> headers;
  size_t max_payload = WsDefaultMaxPayload;
};

struct WsServerOptions {
  // Answered as Sec-WebSocket-Protocol whatever the client offered (none
  // when empty).
  std::string protocol;
  size_t max_payload = WsDefaultMaxPayload;
};

class WebSocket;

// The client upgrade over a connected stream (for wss:// a TLS stream) to
// url, within ctx; the stream's deadlines are cleared on return. On failure
// the stream is left open for the caller to close.
Result<std::shared_ptr<WebSocket>> WsClientUpgrade(const Context& ctx, std::shared_ptr<Stream> stream,
                                                   std::string_view url, const WsClientOptions& opts = {});
// The server upgrade of an accepted stream within ctx: reads the request,
// answers 101 (or refuses with 400/426 and fails). As above otherwise.
Result<std::shared_ptr<WebSocket>> WsServerUpgrade(const Context& ctx, std::shared_ptr<Stream> stream,
                                                   const WsServerOptions& opts = {});

class WebSocket {
 public:
  enum class Side { Client, Server };

  // A WebSocket on a stream whose upgrade is done. leftover: bytes already
  // read from the stream past the upgrade's head.
  static std::shared_ptr<WebSocket> FromStream(std::shared_ptr<Stream> stream, Side side,
                                               size_t maxPayload = WsDefaultMaxPayload, std::string leftover = {});

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next data message, its fragments reassembled (at most the payload
  // bound in all). ErrEOF once the peer closed (its close frame answered),
  // or when the stream ended between frames. A time-out can be retried: the
  // message read so far is kept.
  Result<WsMessage> ReadMessage();

  // Frame level: the header of the next data frame (control frames are
  // handled on the way; an unread rest of the previous frame is skipped).
  // Its payload is then read with ReadPayload or skipped with DiscardPayload.
  Result<WsFrameHeader> NextFrame();
  // Up to len unmasked bytes of the current frame's payload; 0 once it is
  // all read.
  Result<size_t> ReadPayload(char* buf, size_t len);
  // Reads and drops the rest of the current frame's payload.
  Result<void> DiscardPayload();

  // One final frame holding payload (Text or Binary); returns its size.
  Result<size_t> WriteMessage(WsOpcode opcode, std::string_view payload);
  Result<size_t> WriteText(std::string_view payload) { return WriteMessage(WsOpcode::Text, payload); }
  Result<size_t> WriteBinary(std::string_view payload) { return WriteMessage(WsOpcode::Binary, payload); }
  // One frame of any kind (for fragments: Text/Binary with fin false, then
  // Continuation frames). Control frames must be final and at most 125 bytes.
  Result<void> WriteFrame(WsOpcode opcode, std::string_view payload, bool fin);
  Result<void> Ping(std::string_view payload = {});
  // Sends a close frame (once; later frames fail with ErrNetClosed). The
  // stream stays open until Close.
  Result<void> WriteClose(uint16_t code = WsCloseNormal, std::string_view reason = {});

  // Closes the stream at once, waking a blocked reader and writers. A second
  // Close returns ErrNetClosed.
  Result<void> Close();

  void SetDeadline(TimePoint t) { stream_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) { stream_->SetWriteDeadline(t); }
  HostAddr LocalAddr() const { return stream_->LocalAddr(); }
  HostAddr RemoteAddr() const { return stream_->RemoteAddr(); }
  const std::shared_ptr<Stream>& Underlying() const { return stream_; }

  bool IsClientSide() const { return side_ == Side::Client; }
  size_t MaxPayload() const { return max_; }
  // The status code of the peer's close frame (WsCloseNoStatus when it had
  // none); 0 while none was received.
  uint16_t PeerCloseCode() const { return peer_close_.load(); }

  // Set by the upgrades: the negotiated sub-protocol ("" for none), the
  // headers of the peer's handshake (the request on the server side, the
  // response on the client side) and the request target.
  const std::string& Protocol() const { return protocol_; }
  const std::vector<WsHeader>& HandshakeHeaders() const { return handshake_headers_; }
  const std::string& RequestTarget() const { return target_; }

 private:
  friend Result<std::shared_ptr<WebSocket>> WsClientUpgrade(const Context&, std::shared_ptr<Stream>, std::string_view,
                                                            const WsClientOptions&);
  friend Result<std::shared_ptr<WebSocket>> WsServerUpgrade(const Context&, std::shared_ptr<Stream>,
                                                            const WsServerOptions&);
  WebSocket(std::shared_ptr<Stream> stream, Side side, size_t maxPayload, std::string leftover);

  // Makes sure n bytes are buffered (n <= the buffer's size).
  Result<void> fill(size_t n);
  Error readError(Error e, bool midFrame) const;
  Result<void> handleControl(const WsFrameHeader& h, const uint8_t* payload);
  // Fails the connection: records err, sends a close frame with code and
  // closes the stream.
  Error fail(uint16_t code, Error err);
  Result<void> writeFrame(WsOpcode opcode, std::string_view payload, bool fin);

  std::shared_ptr<Stream> stream_;
  Side side_;
  size_t max_;

  // Read state (one reader).
  std::vector<char> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  uint64_t remaining_ = 0;  // of the current frame's payload
  bool cur_masked_ = false;
  uint8_t cur_mask_[4] = {0, 0, 0, 0};
  uint64_t mask_pos_ = 0;
  bool in_fragmented_ = false;  // a data message continues in later frames
  bool msg_frame_ = false;      // ReadMessage: a frame's payload is being read
  bool msg_fin_ = false;
  WsOpcode msg_op_ = WsOpcode::Text;
  std::string msg_;
  base::Mutex err_mu_;
  Error read_err_ GUARDED_BY(err_mu_);  // sticky once the connection failed or closed

  // Write state.
  base::Mutex write_mu_;
  bool close_sent_ GUARDED_BY(write_mu_) = false;  // under write_mu_
  Error write_err_ GUARDED_BY(write_mu_);          // sticky, under write_mu_

  std::atomic<uint16_t> peer_close_{0};
  std::atomic<bool> stream_closed_{false};
  std::atomic<bool> user_closed_{false};

  std::string protocol_;
  std::vector<WsHeader> handshake_headers_;
  std::string target_;
};

}  // namespace base
