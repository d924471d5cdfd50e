#include "pkg/base/websocket.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/mutex.hpp"
#include "pkg/base/net.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"

namespace base {

const Error& ErrWsProtocol() {
  return Sentinel([] { return "websocket: protocol error"; });
}

const Error& ErrWsTooBig() {
  return Sentinel([] { return "websocket: message too big"; });
}

const Error& ErrWsBadHandshake() {
  return Sentinel([] { return "websocket: bad handshake"; });
}

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxHead = 8192;  // request or response head, up to the empty line
constexpr size_t kReadBuf = 4096;

Error protocolError(std::string_view what) {
  return WithCause(ErrWsProtocol().Message() + ": " + std::string(what), ErrWsProtocol());
}

Error handshakeError(std::string_view what) {
  return WithCause(ErrWsBadHandshake().Message() + ": " + std::string(what), ErrWsBadHandshake());
}

Error refusal(int status, std::string_view what) {
  return WithPayload(ErrWsBadHandshake().Message() + ": " + std::string(what), WsRefusal{status}, ErrWsBadHandshake());
}

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A Base64 text of 16 bytes: 22 characters and "==".
bool validKey(std::string_view k) {
  if (k.size() != 24 || k.substr(22) != "==") return false;
  return std::all_of(k.begin(), k.begin() + 22, base64Char);
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated elements of every value of the header name.
std::vector<std::string> headerList(const std::vector<WsHeader>& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (!EqualFoldASCII(h.name, name)) continue;
    for (std::string_view part : Split(h.value, ",")) {
      part = trimOws(part);
      if (!part.empty()) out.emplace_back(part);
    }
  }
  return out;
}

bool listHas(const std::vector<WsHeader>& headers, std::string_view name, std::string_view token) {
  for (const auto& t : headerList(headers, name)) {
    if (EqualFoldASCII(t, token)) return true;
  }
  return false;
}

size_t headerCount(const std::vector<WsHeader>& headers, std::string_view name) {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const WsHeader& h) { return EqualFoldASCII(h.name, name); }));
}

bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Splits a head into its first line and header fields. Empty error on success.
std::string parseHead(std::string_view head, std::string& first, std::vector<WsHeader>& headers) {
  size_t end = head.find("\r\n\r\n");
  if (end != std::string_view::npos) head = head.substr(0, end + 2);
  std::vector<std::string_view> lines = Split(head, "\r\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty() || lines[0].empty()) return "empty head";
  first = std::string(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty()) break;
    if (l.front() == ' ' || l.front() == '\t') return "folded header line";
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return "malformed header line " + Quote(l);
    std::string_view name = l.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); })) {
      return "malformed header name " + Quote(name);
    }
    headers.push_back({std::string(name), std::string(trimOws(l.substr(colon + 1)))});
  }
  return "";
}

// Reads a head (up to and including CR LF CR LF) from s; rest gets the
// bytes read past it.
Result<std::string> readHead(Stream& s, std::string& rest) {
  std::string buf;
  char chunk[1024];
  size_t searched = 0;
  for (;;) {
    size_t at = buf.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (at != std::string::npos) {
      rest = buf.substr(at + 4);
      buf.resize(at + 4);
      return buf;
    }
    searched = buf.size();
    if (buf.size() >= kMaxHead) return handshakeError("head longer than " + std::to_string(kMaxHead) + " bytes");
    auto r = s.Read(chunk, std::min(sizeof chunk, kMaxHead + 4 - buf.size()));
    if (!r.ok()) return r.error();
    buf.append(chunk, *r);
  }
}

void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool isControl(uint8_t op) { return op >= 8; }

bool knownOpcode(uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

}  // namespace

std::string WsAcceptKey(std::string_view key) {
  std::string in(key);
  in.append(kGuid);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
  return base64(md, mdLen);
}

