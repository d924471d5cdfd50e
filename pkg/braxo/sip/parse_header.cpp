#include "pkg/braxo/sip/parse_header.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

#include <fmt/format.h>

#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/message_arena.hpp"

namespace braxo::sip {

namespace {

constexpr uint64_t maxCseq = 2147483647;  // 2**31 - 1

const base::Error& errEmptyCallID() {
  static const base::Error& e = *new base::Error(base::New("empty Call-ID body"));
  return e;
}
const base::Error& errEmptyContentType() {
  static const base::Error& e = *new base::Error(base::New("empty Content-Type body"));
  return e;
}

template <class T, class F>
HeaderParseResult runSingle(std::string_view text, F f) {
  auto h = NewInArena<T>();
  base::Error err = f(text, *h);
  return {std::move(h), std::move(err), std::string_view::npos};
}

template <class T, class F>
HeaderParseResult runMulti(std::string_view text, F f) {
  auto h = NewInArena<T>();
  size_t comma = std::string_view::npos;
  base::Error err = f(text, *h, &comma);
  return {std::move(h), std::move(err), comma};
}

}  // namespace

const base::Error& errComaDetected() {
  static const base::Error& e = *new base::Error(base::New("comma detected"));
  return e;
}

base::Error comaDetectedAt(size_t pos) {
  return base::WithPayload<ComaPosition>("comma detected", ComaPosition{pos}, errComaDetected());
}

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
  return runMulti<RecordRouteHeader>(text,
                                     [](auto t, auto& h, size_t* c) { return parseRecordRouteHeader(t, h, c); });
}
HeaderParseResult headerParserReferTo(std::string_view, std::string_view text) {
  return runMulti<ReferToHeader>(text, [](auto t, auto& h, size_t* c) { return parseReferToHeader(t, h, c); });
}
HeaderParseResult headerParserReferredBy(std::string_view, std::string_view text) {
  return runSingle<ReferredByHeader>(text, [](auto t, auto& h) { return parseReferredByHeader(t, h); });
}

namespace {

inline char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A lower-case header name with its parser.
struct foldName {
  std::string_view key;
  HeaderParser parser;
  // n, of the key's size, equals the key without regard to ASCII case.
  bool matches(std::string_view n) const {
    for (size_t i = 0; i < key.size(); i++) {
      if (lowerByte(n[i]) != key[i]) return false;
    }
    return true;
  }
};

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

struct namedParser {
  std::string_view key;  // the lower-case name
  HeaderParser parser;
};

// The header-name table, looked up by length and first letter and compared
// without regard to ASCII case, so a received name needs no lower-cased copy.
namedParser lookupFold(std::string_view n) {
  const foldName* f = nullptr;
  switch (n.size()) {
    case 1:
      switch (lowerByte(n[0])) {
        case 'c': return {"c", headerParserContentType};
        case 'f': return {"f", headerParserFrom};
        case 't': return {"t", headerParserTo};
        case 'm': return {"m", headerParserContact};
        case 'i': return {"i", headerParserCallId};
        case 'v': return {"v", headerParserVia};
        case 'l': return {"l", headerParserContentLength};
        default: return {{}, nullptr};
      }
    case 2: f = &kTo; break;
    case 3: f = &kVia; break;
    case 4: f = lowerByte(n[0]) == 'f' ? &kFrom : &kCSeq; break;
    case 5: f = &kRoute; break;
    case 7: f = lowerByte(n[1]) == 'o' ? &kContact : &kCallID; break;
    case 8: f = &kReferTo; break;
    case 11: f = &kReferredBy; break;
    case 12:
      switch (lowerByte(n[0])) {
        case 'c': f = &kContentType; break;
        case 'm': f = &kMaxForwards; break;
        default: f = &kRecordRoute; break;
      }
      break;
    case 14: f = &kContentLength; break;
    default: return {{}, nullptr};
  }
  if (!f->matches(n)) return {{}, nullptr};
  return {f->key, f->parser};
}

}  // namespace

HeaderParser mapHeadersParser::Lookup(std::string_view nameLower) const {
  // Only lower-case names are in the table.
  for (char c : nameLower) {
    if (c >= 'A' && c <= 'Z') return nullptr;
  }
  return lookupFold(nameLower).parser;
}

const mapHeadersParser& headersParsers() {
  static const mapHeadersParser table;
  return table;
}

base::Status mapHeadersParser::parseMsgHeader(headers& msg, std::string_view headerText) const {
  // Names are short: a plain loop beats a library search here.
  size_t colon = 0;
  while (colon < headerText.size() && headerText[colon] != ':') colon++;
  if (colon == headerText.size()) {
    return base::New(fmt::format("field name with no value in header: {}", headerText));
  }
  std::string_view name = trimSpace(headerText.substr(0, colon));
  std::string_view value = trimSpace(headerText.substr(colon + 1));
  auto [key, parser] = lookupFold(name);
  if (parser == nullptr) {
    msg.AppendHeader(NewHeader(name, value));
    return {};
  }
  for (;;) {
    HeaderParseResult r = parser(key, value);
    if (r.err) return r.err;
    msg.AppendHeader(std::move(r.header));
    if (r.comma == std::string_view::npos) return {};
    value = value.substr(r.comma + 1);
  }
}

// Small values.

base::Error parseCallIdHeader(std::string_view headerText, CallIDHeader& h) {
  std::string_view v = trimSpace(headerText);
  if (v.empty()) return errEmptyCallID();
  h.Set(std::string(v));
  return {};
}

base::Error parseCSeqHeader(std::string_view headerText, CSeqHeader& h) {
  size_t sp = headerText.find_first_of(" \t");
  if (sp == std::string_view::npos || sp == 0 || sp == headerText.size() - 1) {
    return base::New(fmt::format("CSeq field should have precisely one whitespace section: '{}'", headerText));
  }
  auto n = base::ParseUint(headerText.substr(0, sp), 32);
  if (!n) return n.error();
  if (*n > maxCseq) {
    return base::New(fmt::format("invalid CSeq {}: exceeds maximum permitted value 2**31 - 1", *n));
  }
  h.SeqNo = static_cast<uint32_t>(*n);
  h.MethodName.assign(headerText.substr(sp + 1));
  return {};
}

base::Error parseMaxForwardsHeader(std::string_view headerText, MaxForwardsHeader& h) {
  auto n = base::ParseUint(headerText, 32);
  if (!n) return n.error();
  h.Set(static_cast<uint32_t>(*n));
  return {};
}

base::Error parseContentLengthHeader(std::string_view headerText, ContentLengthHeader& h) {
  auto n = base::ParseUint(trimSpace(headerText), 32);
  if (!n) return n.error();
  h.Set(static_cast<uint32_t>(*n));
  return {};
}

base::Error parseContentTypeHeader(std::string_view headerText, ContentTypeHeader& h) {
  std::string_view v = trimSpace(headerText);
  if (v.empty()) return errEmptyContentType();
  h.Set(std::string(v));
  return {};
}

}  // namespace braxo::sip
