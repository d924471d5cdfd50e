#include "pkg/braxo/sip/parse_header.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

#include <fmt/format.h>

#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/header_container.hpp"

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
  auto h = std::make_shared<T>();
  base::Error err = f(text, *h);
  return {std::move(h), std::move(err), std::string_view::npos};
}

template <class T, class F>
HeaderParseResult runMulti(std::string_view text, F f) {
  auto h = std::make_shared<T>();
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

HeaderParser mapHeadersParser::Lookup(std::string_view n) const {
  switch (n.size()) {
    case 1:
      switch (n[0]) {
        case 'c': return headerParserContentType;
        case 'f': return headerParserFrom;
        case 't': return headerParserTo;
        case 'm': return headerParserContact;
        case 'i': return headerParserCallId;
        case 'v': return headerParserVia;
        case 'l': return headerParserContentLength;
        default: return nullptr;
      }
    case 2:
      return n == "to" ? headerParserTo : nullptr;
    case 3:
      return n == "via" ? headerParserVia : nullptr;
    case 4:
      if (n == "from") return headerParserFrom;
      if (n == "cseq") return headerParserCSeq;
      return nullptr;
    case 5:
      return n == "route" ? headerParserRoute : nullptr;
    case 7:
      if (n == "contact") return headerParserContact;
      if (n == "call-id") return headerParserCallId;
      return nullptr;
    case 8:
      return n == "refer-to" ? headerParserReferTo : nullptr;
    case 11:
      return n == "referred-by" ? headerParserReferredBy : nullptr;
    case 12:
      if (n == "content-type") return headerParserContentType;
      if (n == "max-forwards") return headerParserMaxForwards;
      if (n == "record-route") return headerParserRecordRoute;
      return nullptr;
    case 14:
      return n == "content-length" ? headerParserContentLength : nullptr;
    default:
      return nullptr;
  }
}

const mapHeadersParser& headersParsers() {
  static const mapHeadersParser table;
  return table;
}

base::Status mapHeadersParser::parseMsgHeader(headers& msg, std::string_view headerText) const {
  size_t colon = headerText.find(':');
  if (colon == std::string_view::npos) {
    return base::New(fmt::format("field name with no value in header: {}", headerText));
  }
  std::string_view name = trimSpace(headerText.substr(0, colon));
  std::string_view value = trimSpace(headerText.substr(colon + 1));
  std::string scratch;
  std::string_view key = HeaderToLower(name, scratch);
  HeaderParser parser = Lookup(key);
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
