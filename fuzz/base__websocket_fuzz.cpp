// WebSocket reading on arbitrary bytes: the upgrade request parser, the
// server-side upgrade and the frame reader of both sides, over an in-memory
// stream that hands the input out in small pieces. No crash, no message over
// the payload bound, and a refused upgrade always carries its HTTP status.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/net.hpp"
#include "pkg/base/websocket.hpp"

namespace {

// A stream over the fuzz input that views the bytes without copying them, so the input must
// outlive it. Written data is counted and dropped.
class MemStream : public base::Stream {
 public:
  MemStream(std::string_view in, size_t chunk) : in_(in), chunk_(chunk) {}

  base::Result<size_t> Read(char* buf, size_t len) override {
    if (closed_) return base::ErrNetClosed();
    if (pos_ == in_.size()) return base::ErrEOF();
    // The smallest of three limits wins: with room for 64, a chunk of 8 and 3 bytes left, 3 are
    // copied. The end was ruled out above, so 0 is returned only for an empty buffer.
    size_t n = std::min({len, chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(const char*, size_t len) override {
    if (closed_) return base::ErrNetClosed();
    written_ += len;
    return len;
  }
  base::Result<void> Close() override {
    if (closed_) return base::ErrNetClosed();
    closed_ = true;
    return {};
  }
  // Deadlines can be ignored because no call here ever waits.
  void SetDeadline(base::TimePoint) override {}
  void SetReadDeadline(base::TimePoint) override {}
  void SetWriteDeadline(base::TimePoint) override {}
  base::HostAddr LocalAddr() const override { return {}; }
  base::HostAddr RemoteAddr() const override { return {}; }

 private:
  std::string_view in_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

constexpr size_t kMax = 1024;

// Reads up to 256 frames or messages and stops quietly at the first error, since broken input is
// expected. Only a broken promise of the reader aborts.
void readAll(base::WebSocket& ws, bool frames) {
  for (int i = 0; i < 256; ++i) {
    if (frames) {
      auto h = ws.NextFrame();
      if (!h.ok()) return;
      if (h->length > ws.MaxPayload()) std::abort();
      char buf[64];
      // The payload is drained in pieces of at most 64 bytes until a read gives 0, so a length of
      // 150 takes at least three reads. The sum must equal the length in the header.
      size_t total = 0;
      for (;;) {
        auto r = ws.ReadPayload(buf, sizeof buf);
        if (!r.ok()) return;
        if (*r == 0) break;
        total += *r;
      }
      if (total != h->length) std::abort();
    } else {
      auto m = ws.ReadMessage();
      if (!m.ok()) return;
      if (m->data.size() > ws.MaxPayload()) std::abort();
      if (m->opcode != base::WsOpcode::Text && m->opcode != base::WsOpcode::Binary) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte selects the mode, so empty input has nothing to run.
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bits 1 to 3 give the exponent: a mode of 0x0C yields 6, hence 64 bytes a read.
  size_t chunk = size_t{1} << ((mode >> 1) & 7);  // 1 .. 128 bytes a read

  auto req = base::ParseWsUpgradeRequest(in);
  if (req.ok()) {
    // A valid key is 16 bytes in base64, which is 24 characters.
    if (req->method != "GET" || req->key.size() != 24) std::abort();
  } else if (base::As<base::WsRefusal>(req.error()) == nullptr) {
    std::abort();
  }
  (void)base::ParseWsURL(in);

  auto stream = std::make_shared<MemStream>(in, chunk);
  bool frames = (mode & 0x20) != 0;
  // Here the same bytes must first pass as an upgrade request, and what follows is read as frames.
  // The other path skips the handshake, so frame parsing is reached without a valid request.
  if (mode & 0x10) {
    base::WsServerOptions opts;
    opts.protocol = "sip";
    opts.max_payload = kMax;
    auto ws = base::WsServerUpgrade(base::Context::Background(), stream, opts);
    if (ws.ok()) readAll(**ws, frames);
    return 0;
  }
  // Bit 0 matters only on this path, as the upgrade above is always the server's side.
  auto side = (mode & 1) ? base::WebSocket::Side::Client : base::WebSocket::Side::Server;
  auto ws = base::WebSocket::FromStream(stream, side, kMax);
  readAll(*ws, frames);
  (void)ws->Close();
  return 0;
}
