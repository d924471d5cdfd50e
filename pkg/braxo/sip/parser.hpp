#pragma once
// Message parsers: Parser parses one whole message from one buffer (a UDP
// datagram, a WebSocket frame); ParserStream parses a byte stream (one per
// TCP or TLS connection).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/braxo/sip/message.hpp"
#include "pkg/braxo/sip/parse_header.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace braxo::sip {

// The most bytes a stream may hold unparsed (held bytes plus one new read),
// and the largest Content-Length a stream accepts.
inline constexpr size_t ParseMaxMessageLength = 65535;

const base::Error& ErrParseLineNoCRLF();          // "line has no CRLF"
const base::Error& ErrParseEOF();                 // "EOF on reading line"
const base::Error& ErrParseSipPartial();          // "SIP partial data"
const base::Error& ErrParseReadBodyIncomplete();  // "reading body incomplete"
// "Message exceeds ParseMaxMessageLength"
const base::Error& ErrParseMessageTooLarge();
// "body shorter than Content-Length": a datagram ends before the body its
// Content-Length announces (the message is dropped, RFC 3261 §18.3).
const base::Error& ErrParseBodyTruncated();

class Parser;
class ParserStream;
using ParserOption = std::function<void(Parser&)>;

class Parser {
 public:
  Parser();
  // One whole message. The data is not kept: every field owns its text.
  base::Result<MessagePtr> ParseSIP(std::string_view data) const;
  std::unique_ptr<ParserStream> NewSIPStream() const;

  const mapHeadersParser* headersParsers_;
};

std::shared_ptr<Parser> NewParser(const std::vector<ParserOption>& options = {});

// Reads the start line: a request line or a status line.
base::Result<MessagePtr> parseLine(std::string_view startLine);
// A header line with its continuation lines (RFC 3261 §7.3.1) as one line in
// out: every CRLF with the SP and HT after it becomes one SP.
void unfoldLine(std::string_view folded, std::string& out);

}  // namespace braxo::sip

#include "pkg/braxo/sip/parser_stream.hpp"
