/*
 * Turns RTP and RTCP datagrams into structs and back, working only on byte buffers the caller
 * passes in. A received RTP datagram goes through scan, which checks lengths before reading;
 * ScanRtp keeps just the resulting layout, while ParseRtp also copies the fields into a packet
 * whose vectors can be reused. MarshalRtpTo goes the other way: it validates, sizes the packet
 * with RtpMarshalSize, then writes. The restamping functions patch a finished datagram in place
 * and check nothing, so the buffer must already hold a full fixed header. RTCP packets stay raw:
 * they are split by their length fields and joined again after a check of each.
 */
#include "internal/media/rtp.hpp"

#include <cstring>

namespace calvox::media {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The low four bits of the profile are ignored, so sixteen values count as two-byte.
bool isTwoByteProfile(uint16_t profile) { return (profile & 0xFFF0) == kTwoByteExtensionProfile; }

// Appends one extension element to exts, reusing an element (and its
// payload's capacity) left from an earlier parse.
void putExtension(std::vector<types::RtpExtension>& exts, size_t& n, uint8_t id, const uint8_t* data, size_t len) {
  if (n < exts.size()) {
    exts[n].Id = id;
    exts[n].Payload.assign(data, data + len);
  } else {
    exts.push_back(types::RtpExtension{id, std::vector<uint8_t>(data, data + len)});
  }
  // n counts this parse's elements only; those at n and beyond are left over from an earlier
  // packet until ParseRtp cuts the vector to the final count.
  ++n;
}

// Walks the extension elements of a block, giving each to put(id, data,
// len); an error when one does not fit the block.
template <class Put>
base::Result<void> walkExtensions(uint16_t profile, const uint8_t* data, size_t len, Put&& put) {
  if (profile == kOneByteExtensionProfile) {
    size_t i = 0;
    while (i < len) {
      const uint8_t b = data[i];
      if (b == 0) {  // padding between elements
        ++i;
        continue;
      }
      const uint8_t id = b >> 4;
      if (id == 15) break;  // reserved: the rest of the block is not read
      // The low four bits hold the length minus one, so 0x32 is id 3 with 3 bytes, and an element
      // has 1 to 16 bytes.
      const size_t elen = static_cast<size_t>(b & 0x0F) + 1;
      ++i;
      // i is at most len here, so the subtraction cannot wrap.
      if (elen > len - i) return ErrRtpBadExtension();
      put(id, data + i, elen);
      i += elen;
    }
  } else if (isTwoByteProfile(profile)) {
    size_t i = 0;
    while (i < len) {
      const uint8_t id = data[i];
      if (id == 0) {
        // Padding is a lone zero byte with no length byte after it.
        ++i;
        continue;
      }
      // The id and length bytes must both be present before the length is read; unlike the
      // one-byte form, a length of 0 is valid.
      if (len - i < 2) return ErrRtpBadExtension();
      const size_t elen = data[i + 1];
      i += 2;
      if (elen > len - i) return ErrRtpBadExtension();
      put(id, data + i, elen);
      i += elen;
    }
  } else {
    // Any other profile has no known element framing, so the whole block, even an empty one, is
    // handed over as a single element with id 0. extensionBodySize and MarshalRtpTo expect the
    // same shape.
    put(uint8_t{0}, data, len);
  }
  return base::Ok();
}

// What ParseRtp checks of a datagram, and where its parts lie; each
// extension element found goes to put(id, data, len).
template <class Put>
base::Result<RtpLayout> scan(const uint8_t* data, size_t len, Put&& put) {
  if (len < kRtpHeaderSize) return ErrRtpTooShort();
  if ((data[0] >> 6) != 2) return ErrRtpBadVersion();
  const size_t csrcCount = data[0] & 0x0F;
  RtpLayout l;
  size_t off = kRtpHeaderSize;
  // The bounds checks compare against len - off, with off never above len, so a large count in the
  // datagram cannot overflow a sum.
  if (len - off < csrcCount * 4) return ErrRtpTooShort();
  off += csrcCount * 4;
  if ((data[0] & 0x10) != 0) {
    if (len - off < 4) return ErrRtpTooShort();
    l.ExtensionProfile = be16(data + off);
    // The field counts 32-bit words and leaves out the block's own 4-byte header: a value of 2
    // means 8 bytes follow.
    const size_t extLen = static_cast<size_t>(be16(data + off + 2)) * 4;
    off += 4;
    if (len - off < extLen) return ErrRtpTooShort();
    auto walked = walkExtensions(l.ExtensionProfile, data + off, extLen, put);
    if (!walked.ok()) return walked.error();
    off += extLen;
  }
  size_t end = len;
  if ((data[0] & 0x20) != 0) {
    const uint8_t pad = data[len - 1];
    // The last byte counts the padding including itself, so 0 is invalid, and the padding may fill
    // all the space after the headers but not reach into them. With len 172, off 12 and pad 4, the
    // payload is 156 bytes.
    if (pad == 0 || pad > len - off) return ErrRtpBadPadding();
    l.PaddingSize = pad;
    end -= pad;
  }
  l.PayloadOffset = off;
  l.PayloadLen = end - off;
  return l;
}

// The octets of the extension elements, before the block's padding to 4;
// an error when an element does not fit the profile.
base::Result<size_t> extensionBodySize(const types::RtpHeader& h) {
  size_t size = 0;
  if (h.ExtensionProfile == kOneByteExtensionProfile) {
    for (const auto& e : h.Extensions) {
      // Id 0 would read back as padding and id 15 would end the walk; the length must fit four
      // bits as size minus one.
      if (e.Id < 1 || e.Id > 14 || e.Payload.empty() || e.Payload.size() > 16) return ErrRtpExtensionInvalid();
      size += 1 + e.Payload.size();
    }
  } else if (isTwoByteProfile(h.ExtensionProfile)) {
    for (const auto& e : h.Extensions) {
      if (e.Id < 1 || e.Payload.size() > 255) return ErrRtpExtensionInvalid();
      size += 2 + e.Payload.size();
    }
  } else {
    // Without framing there is nowhere to write a second element or an id, so one payload at most
    // is accepted.
    if (h.Extensions.size() > 1) return ErrRtpExtensionInvalid();
    if (!h.Extensions.empty()) size = h.Extensions[0].Payload.size();
  }
  return size;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t padTo4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

base::Result<void> checkRtcpPacket(const types::RtcpPacket& p) {
  const auto& r = p.Raw;
  // The size test comes first because the later ones read the header. The length field is the size
  // in words minus one, so a 28-byte packet must carry 6.
  if (r.size() < kRtcpHeaderSize || r.size() % 4 != 0 || (r[0] >> 6) != 2 ||
      (static_cast<size_t>(be16(r.data() + 2)) + 1) * 4 != r.size()) {
    return ErrRtcpBadPacket();
  }
  return base::Ok();
}

}  // namespace

const base::Error& ErrRtpTooShort() {
  return base::Sentinel([] { return "rtp: packet too short"; });
}
const base::Error& ErrRtpBadVersion() {
  return base::Sentinel([] { return "rtp: unsupported version"; });
}
const base::Error& ErrRtpBadPadding() {
  return base::Sentinel([] { return "rtp: invalid padding"; });
}
const base::Error& ErrRtpBadExtension() {
  return base::Sentinel([] { return "rtp: invalid header extension"; });
}
const base::Error& ErrRtcpTooShort() {
  return base::Sentinel([] { return "rtcp: packet too short"; });
}
const base::Error& ErrRtcpBadVersion() {
  return base::Sentinel([] { return "rtcp: unsupported version"; });
}
const base::Error& ErrRtcpBadLength() {
  return base::Sentinel([] { return "rtcp: length exceeds datagram"; });
}
const base::Error& ErrBufferTooSmall() {
  return base::Sentinel([] { return "rtp: buffer too small"; });
}
const base::Error& ErrRtpTooManyCsrc() {
  return base::Sentinel([] { return "rtp: more than 15 contributing sources"; });
}
const base::Error& ErrRtpExtensionInvalid() {
  return base::Sentinel([] { return "rtp: extension does not fit its profile"; });
}
const base::Error& ErrRtcpBadPacket() {
  return base::Sentinel([] { return "rtcp: packet is not a whole RTCP packet"; });
}

// ---------------------------------------------------------------- RTP

base::Result<RtpLayout> ScanRtp(const uint8_t* data, size_t len) {
  return scan(data, len, [](uint8_t, const uint8_t*, size_t) {});
}

// On failure out must not be used: the walk may already have overwritten some extension elements
// while the other fields still belong to the previous packet.
base::Result<void> ParseRtp(const uint8_t* data, size_t len, types::RtpPacket& out) {
  auto& h = out.Header;
  size_t exts = 0;
  auto l = scan(data, len, [&](uint8_t id, const uint8_t* d, size_t n) { putExtension(h.Extensions, exts, id, d, n); });
  if (!l.ok()) return l.error();
  h.Version = 2;
  h.Padding = (data[0] & 0x20) != 0;
  h.Extension = (data[0] & 0x10) != 0;
  h.Marker = (data[1] & 0x80) != 0;
  h.PayloadType = data[1] & 0x7F;
  h.SequenceNumber = be16(data + 2);
  h.Timestamp = be32(data + 4);
  h.SSRC = be32(data + 8);
  const size_t csrcCount = data[0] & 0x0F;
  h.CSRC.resize(csrcCount);
  // scan has already checked that the datagram holds the whole list.
  for (size_t i = 0; i < csrcCount; ++i) h.CSRC[i] = be32(data + kRtpHeaderSize + 4 * i);
  h.ExtensionProfile = l->ExtensionProfile;
  h.Extensions.resize(exts);
  out.PaddingSize = l->PaddingSize;
  // The padding is left out of the payload; only its size is kept, in PaddingSize.
  out.Payload.assign(data + l->PayloadOffset, data + l->PayloadOffset + l->PayloadLen);
  return base::Ok();
}

base::Result<types::RtpPacket> UnmarshalRtp(const uint8_t* data, size_t len) {
  types::RtpPacket p;
  auto r = ParseRtp(data, len, p);
  if (!r.ok()) return r.error();
  return p;
}

size_t RtpMarshalSize(const types::RtpPacket& p) {
  size_t size = kRtpHeaderSize + 4 * p.Header.CSRC.size() + p.Payload.size();
  if (p.Header.Extension) {
    auto body = extensionBodySize(p.Header);
    // Extensions that do not fit their profile count as an empty block here; MarshalRtpTo rejects
    // them before it relies on this size.
    size += 4 + padTo4(body.ok() ? *body : 0);
  }
  if (p.Header.Padding) size += p.PaddingSize;
  return size;
}

base::Result<size_t> MarshalRtpTo(const types::RtpPacket& p, uint8_t* buf, size_t cap) {
  const auto& h = p.Header;
  if (h.CSRC.size() > 15) return ErrRtpTooManyCsrc();
  // The count byte includes itself, so 0 cannot be written, and PaddingSize - 1 would wrap in the
  // memset below.
  if (h.Padding && p.PaddingSize == 0) return ErrRtpBadPadding();
  size_t extBody = 0;
  if (h.Extension) {
    auto body = extensionBodySize(h);
    if (!body.ok()) return body.error();
    extBody = *body;
    if (padTo4(extBody) / 4 > 0xFFFF) return ErrRtpExtensionInvalid();
  }
  const size_t size = RtpMarshalSize(p);
  // All checks are done before the first write, so a failed call leaves buf untouched.
  if (size > cap) return ErrBufferTooSmall();

  // The CSRC count has four bits, hence the limit of 15 above. Version 2 with an extension and no
  // CSRC gives 0x90.
  buf[0] = static_cast<uint8_t>(((h.Version & 0x03) << 6) | (h.Padding ? 0x20 : 0) | (h.Extension ? 0x10 : 0) |
                                h.CSRC.size());
  buf[1] = static_cast<uint8_t>((h.Marker ? 0x80 : 0) | (h.PayloadType & 0x7F));
  put16(buf + 2, h.SequenceNumber);
  put32(buf + 4, h.Timestamp);
  put32(buf + 8, h.SSRC);
  size_t off = kRtpHeaderSize;
  for (uint32_t c : h.CSRC) {
    put32(buf + off, c);
    off += 4;
  }
  if (h.Extension) {
    const size_t padded = padTo4(extBody);
    put16(buf + off, h.ExtensionProfile);
    // The length is written in words after padding: a 5-byte body takes 8 bytes and is written as
    // 2.
    put16(buf + off + 2, static_cast<uint16_t>(padded / 4));
    off += 4;
    const size_t start = off;
    if (h.ExtensionProfile == kOneByteExtensionProfile) {
      for (const auto& e : h.Extensions) {
        buf[off++] = static_cast<uint8_t>((e.Id << 4) | (e.Payload.size() - 1));
        std::memcpy(buf + off, e.Payload.data(), e.Payload.size());
        off += e.Payload.size();
      }
    } else if (isTwoByteProfile(h.ExtensionProfile)) {
      for (const auto& e : h.Extensions) {
        buf[off++] = e.Id;
        buf[off++] = static_cast<uint8_t>(e.Payload.size());
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!e.Payload.empty()) std::memcpy(buf + off, e.Payload.data(), e.Payload.size());
        off += e.Payload.size();
      }
    } else if (!h.Extensions.empty() && !h.Extensions[0].Payload.empty()) {
      std::memcpy(buf + off, h.Extensions[0].Payload.data(), h.Extensions[0].Payload.size());
      off += h.Extensions[0].Payload.size();
    }
    // walkExtensions skips these zeros in the one-byte and two-byte forms. Under another profile
    // they read back as part of the element, so a 5-byte payload returns as 8.
    std::memset(buf + off, 0, start + padded - off);
    off = start + padded;
  }
  if (!p.Payload.empty()) std::memcpy(buf + off, p.Payload.data(), p.Payload.size());
  off += p.Payload.size();
  if (h.Padding) {
    // Zeros, then the count in the last byte: a PaddingSize of 4 writes 0, 0, 0, 4.
    std::memset(buf + off, 0, p.PaddingSize - 1);
    off += p.PaddingSize;
    buf[off - 1] = p.PaddingSize;
  }
  return off;
}