std::string_view WsHeaderValue(const std::vector<WsHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

Result<WsUpgradeRequest> ParseWsUpgradeRequest(std::string_view head) {
  WsUpgradeRequest req;
  std::string first;
  if (std::string e = parseHead(head, first, req.headers); !e.empty()) return refusal(400, e);
  std::vector<std::string_view> parts = Split(first, " ");
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) {
    return refusal(400, "malformed request line " + Quote(first));
  }
  req.method = std::string(parts[0]);
  req.target = std::string(parts[1]);
  req.version = std::string(parts[2]);
  if (req.method != "GET") return refusal(400, "method " + Quote(req.method) + " is not GET");
  bool v11 = false;
  if (HasPrefix(req.version, "HTTP/1.")) {
    auto minor = ParseUint(std::string_view(req.version).substr(7));
    v11 = minor.ok() && *minor >= 1;
  }
  if (!v11) return refusal(400, "version " + Quote(req.version) + " is not HTTP/1.1 or later");
  if (WsHeaderValue(req.headers, "Host").empty()) return refusal(400, "no Host header");
  if (!listHas(req.headers, "Upgrade", "websocket")) return refusal(400, "no \"Upgrade: websocket\" header");
  if (!listHas(req.headers, "Connection", "upgrade")) return refusal(400, "no \"Connection: Upgrade\" header");
  std::string_view version = WsHeaderValue(req.headers, "Sec-WebSocket-Version");
  if (version.empty()) return refusal(400, "no Sec-WebSocket-Version header");
  if (version != "13" || headerCount(req.headers, "Sec-WebSocket-Version") != 1) {
    return refusal(426, "unsupported Sec-WebSocket-Version " + Quote(version));
  }
  if (headerCount(req.headers, "Sec-WebSocket-Key") != 1) return refusal(400, "not exactly one Sec-WebSocket-Key");
  req.key = std::string(WsHeaderValue(req.headers, "Sec-WebSocket-Key"));
  if (!validKey(req.key)) return refusal(400, "bad Sec-WebSocket-Key " + Quote(req.key));
  req.protocols = headerList(req.headers, "Sec-WebSocket-Protocol");
  return req;
}

Result<WsURL> ParseWsURL(std::string_view url) {
  auto bad = [&](std::string_view why) { return New("websocket: bad URL " + Quote(url) + ": " + std::string(why)); };
  WsURL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string_view scheme = url.substr(0, sep);
  if (EqualFoldASCII(scheme, "ws")) {
    u.secure = false;
  } else if (EqualFoldASCII(scheme, "wss")) {
    u.secure = true;
  } else {
    return bad("scheme is not ws or wss");
  }
  std::string_view rest = url.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auth.find('@') != std::string_view::npos) return bad("user information is not supported");
  if (auth.empty()) return bad("no host");
  std::string_view host = auth, port;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the host");
      port = after.substr(1);
    }
    if (!IpAddr::Parse(host)) return bad("bad IPv6 address");
  } else if (size_t colon = auth.find(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  u.port = u.secure ? 443 : 80;
  if (!port.empty() || auth.back() == ':') {
    auto p = ParseUint(port);
    if (!p.ok() || *p == 0 || *p > 65535 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad("bad port " + Quote(port));
    }
    u.port = static_cast<int>(*p);
  }
  for (char c : auth) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("bad character in host");
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("bad character in path");
  }
  u.host = std::string(auth);
  u.hostname = std::string(host);
  u.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return u;
}

// ---- the connection -------------------------------------------------------

std::shared_ptr<WebSocket> WebSocket::FromStream(std::shared_ptr<Stream> stream, Side side, size_t maxPayload,
                                                 std::string leftover) {
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(stream), side, maxPayload, std::move(leftover)));
}

WebSocket::WebSocket(std::shared_ptr<Stream> stream, Side side, size_t maxPayload, std::string leftover)
    : stream_(std::move(stream)), side_(side), max_(maxPayload) {
  rbuf_.resize(std::max(kReadBuf, leftover.size()));
  std::memcpy(rbuf_.data(), leftover.data(), leftover.size());
  rend_ = leftover.size();
}

