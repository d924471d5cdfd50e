/*
 * Turns one header line into typed headers and appends them to a message. The name is matched
 * against a fixed table without regard to case, first right at the start of the line and, if that
 * fails, after a search for the colon. The parser found there fills a new header from the value
 * and may report a comma, in which case the rest of the value goes through the same parser again.
 * Names that are not in the table become generic headers with their text as it stands. The parsers
 * for the short values are here as well, while those for addresses and Via are only called.
 */
#include "pkg/braxo/sip/parse_header.hpp"

#include <fmt/format.h>

#include <cstring>

#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/message_arena.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

namespace {

constexpr uint64_t maxCseq = 2147483647;  // 2**31 - 1

const base::Error& errEmptyCallID() {
  return base::Sentinel([] { return "empty Call-ID body"; });
}
const base::Error& errEmptyContentType() {
  return base::Sentinel([] { return "empty Content-Type body"; });
}

// For headers that take the whole value. The comma is npos in every result, so parseMsgHeader
// stops after one round.
template <class T, class F>
HeaderParseResult runSingle(std::string_view text, F f) {
  auto h = NewInArena<T>();
  base::Error err = f(text, *h).error();
  // The header is handed over even when parsing failed, so the caller must look at err before
  // using it.
  return {std::move(h), std::move(err), std::string_view::npos};
}

// For headers that may list several values. Passing a place for the comma makes the parser report
// it as a position instead of an error.
template <class T, class F>
HeaderParseResult runMulti(std::string_view text, F f) {
  auto h = NewInArena<T>();
  // The parser writes this only when it finds a comma, so it has to start as npos.
  size_t comma = std::string_view::npos;
  base::Error err = f(text, *h, &comma).error();
  return {std::move(h), std::move(err), comma};
}

}  // namespace

const base::Error& errComaDetected() {
  return base::Sentinel([] { return "comma detected"; });
}

// Adds the position to the shared sentinel, so that a caller can learn where the next value
// starts.
base::Error comaDetectedAt(size_t pos) {
  return base::WithPayload<ComaPosition>("comma detected", ComaPosition{pos}, errComaDetected());
}

// The unnamed first parameter takes the header name, which these functions do not need; it gives
// them the common signature that the table stores.
HeaderParseResult headerParserContentType(std::string_view, std::string_view text) {
  return runSingle<ContentTypeHeader>(text, [](auto t, auto& h) { return parseContentTypeHeader(t, h); });
}
HeaderParseResult headerParserFrom(std::string_view, std::string_view text) {
  return runSingle<FromHeader>(text, [](auto t, auto& h) { return parseFromHeader(t, h); });
}
HeaderParseResult headerParserTo(std::string_view, std::string_view text) {
  return runSingle<ToHeader>(text, [](auto t, auto& h) { return parseToHeader(t, h); });
}
HeaderParseResult headerParserContact(std::string_view, std::string_view text) {
  return runMulti<ContactHeader>(text, [](auto t, auto& h, size_t* c) { return parseContactHeader(t, h, c); });
}
HeaderParseResult headerParserCallId(std::string_view, std::string_view text) {
  return runSingle<CallIDHeader>(text, [](auto t, auto& h) { return parseCallIdHeader(t, h); });
}
HeaderParseResult headerParserCSeq(std::string_view, std::string_view text) {
  return runSingle<CSeqHeader>(text, [](auto t, auto& h) { return parseCSeqHeader(t, h); });
}
HeaderParseResult headerParserVia(std::string_view, std::string_view text) {
  return runMulti<ViaHeader>(text, [](auto t, auto& h, size_t* c) { return parseViaHeader(t, h, c); });
}
HeaderParseResult headerParserMaxForwards(std::string_view, std::string_view text) {
  return runSingle<MaxForwardsHeader>(text, [](auto t, auto& h) { return parseMaxForwardsHeader(t, h); });
}
HeaderParseResult headerParserContentLength(std::string_view, std::string_view text) {
  return runSingle<ContentLengthHeader>(text, [](auto t, auto& h) { return parseContentLengthHeader(t, h); });
}
HeaderParseResult headerParserRoute(std::string_view, std::string_view text) {
  return runMulti<RouteHeader>(text, [](auto t, auto& h, size_t* c) { return parseRouteHeader(t, h, c); });
}
HeaderParseResult headerParserRecordRoute(std::string_view, std::string_view text) {
  return runMulti<RecordRouteHeader>(text, [](auto t, auto& h, size_t* c) { return parseRecordRouteHeader(t, h, c); });
}
HeaderParseResult headerParserReferTo(std::string_view, std::string_view text) {
  return runMulti<ReferToHeader>(text, [](auto t, auto& h, size_t* c) { return parseReferToHeader(t, h, c); });
}
HeaderParseResult headerParserReferredBy(std::string_view, std::string_view text) {
  return runSingle<ReferredByHeader>(text, [](auto t, auto& h) { return parseReferredByHeader(t, h); });
}

