#pragma once
// Header value parsers: the table from lower-case header name (full or
// compact) to the parser of its value, the header-line splitter and the
// value parsers themselves.
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/braxo/sip/headers.hpp"

namespace braxo::sip {

class Message;
class headers;

// "comma detected": a value parser filled its header from the text before a
// comma at position `pos` of its input, and more values follow.
const base::Error& errComaDetected();
struct ComaPosition {
  size_t pos = 0;
};
// A "comma detected" error carrying the position (found again with base::As<ComaPosition>).
base::Error comaDetectedAt(size_t pos);

// A header parser: builds a header of its type from the value text. On a
// comma signal, `comma` is set to the comma's position in text and the header
// built from the text before it is returned with no error.
struct HeaderParseResult {
  HeaderPtr header;
  base::Error err;
  size_t comma = std::string_view::npos;
};
using HeaderParser = HeaderParseResult (*)(std::string_view headerName, std::string_view headerText);

// The header-name table (20 names, fixed).
class mapHeadersParser {
 public:
  // Splits a header line, parses it and appends the headers to msg.
  base::Result<void> parseMsgHeader(headers& msg, std::string_view headerText) const;
};
const mapHeadersParser& headersParsers();

HeaderParseResult headerParserContentType(std::string_view name, std::string_view text);
HeaderParseResult headerParserFrom(std::string_view name, std::string_view text);
HeaderParseResult headerParserTo(std::string_view name, std::string_view text);
HeaderParseResult headerParserContact(std::string_view name, std::string_view text);
HeaderParseResult headerParserCallId(std::string_view name, std::string_view text);
HeaderParseResult headerParserCSeq(std::string_view name, std::string_view text);
HeaderParseResult headerParserVia(std::string_view name, std::string_view text);
HeaderParseResult headerParserMaxForwards(std::string_view name, std::string_view text);
HeaderParseResult headerParserContentLength(std::string_view name, std::string_view text);
HeaderParseResult headerParserRoute(std::string_view name, std::string_view text);
HeaderParseResult headerParserRecordRoute(std::string_view name, std::string_view text);
HeaderParseResult headerParserReferTo(std::string_view name, std::string_view text);
HeaderParseResult headerParserReferredBy(std::string_view name, std::string_view text);

// Value parsers. A comma that ends the first of several values is returned
// as errComaDetected (with its position); *comma, when given, receives the
// position instead and no error is returned for it.
base::Result<void> parseToHeader(std::string_view headerText, ToHeader& h);
base::Result<void> parseFromHeader(std::string_view headerText, FromHeader& h);
base::Result<void> parseReferredByHeader(std::string_view headerText, ReferredByHeader& h);
base::Result<void> parseContactHeader(std::string_view headerText, ContactHeader& h, size_t* comma = nullptr);
base::Result<void> parseRouteHeader(std::string_view headerText, RouteHeader& h, size_t* comma = nullptr);
base::Result<void> parseRecordRouteHeader(std::string_view headerText, RecordRouteHeader& h, size_t* comma = nullptr);
base::Result<void> parseReferToHeader(std::string_view headerText, ReferToHeader& h, size_t* comma = nullptr);
base::Result<void> parseViaHeader(std::string_view headerText, ViaHeader& h, size_t* comma = nullptr);
base::Result<void> parseCallIdHeader(std::string_view headerText, CallIDHeader& h);
base::Result<void> parseCSeqHeader(std::string_view headerText, CSeqHeader& h);
base::Result<void> parseMaxForwardsHeader(std::string_view headerText, MaxForwardsHeader& h);
base::Result<void> parseContentLengthHeader(std::string_view headerText, ContentLengthHeader& h);
base::Result<void> parseContentTypeHeader(std::string_view headerText, ContentTypeHeader& h);

// The Route-family value: one bracketed address into uri.
base::Result<void> parseRouteAddress(std::string_view headerText, Uri& uri, size_t* comma);

// The name-addr parser: fills uri (and headerParams when given) and returns
// the display name.
base::Result<std::string> ParseAddressValue(std::string_view addressText, Uri& uri, HeaderParams* headerParams);

}  // namespace braxo::sip