Error WebSocket::readError(Error e, bool midFrame) const {
  if (Is(e, ErrEOF()) && midFrame) return WithCause("websocket: unexpected EOF", ErrEOF());
  return e;
}

Result<void> WebSocket::fill(size_t n) {
  if (rend_ - rpos_ >= n) return Error();
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < n) {
    auto r = stream_->Read(rbuf_.data() + rend_, rbuf_.size() - rend_);
    if (!r.ok()) return readError(r.error(), rend_ > 0);
    rend_ += *r;
  }
  return Error();
}

Error WebSocket::fail(uint16_t code, Error err) {
  {
    base::MutexLock lk(err_mu_);
    if (read_err_.ok()) read_err_ = err;
  }
  // The close frame is best effort: a writer stuck on a full socket gives up
  // soon, and so does this write.
  stream_->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
  std::string payload;
  putBE(payload, code, 2);
  (void)writeFrame(WsOpcode::Close, payload, true);
  if (!stream_closed_.exchange(true)) (void)stream_->Close();
  return err;
}

Result<void> WebSocket::handleControl(const WsFrameHeader& h, const uint8_t* payload) {
  std::string data(reinterpret_cast<const char*>(payload), static_cast<size_t>(h.length));
  if (h.masked) {
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ h.mask[i % 4]);
  }
  switch (h.opcode) {
    case WsOpcode::Ping: {
      Error e = writeFrame(WsOpcode::Pong, data, true).error();
      // After our own close frame no pong can follow; that is no failure.
      if (!e.ok() && !Is(e, ErrNetClosed())) return e;
      return Error();
    }
    case WsOpcode::Pong:
      return Error();
    case WsOpcode::Close: {
      if (data.size() == 1) return fail(WsCloseProtocolError, protocolError("close frame with a 1-byte payload"));
      uint16_t code = WsCloseNoStatus;
      std::string answer;
      if (data.size() >= 2) {
        code = static_cast<uint16_t>((static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]));
        // The code is echoed unless a peer may not send it.
        bool sendable = code >= 1000 && code < 5000 && code != 1004 && code != 1005 && code != 1006 && code != 1015 &&
                        !(code >= 1016 && code < 3000);
        putBE(answer, sendable ? code : WsCloseProtocolError, 2);
      }
      peer_close_.store(code);
      {
        base::MutexLock lk(err_mu_);
        if (read_err_.ok()) read_err_ = ErrEOF();
      }
      (void)writeFrame(WsOpcode::Close, answer, true);
      return ErrEOF();
    }
    default:
      return Error();
  }
}