namespace {

// A lower-case header name of up to 16 bytes with its parser. The name is
// also held as two words with the case bit of each letter in a mask: a name
// matches when it differs from the words only in those bits.
struct foldName {
  // Must be lower case, since letters get their case bit only in the range a to z.
  std::string_view key;
  HeaderParser parser;
  // The key's first and last eight (or four) bytes, overlapping for shorter
  // keys, with the bits that ASCII case changes.
  uint64_t head = 0, tail = 0;
  uint64_t headCase = 0, tailCase = 0;
  // Keys of eight bytes or more use words of eight, shorter ones words of four. For "contact" the
  // words are "cont" and "tact", sharing a byte; for "record-route" they are "record-r" and
  // "rd-route". Together they cover the whole key.
  constexpr foldName(std::string_view k, HeaderParser p) : key(k), parser(p) {
    size_t w = k.size() >= 8 ? 8 : 4;
    for (size_t i = 0; i < w && i < k.size(); i++) {
      // Byte i goes to bits 8 * i and up, which is how memcpy reads a word on a little-endian
      // machine. The two must agree, or matches compares the wrong bytes.
      head |= uint64_t(static_cast<unsigned char>(k[i])) << (8 * i);
      // Only letters get the case bit. If the hyphen (0x2D) had it too, a carriage return (0x0D)
      // would pass for a hyphen.
      if (k[i] >= 'a' && k[i] <= 'z') headCase |= uint64_t(0x20) << (8 * i);
      // A key shorter than four bytes has no last word, so it is read from the start; matches
      // compares such keys byte by byte and does not use the words.
      size_t j = k.size() >= w ? k.size() - w + i : i;
      if (j < k.size()) {
        tail |= uint64_t(static_cast<unsigned char>(k[j])) << (8 * i);
        if (k[j] >= 'a' && k[j] <= 'z') tailCase |= uint64_t(0x20) << (8 * i);
      }
    }
  }
  // n has L bytes, the key's size. Whole words are loaded straight from n:
  // a word put together from smaller stores would wait for them.
  template <size_t L>
  bool matches(std::string_view n) const {
    // L must be the key's size, and n must hold at least that many bytes. Only the first L are
    // read, so nameAt can pass a whole line.
    static_assert(L >= 2 && L <= 16);
    if constexpr (L >= 8) {
      uint64_t a, b;
      std::memcpy(&a, n.data(), 8);
      std::memcpy(&b, n.data() + L - 8, 8);
      // The XOR leaves the bits that differ, and the mask clears the case bits. 'V' (0x56) against
      // 'v' (0x76) differs in 0x20 alone and so matches.
      return ((a ^ head) & ~headCase) == 0 && ((b ^ tail) & ~tailCase) == 0;
    } else if constexpr (L >= 4) {
      uint32_t a, b;
      std::memcpy(&a, n.data(), 4);
      std::memcpy(&b, n.data() + L - 4, 4);
      // Keys of four to seven bytes were stored as words of four, so the cast to 32 bits loses
      // nothing.
      return ((a ^ uint32_t(head)) & ~uint32_t(headCase)) == 0 && ((b ^ uint32_t(tail)) & ~uint32_t(tailCase)) == 0;
    } else {
      for (size_t i = 0; i < L; i++) {
        if (lowerByte(n[i]) != key[i]) return false;
      }
      return true;
    }
  }
};

// These are built at compile time. The number given to matches or nameAt has to equal the length
// of the key it is used with.
constexpr foldName kTo{"to", headerParserTo};
constexpr foldName kVia{"via", headerParserVia};
constexpr foldName kFrom{"from", headerParserFrom};
constexpr foldName kCSeq{"cseq", headerParserCSeq};
constexpr foldName kRoute{"route", headerParserRoute};
constexpr foldName kContact{"contact", headerParserContact};
constexpr foldName kCallID{"call-id", headerParserCallId};
constexpr foldName kReferTo{"refer-to", headerParserReferTo};
constexpr foldName kReferredBy{"referred-by", headerParserReferredBy};
constexpr foldName kContentType{"content-type", headerParserContentType};
constexpr foldName kMaxForwards{"max-forwards", headerParserMaxForwards};
constexpr foldName kRecordRoute{"record-route", headerParserRecordRoute};
constexpr foldName kContentLength{"content-length", headerParserContentLength};

// A null parser means that the name is not in the table. The key points at a string literal, so it
// may be kept freely.
struct namedParser {
  std::string_view key;  // the lower-case name
  HeaderParser parser;
};

// The header-name table, looked up by length and first letter and compared
// without regard to ASCII case, so a received name needs no lower-cased copy.
namedParser lookupFold(std::string_view n) {
  auto found = [](const foldName& f) { return namedParser{f.key, f.parser}; };
  constexpr namedParser none{{}, nullptr};
  switch (n.size()) {
    // The compact one-letter names. The key returned is the letter itself and not the long name,
    // because parseMsgHeader uses its length to find where the value starts.
    case 1:
      switch (lowerByte(n[0])) {
        case 'c':
          return {"c", headerParserContentType};
        case 'f':
          return {"f", headerParserFrom};
        case 't':
          return {"t", headerParserTo};
        case 'm':
          return {"m", headerParserContact};
        case 'i':
          return {"i", headerParserCallId};
        case 'v':
          return {"v", headerParserVia};
        case 'l':
          return {"l", headerParserContentLength};
        default:
          return none;
      }
    case 2:
      return kTo.matches<2>(n) ? found(kTo) : none;
    case 3:
      return kVia.matches<3>(n) ? found(kVia) : none;
    case 4:
      // Names of equal length share a case and are tried in turn; at most one can match.
      if (kFrom.matches<4>(n)) return found(kFrom);
      return kCSeq.matches<4>(n) ? found(kCSeq) : none;
    case 5:
      return kRoute.matches<5>(n) ? found(kRoute) : none;
    case 7:
      if (kContact.matches<7>(n)) return found(kContact);
      return kCallID.matches<7>(n) ? found(kCallID) : none;
    case 8:
      return kReferTo.matches<8>(n) ? found(kReferTo) : none;
    case 11:
      return kReferredBy.matches<11>(n) ? found(kReferredBy) : none;
    case 12:
      if (kContentType.matches<12>(n)) return found(kContentType);
      if (kMaxForwards.matches<12>(n)) return found(kMaxForwards);
      return kRecordRoute.matches<12>(n) ? found(kRecordRoute) : none;
    case 14:
      return kContentLength.matches<14>(n) ? found(kContentLength) : none;
    // No name in the table has this length, an empty name included.
    default:
      return none;
  }
}

// The table's entry for a line that starts with one of its names followed
// directly by the colon (how nearly every line is written), or none. Only
// the names of the line's first letter are tried, each where it would end.
// Whether line starts with the name f, L bytes long, directly followed by the colon.
template <size_t L>
bool nameAt(std::string_view line, const foldName& f) {
  // The size test must come first: it makes line[L] readable and ensures that matches has its L
  // bytes.
  return line.size() > L && line[L] == ':' && f.matches<L>(line);
}

namedParser knownNameAtStart(std::string_view line) {
  auto found = [](const foldName& f) { return namedParser{f.key, f.parser}; };
  // Both line[0] and line[1] are read below.
  if (line.size() < 2) return namedParser{{}, nullptr};
  switch (lowerByte(line[0])) {
    case 'v':
      if (nameAt<3>(line, kVia)) return found(kVia);
      break;
    case 'f':
      if (nameAt<4>(line, kFrom)) return found(kFrom);
      break;
    case 't':
      if (nameAt<2>(line, kTo)) return found(kTo);
      break;
    case 'c':
      // The order of these tests does not affect the result, since the letters and the place of
      // the colon must both fit. A name with a space before its colon fails them all and is left
      // to the slower path in parseMsgHeader.
      if (nameAt<4>(line, kCSeq)) return found(kCSeq);
      if (nameAt<7>(line, kContact)) return found(kContact);
      if (nameAt<7>(line, kCallID)) return found(kCallID);
      if (nameAt<12>(line, kContentType)) return found(kContentType);
      if (nameAt<14>(line, kContentLength)) return found(kContentLength);
      break;
    case 'm':
      if (nameAt<12>(line, kMaxForwards)) return found(kMaxForwards);
      break;
    case 'r':
      if (nameAt<5>(line, kRoute)) return found(kRoute);
      if (nameAt<8>(line, kReferTo)) return found(kReferTo);
      if (nameAt<11>(line, kReferredBy)) return found(kReferredBy);
      if (nameAt<12>(line, kRecordRoute)) return found(kRecordRoute);
      break;
    default:
      break;
  }
  // A compact name.
  return line[1] == ':' ? lookupFold(line.substr(0, 1)) : namedParser{{}, nullptr};
}

// A header value without the white space around it; the usual " value" is
// answered without a scan.
inline std::string_view trimValue(std::string_view v) {
  // Control bytes and bytes from 0x80 up do not count as plain, so a value that begins or ends
  // with one is left to trimSpace.
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  // Two bytes are the least that can be a space and a value. In " 7" the second byte is both the
  // first and the last of the value, and the result is "7".
  if (v.size() >= 2 && v[0] == ' ' && plain(v[1]) && plain(v.back())) return v.substr(1);
  return trimSpace(v);
}

}  // namespace