base::Result<std::vector<uint8_t>> MarshalRtp(const types::RtpPacket& p) {
  std::vector<uint8_t> out(RtpMarshalSize(p));
  auto n = MarshalRtpTo(p, out.data(), out.size());
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

// Keeps the payload type, which shares its byte with the marker, and leaves the timestamp as it
// was.
void RestampRtp(uint8_t* buf, uint32_t ssrc, uint16_t sequenceNumber, bool marker) {
  buf[1] = static_cast<uint8_t>((buf[1] & 0x7F) | (marker ? 0x80 : 0));
  put16(buf + 2, sequenceNumber);
  put32(buf + 8, ssrc);
}

void RestampRtp(uint8_t* buf, uint32_t ssrc, uint16_t sequenceNumber, uint32_t timestamp, bool marker) {
  RestampRtp(buf, ssrc, sequenceNumber, marker);
  put32(buf + 4, timestamp);
}

void SetRtpPayloadType(uint8_t* buf, uint8_t payloadType) {
  buf[1] = static_cast<uint8_t>((buf[1] & 0x80) | (payloadType & 0x7F));
}

bool IsStun(const uint8_t* data, size_t len) {
  // A STUN header is 20 octets: type, length, magic cookie, transaction id.
  constexpr size_t kStunHeaderSize = 20;
  // The length test guards the byte reads. The top two bits are zero in STUN, while RTP and RTCP
  // version 2 has 10 there, so the two can share a socket.
  return len >= kStunHeaderSize && (data[0] & 0xC0) == 0 && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xA4 &&
         data[7] == 0x42;
}

// ---------------------------------------------------------------- RTCP

base::Result<void> SplitRtcp(const uint8_t* data, size_t len, std::vector<types::RtcpPacket>& out) {
  // After an error out still holds the packets that came before the bad one.
  out.clear();
  // The loop would not run for an empty datagram and would report success.
  if (len == 0) return ErrRtcpTooShort();
  size_t off = 0;
  while (off < len) {
    if (len - off < kRtcpHeaderSize) return ErrRtcpTooShort();
    if ((data[off] >> 6) != 2) return ErrRtcpBadVersion();
    // The field is the length in words minus one, so even 0 gives 4 bytes and the loop always
    // moves forward.
    const size_t plen = (static_cast<size_t>(be16(data + off + 2)) + 1) * 4;
    if (plen > len - off) return ErrRtcpBadLength();
    out.push_back(types::RtcpPacket{std::vector<uint8_t>(data + off, data + off + plen)});
    off += plen;
  }
  return base::Ok();
}

base::Result<std::vector<types::RtcpPacket>> UnmarshalRtcp(const uint8_t* data, size_t len) {
  std::vector<types::RtcpPacket> out;
  auto r = SplitRtcp(data, len, out);
  if (!r.ok()) return r.error();
  return out;
}

base::Result<size_t> MarshalRtcpTo(const std::vector<types::RtcpPacket>& packets, uint8_t* buf, size_t cap) {
  size_t size = 0;
  for (const auto& p : packets) {
    // The first pass checks and sums every packet, so nothing is written if one is malformed or
    // the total exceeds cap.
    auto ok = checkRtcpPacket(p);
    if (!ok.ok()) return ok.error();
    size += p.Raw.size();
  }
  if (size > cap) return ErrBufferTooSmall();
  size_t off = 0;
  for (const auto& p : packets) {
    std::memcpy(buf + off, p.Raw.data(), p.Raw.size());
    off += p.Raw.size();
  }
  return off;
}

base::Result<std::vector<uint8_t>> MarshalRtcp(const std::vector<types::RtcpPacket>& packets) {
  size_t size = 0;
  for (const auto& p : packets) size += p.Raw.size();
  std::vector<uint8_t> out(size);
  auto n = MarshalRtcpTo(packets, out.data(), out.size());
  if (!n.ok()) return n.error();
  return out;
}

}  // namespace calvox::media