Result<WsFrameHeader> WebSocket::NextFrame() {
  {
    base::MutexLock lk(err_mu_);
    if (!read_err_.ok()) return read_err_;
  }
  if (remaining_ > 0) {
    if (auto d = DiscardPayload(); !d.ok()) return d.error();
  }
  for (;;) {
    if (Error e = fill(2).error(); !e.ok()) return readError(e, in_fragmented_);
    auto* p = reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_);
    WsFrameHeader h;
    h.fin = (p[0] & 0x80) != 0;
    h.rsv = (p[0] >> 4) & 0x07;
    uint8_t op = p[0] & 0x0f;
    h.masked = (p[1] & 0x80) != 0;
    uint8_t len7 = p[1] & 0x7f;
    size_t hdr = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
    if (Error e = fill(hdr).error(); !e.ok()) return readError(e, true);
    p = reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_);
    size_t at = 2;
    if (len7 == 126) {
      h.length = (uint64_t{p[2]} << 8) | p[3];
      at = 4;
    } else if (len7 == 127) {
      h.length = 0;
      for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[2 + i];
      at = 10;
    } else {
      h.length = len7;
    }
    if (h.masked) std::memcpy(h.mask, p + at, 4);

    if (h.rsv != 0) return fail(WsCloseProtocolError, protocolError("reserved bits set"));
    if (!knownOpcode(op)) return fail(WsCloseProtocolError, protocolError("unknown opcode " + std::to_string(op)));
    h.opcode = static_cast<WsOpcode>(op);
    if (side_ == Side::Server && !h.masked) {
      return fail(WsCloseProtocolError, protocolError("unmasked frame from a client"));
    }
    if (side_ == Side::Client && h.masked)
      return fail(WsCloseProtocolError, protocolError("masked frame from a server"));
    if (len7 == 127 && (h.length >> 63) != 0) return fail(WsCloseProtocolError, protocolError("bad payload length"));

    if (isControl(op)) {
      if (!h.fin) return fail(WsCloseProtocolError, protocolError("fragmented control frame"));
      if (h.length > 125) return fail(WsCloseProtocolError, protocolError("control frame longer than 125 bytes"));
      if (Error e = fill(hdr + h.length).error(); !e.ok()) return readError(e, true);
      const auto* payload = reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_ + hdr);
      rpos_ += hdr;  // consumed before the answer: a retry must not see it again
      rpos_ += h.length;
      if (auto e = handleControl(h, payload); !e.ok()) return e.error();
      continue;
    }
    if (h.length > max_) {
      return fail(WsCloseMessageTooBig, WithCause(ErrWsTooBig().Message() + ": frame of " + std::to_string(h.length) +
                                                      " bytes, the limit is " + std::to_string(max_),
                                                  ErrWsTooBig()));
    }
    if (h.opcode == WsOpcode::Continuation && !in_fragmented_) {
      return fail(WsCloseProtocolError, protocolError("continuation frame outside a fragmented message"));
    }
    if (h.opcode != WsOpcode::Continuation && in_fragmented_) {
      return fail(WsCloseProtocolError, protocolError("new data frame inside a fragmented message"));
    }
    rpos_ += hdr;
    in_fragmented_ = !h.fin;
    remaining_ = h.length;
    cur_masked_ = h.masked;
    std::memcpy(cur_mask_, h.mask, 4);
    mask_pos_ = 0;
    return h;
  }
}

Result<size_t> WebSocket::ReadPayload(char* buf, size_t len) {
  if (remaining_ == 0 || len == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(len, remaining_));
  size_t got;
  if (rend_ > rpos_) {
    got = std::min(want, rend_ - rpos_);
    std::memcpy(buf, rbuf_.data() + rpos_, got);
    rpos_ += got;
  } else {
    auto r = stream_->Read(buf, want);
    if (!r.ok()) return readError(r.error(), true);
    got = *r;
  }
  if (cur_masked_) {
    for (size_t i = 0; i < got; ++i) buf[i] = static_cast<char>(buf[i] ^ cur_mask_[(mask_pos_ + i) % 4]);
  }
  mask_pos_ += got;
  remaining_ -= got;
  return got;
}

Result<void> WebSocket::DiscardPayload() {
  char sink[4096];
  while (remaining_ > 0) {
    auto r = ReadPayload(sink, sizeof sink);
    if (!r.ok()) return r.error();
  }
  return Ok();
}

Result<WsMessage> WebSocket::ReadMessage() {
  for (;;) {
    if (!msg_frame_) {
      auto h = NextFrame();
      if (!h.ok()) return h.error();
      if (h->opcode != WsOpcode::Continuation) {
        msg_op_ = h->opcode;
        msg_.clear();
      }
      if (msg_.size() + h->length > max_) {
        uint64_t total = msg_.size() + h->length;
        msg_.clear();
        msg_.shrink_to_fit();
        return fail(WsCloseMessageTooBig, WithCause(ErrWsTooBig().Message() + ": message of " + std::to_string(total) +
                                                        " bytes or more, the limit is " + std::to_string(max_),
                                                    ErrWsTooBig()));
      }
      msg_fin_ = h->fin;
      msg_frame_ = true;
    }
    while (remaining_ > 0) {
      size_t old = msg_.size();
      msg_.resize(old + static_cast<size_t>(remaining_));
      auto r = ReadPayload(msg_.data() + old, static_cast<size_t>(remaining_));
      msg_.resize(old + (r.ok() ? *r : 0));
      if (!r.ok()) return r.error();
    }
    msg_frame_ = false;
    if (msg_fin_) {
      WsMessage m{msg_op_, std::move(msg_)};
      msg_.clear();
      return m;
    }
  }
}