const mapHeadersParser& headersParsers() {
  // Built on the first call and shared from then on; the language makes that first call safe
  // between threads.
  static const mapHeadersParser table;
  return table;
}

base::Result<void> mapHeadersParser::parseMsgHeader(headers& msg, std::string_view headerText) const {
  std::string_view name, value;
  namedParser found = knownNameAtStart(headerText);
  if (found.parser != nullptr) {
    // The key has the same length as the name in the line, so its size gives the place of the
    // colon without a search.
    name = headerText.substr(0, found.key.size());
    value = trimValue(headerText.substr(found.key.size() + 1));
  } else {
    // Names are short: a plain loop beats a library search here.
    size_t colon = 0;
    while (colon < headerText.size() && headerText[colon] != ':') colon++;
    // Only a missing colon is an error here. A line such as "Subject:" goes on with an empty
    // value.
    if (colon == headerText.size()) {
      return base::New(fmt::format("field name with no value in header: {}", headerText));
    }
    // Trimming the name lets "Via : x" find its parser although the quick match refused it.
    name = trimSpace(headerText.substr(0, colon));
    value = trimValue(headerText.substr(colon + 1));
    found = lookupFold(name);
  }
  auto [key, parser] = found;
  // The name keeps the spelling it had in the line, and the value is not split at commas.
  if (parser == nullptr) {
    msg.AppendHeader(NewHeader(name, value));
    return {};
  }
  // One header per round. For "Route: <sip:a>, <sip:b>" the first round reports the comma at 7 and
  // the second parses the text from 8 on. Each round drops at least the comma, so the loop ends.
  for (;;) {
    HeaderParseResult r = parser(key, value);
    // Headers from earlier rounds are already in the message and stay there when a later value
    // fails. A Route or Contact value that ends in a comma fails this way, since its last value is
    // empty.
    if (!r.err.ok()) return r.err;
    msg.AppendHeader(std::move(r.header));
    if (r.comma == std::string_view::npos) return {};
    value = value.substr(r.comma + 1);
  }
}