Result<void> WebSocket::writeFrame(WsOpcode opcode, std::string_view payload, bool fin) {
  std::string out;
  out.reserve(14 + payload.size());
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<uint8_t>(opcode)));
  uint8_t maskBit = side_ == Side::Client ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(static_cast<char>(maskBit | 126));
    putBE(out, payload.size(), 2);
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    putBE(out, payload.size(), 8);
  }
  if (side_ == Side::Client) {
    uint8_t mask[4];
    BufferedRandomBytes(mask, sizeof mask);
    out.append(reinterpret_cast<const char*>(mask), 4);
    size_t at = out.size();
    out.append(payload);
    for (size_t i = 0; i < payload.size(); ++i) out[at + i] = static_cast<char>(out[at + i] ^ mask[i % 4]);
  } else {
    out.append(payload);
  }
  base::MutexLock lk(write_mu_);
  if (!write_err_.ok()) return write_err_;
  if (close_sent_) return ErrNetClosed();
  if (opcode == WsOpcode::Close) close_sent_ = true;
  auto r = stream_->Write(out);
  if (!r.ok()) {
    // A frame may be half written: the connection cannot go on.
    write_err_ = r.error();
    return r.error();
  }
  return Error();
}

Result<size_t> WebSocket::WriteMessage(WsOpcode opcode, std::string_view payload) {
  if (opcode != WsOpcode::Text && opcode != WsOpcode::Binary) return New("websocket: a message is text or binary");
  if (auto e = writeFrame(opcode, payload, true); !e.ok()) return e.error();
  return payload.size();
}

Result<void> WebSocket::WriteFrame(WsOpcode opcode, std::string_view payload, bool fin) {
  if (!knownOpcode(static_cast<uint8_t>(opcode))) return New("websocket: unknown opcode");
  if (isControl(static_cast<uint8_t>(opcode)) && (!fin || payload.size() > 125)) {
    return New("websocket: a control frame is final and at most 125 bytes");
  }
  return writeFrame(opcode, payload, fin);
}

Result<void> WebSocket::Ping(std::string_view payload) { return WriteFrame(WsOpcode::Ping, payload, true); }

Result<void> WebSocket::WriteClose(uint16_t code, std::string_view reason) {
  if (reason.size() > 123) return New("websocket: a close reason is at most 123 bytes");
  std::string payload;
  putBE(payload, code, 2);
  payload.append(reason);
  return writeFrame(WsOpcode::Close, payload, true);
}

Result<void> WebSocket::Close() {
  if (user_closed_.exchange(true)) return ErrNetClosed();
  if (stream_closed_.exchange(true)) return Ok();  // already closed after a failure
  return stream_->Close();
}

// ---- the upgrades ---------------------------------------------------------

Result<std::shared_ptr<WebSocket>> WsClientUpgrade(const Context& ctx, std::shared_ptr<Stream> stream,
                                                   std::string_view url, const WsClientOptions& opts) {
  auto u = ParseWsURL(url);
  if (!u.ok()) return u.error();
  unsigned char raw[16];
  SecureRandomBytes(raw, sizeof raw);
  std::string key = base64(raw, sizeof raw);
  std::string req = "GET " + u->target + " HTTP/1.1\r\nHost: " + u->host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (!opts.protocols.empty()) req += "Sec-WebSocket-Protocol: " + Join(opts.protocols, ", ") + "\r\n";
  for (const auto& h : opts.headers) {
    if (h.name.empty() || h.name.find_first_of("\r\n:") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      return New("websocket: bad request header " + Quote(h.name));
    }
    req += h.name + ": " + h.value + "\r\n";
  }
  req += "\r\n";

  StreamContextScope scope(ctx, *stream);
  if (auto w = stream->Write(req); !w.ok()) return Wrap("websocket: write upgrade request", scope.Map(w.error()));
  std::string rest;
  auto head = readHead(*stream, rest);
  if (!head.ok()) {
    if (Is(head.error(), ErrWsBadHandshake())) return head.error();
    return Wrap("websocket: read upgrade response", scope.Map(head.error()));
  }
  std::string status;
  std::vector<WsHeader> headers;
  if (std::string e = parseHead(*head, status, headers); !e.empty()) return handshakeError(e);
  std::vector<std::string_view> parts = Split(status, " ");
  if (parts.size() < 2 || !HasPrefix(parts[0], "HTTP/1.") || parts[1] != "101") {
    return handshakeError("unexpected status " + Quote(status));
  }
  if (!listHas(headers, "Upgrade", "websocket")) return handshakeError("no \"Upgrade: websocket\" header");
  if (!listHas(headers, "Connection", "upgrade")) return handshakeError("no \"Connection: Upgrade\" header");
  if (WsHeaderValue(headers, "Sec-WebSocket-Accept") != WsAcceptKey(key)) {
    return handshakeError("Sec-WebSocket-Accept does not match the key");
  }
  if (!headerList(headers, "Sec-WebSocket-Extensions").empty()) {
    return handshakeError("the server chose extensions that were not offered");
  }
  std::vector<std::string> chosen = headerList(headers, "Sec-WebSocket-Protocol");
  if (chosen.size() > 1) return handshakeError("the server chose more than one sub-protocol");
  std::string protocol = chosen.empty() ? "" : chosen[0];
  if (!protocol.empty() && std::find(opts.protocols.begin(), opts.protocols.end(), protocol) == opts.protocols.end()) {
    return handshakeError("the server chose sub-protocol " + Quote(protocol) + ", which was not offered");
  }
  auto ws = WebSocket::FromStream(std::move(stream), WebSocket::Side::Client, opts.max_payload, std::move(rest));
  ws->protocol_ = std::move(protocol);
  ws->handshake_headers_ = std::move(headers);
  ws->target_ = u->target;
  return ws;
}

Result<std::shared_ptr<WebSocket>> WsServerUpgrade(const Context& ctx, std::shared_ptr<Stream> stream,
                                                   const WsServerOptions& opts) {
  StreamContextScope scope(ctx, *stream);
  auto refuse = [&](const Error& err) -> Error {
    const WsRefusal* r = As<WsRefusal>(err);
    int status = r ? r->status : 400;
    std::string body = err.Message() + "\n";
    std::string resp = status == 426 ? "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
                                     : "HTTP/1.1 400 Bad Request\r\n";
    resp += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)stream->Write(resp);
    return err;
  };
  std::string rest;
  auto head = readHead(*stream, rest);
  if (!head.ok()) {
    if (Is(head.error(), ErrWsBadHandshake())) return refuse(refusal(400, "request head too long"));
    return Wrap("websocket: read upgrade request", scope.Map(head.error()));
  }
  auto req = ParseWsUpgradeRequest(*head);
  if (!req.ok()) return refuse(req.error());
  std::string resp =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      WsAcceptKey(req->key) + "\r\n";
  if (!opts.protocol.empty()) resp += "Sec-WebSocket-Protocol: " + opts.protocol + "\r\n";
  resp += "\r\n";
  if (auto w = stream->Write(resp); !w.ok()) return Wrap("websocket: write upgrade response", scope.Map(w.error()));
  auto ws = WebSocket::FromStream(std::move(stream), WebSocket::Side::Server, opts.max_payload, std::move(rest));
  ws->protocol_ = opts.protocol;
  ws->handshake_headers_ = std::move(req->headers);
  ws->target_ = std::move(req->target);
  return ws;
}

}  // namespace base