// Small values.

base::Result<void> parseCallIdHeader(std::string_view headerText, CallIDHeader& h) {
  // A value of white space alone counts as empty and is refused.
  std::string_view v = trimSpace(headerText);
  if (v.empty()) return errEmptyCallID();
  h.Set(std::string(v));
  return {};
}

base::Result<void> parseCSeqHeader(std::string_view headerText, CSeqHeader& h) {
  size_t sp = headerText.find_first_of(" \t");
  // For "7 INVITE" sp is 1. The three tests refuse a value without white space, one without a
  // number before it and one with nothing after it. Empty text is caught by the first, before
  // size() - 1 could wrap.
  if (sp == std::string_view::npos || sp == 0 || sp == headerText.size() - 1) {
    return base::New(fmt::format("CSeq field should have precisely one whitespace section: '{}'", headerText));
  }
  auto n = parseUint(headerText.substr(0, sp), 32);
  if (!n.ok()) return n.error();
  // A 32-bit number can still be too large: 2147483648 fits in 32 bits but is one above the limit.
  if (*n > maxCseq) {
    return base::New(fmt::format("invalid CSeq {}: exceeds maximum permitted value 2**31 - 1", *n));
  }
  // The header is written only after the checks have passed, so an error leaves it as it was.
  h.SeqNo = static_cast<uint32_t>(*n);
  h.MethodName.assign(headerText.substr(sp + 1));
  return {};
}

base::Result<void> parseMaxForwardsHeader(std::string_view headerText, MaxForwardsHeader& h) {
  // The text is not trimmed here, as parseMsgHeader has already done that; a direct caller has to
  // do it too.
  auto n = parseUint(headerText, 32);
  if (!n.ok()) return n.error();
  h.Set(static_cast<uint32_t>(*n));
  return {};
}

base::Result<void> parseContentLengthHeader(std::string_view headerText, ContentLengthHeader& h) {
  // The 32-bit limit on the number keeps the cast below from cutting anything off.
  auto n = parseUint(trimSpace(headerText), 32);
  if (!n.ok()) return n.error();
  h.Set(static_cast<uint32_t>(*n));
  return {};
}

base::Result<void> parseContentTypeHeader(std::string_view headerText, ContentTypeHeader& h) {
  std::string_view v = trimSpace(headerText);
  if (v.empty()) return errEmptyContentType();
  // The text is stored whole, so parameters such as a charset stay part of the value.
  h.Set(std::string(v));
  return {};
}

}  // namespace braxo::sip
