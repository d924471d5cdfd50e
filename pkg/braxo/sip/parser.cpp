#include "pkg/braxo/sip/parser.hpp"

#include <fmt/format.h>

#include <cstring>

#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/message_arena.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

const base::Error& ErrParseLineNoCRLF() {
  return base::Sentinel([] { return "line has no CRLF"; });
}
const base::Error& ErrParseEOF() {
  return base::Sentinel([] { return "EOF on reading line"; });
}
const base::Error& ErrParseSipPartial() {
  return base::Sentinel([] { return "SIP partial data"; });
}
const base::Error& ErrParseReadBodyIncomplete() {
  return base::Sentinel([] { return "reading body incomplete"; });
}
const base::Error& ErrParseBodyTruncated() {
  return base::Sentinel([] { return "body shorter than Content-Length"; });
}
const base::Error& ErrParseMessageTooLarge() {
  return base::Sentinel([] { return "Message exceeds ParseMaxMessageLength"; });
}

namespace {

bool hasSipPrefix(std::string_view s) { return s.size() >= 3 && (s.substr(0, 3) == "SIP" || s.substr(0, 3) == "sip"); }

// The first three spaces of a start line (npos for those missing), found in
// one pass for both the tests and the parse.
struct lineSpaces {
  size_t sp1 = std::string_view::npos;
  size_t sp2 = std::string_view::npos;
  size_t sp3 = std::string_view::npos;
};

lineSpaces findSpaces(std::string_view line) {
  lineSpaces s;
  size_t* next[] = {&s.sp1, &s.sp2, &s.sp3};
  const size_t n = line.size();
  size_t i = 0;
  for (int k = 0; k < 3; k++) {
    i = FindAny3(line.data(), i, n, ' ', ' ', ' ');
    if (i == n) break;
    *next[k] = i++;
  }
  return s;
}

// A first space above position 0 and a second one with a byte between.
bool twoWords(const lineSpaces& s) {
  return s.sp1 != std::string_view::npos && s.sp1 > 0 && s.sp2 != std::string_view::npos && s.sp2 > s.sp1 + 1;
}

bool isRequest(std::string_view line, const lineSpaces& s) {
  if (!twoWords(s)) return false;
  std::string_view tail = line.substr(s.sp2 + 1);
  return tail.size() >= 3 && s.sp3 == std::string_view::npos && hasSipPrefix(tail);
}

bool isResponse(std::string_view line, const lineSpaces& s) { return twoWords(s) && hasSipPrefix(line); }

base::Result<MessagePtr> parseRequestLine(std::string_view line, const lineSpaces& s) {
  if (s.sp2 == std::string_view::npos || s.sp3 != std::string_view::npos) {
    return base::New(fmt::format("request line should have 2 spaces: '{}'", line));
  }
  // The URI is parsed in place, into the new request.
  std::string_view method = line.substr(0, s.sp1);
  bool upper = true;
  for (char c : method) upper &= !(c >= 'a' && c <= 'z');
  auto req = upper ? NewInArena<Request>(method) : NewInArena<Request>(std::string_view(ASCIIToUpper(method)));
  if (auto st = ParseUri(line.substr(s.sp1 + 1, s.sp2 - s.sp1 - 1), req->Recipient); !st.ok()) return st.error();
  if (req->Recipient.Wildcard) {
    return base::New(fmt::format("wildcard URI '*' not permitted in request line: '{}'", line));
  }
  std::string_view version = line.substr(s.sp2 + 1);
  if (version != std::string_view("SIP/2.0")) req->SipVersion.assign(version);
  return MessagePtr(std::move(req));
}

base::Result<MessagePtr> parseStatusLine(std::string_view line, const lineSpaces& s) {
  if (s.sp2 == std::string_view::npos) return base::New(fmt::format("status line has too few spaces: '{}'", line));
  auto code = parseUint(line.substr(s.sp1 + 1, s.sp2 - s.sp1 - 1), 16);
  if (!code.ok()) return code.error();
  auto res = NewInArena<Response>(Response::FromText{}, line.substr(0, s.sp1), static_cast<int>(*code),
                                  line.substr(s.sp2 + 1));
  return MessagePtr(std::move(res));
}

enum class lineEnd { CRLF, EndOfData, NoLF };

// One line of a datagram: the bytes up to the next CR, which must be followed by LF.
inline lineEnd nextLine(std::string_view data, size_t& pos, std::string_view& line) {
  if (pos >= data.size()) return lineEnd::EndOfData;
  const char* from = data.data() + pos;
  const auto* cr = static_cast<const char*>(std::memchr(from, '\r', data.size() - pos));
  if (cr == nullptr || cr + 1 >= data.data() + data.size()) {
    pos = data.size();
    return lineEnd::EndOfData;
  }
  size_t at = static_cast<size_t>(cr - data.data());
  if (cr[1] != '\n') {
    pos = at + 2;
    return lineEnd::NoLF;
  }
  line = std::string_view(from, at - pos);
  pos = at + 2;
  return lineEnd::CRLF;
}

// Whether a line that begins with c continues the header line before it.
inline bool continues(char c) { return c == ' ' || c == '\t'; }

// line, a header line that the line at pos continues, with every line that
// continues it; pos moves past the last one. Kept out of line: folding is rare.
[[gnu::noinline]] lineEnd extendFolded(std::string_view data, size_t& pos, std::string_view& line) {
  const char* start = line.data();
  std::string_view next;
  do {
    if (lineEnd e = nextLine(data, pos, next); e != lineEnd::CRLF) return e;
  } while (pos < data.size() && continues(data[pos]));
  line = std::string_view(start, static_cast<size_t>(next.data() + next.size() - start));
  return lineEnd::CRLF;
}

}  // namespace

void unfoldLine(std::string_view folded, std::string& out) {
  out.clear();
  out.reserve(folded.size());
  for (;;) {
    size_t crlf = folded.find("\r\n");
    if (crlf == std::string_view::npos) {
      out.append(folded);
      return;
    }
    out.append(folded.substr(0, crlf)).push_back(' ');
    size_t next = crlf + 2;
    while (next < folded.size() && (folded[next] == ' ' || folded[next] == '\t')) next++;
    folded.remove_prefix(next);
  }
}

base::Result<MessagePtr> parseLine(std::string_view startLine) {
  lineSpaces spaces = findSpaces(startLine);
  bool req = isRequest(startLine, spaces);
  if (!req && !isResponse(startLine, spaces)) {
    return base::New(fmt::format("transmission beginning '{}' is not a SIP message", startLine));
  }
  return req ? parseRequestLine(startLine, spaces) : parseStatusLine(startLine, spaces);
}

Parser::Parser() : headersParsers_(&headersParsers()) {}

std::shared_ptr<Parser> NewParser(const std::vector<ParserOption>& options) {
  auto p = std::make_shared<Parser>();
  for (const auto& o : options) {
    if (o) o(*p);
  }
  return p;
}

std::unique_ptr<ParserStream> Parser::NewSIPStream() const { return std::make_unique<ParserStream>(headersParsers_); }

namespace {

// The arena of one datagram's message, current while it is parsed.
struct datagramArena {
  MessageArena* arena = MessageArena::Open();
  ArenaScope scope{arena};
  ~datagramArena() { arena->Close(); }
};

}  // namespace

base::Result<MessagePtr> Parser::ParseSIP(std::string_view data) const {
  datagramArena arena;
  size_t pos = 0;
  std::string_view line;
  if (lineEnd e = nextLine(data, pos, line); e != lineEnd::CRLF) {
    return e == lineEnd::NoLF ? ErrParseLineNoCRLF() : base::ErrEOF();
  }
  auto msg = parseLine(line);
  if (!msg.ok()) return msg.error();
  std::string unfolded;  // a folded header line joined (allocates only then)
  for (;;) {
    if (lineEnd e = nextLine(data, pos, line); e != lineEnd::CRLF) {
      return e == lineEnd::NoLF ? ErrParseLineNoCRLF() : ErrParseEOF();
    }
    if (line.empty()) break;
    // A line that begins with SP or HT continues this one (the empty line
    // continues nothing).
    if (pos < data.size() && static_cast<unsigned char>(data[pos]) <= ' ' && continues(data[pos])) {
      if (lineEnd e = extendFolded(data, pos, line); e != lineEnd::CRLF) {
        return e == lineEnd::NoLF ? ErrParseLineNoCRLF() : ErrParseEOF();
      }
      unfoldLine(line, unfolded);
      line = unfolded;
    }
    if (auto st = headersParsers_->parseMsgHeader(**msg, line); !st.ok()) {
      std::string text = "parsing header failed line=";
      base::AppendQuoted(text, line);
      text.append(": ").append(st.error().Message());
      return base::WithCause(std::move(text), st.error());
    }
  }
  // A datagram carries one message: a Content-Length below the bytes left
  // cuts the body there (the rest is dropped); one above them means the
  // datagram lost part of its message, which is refused.
  std::string_view body = data.substr(pos);
  if (const ContentLengthHeader* cl = (*msg)->contentLengthRef()) {
    if (cl->Val() > body.size()) {
      return base::WithCause(
          fmt::format("Content-Length {} exceeds the {} body bytes of the datagram", cl->Val(), body.size()),
          ErrParseBodyTruncated());
    }
    body = body.substr(0, cl->Val());
  }
  if (!body.empty()) (*msg)->SetBody(std::string(body));
  return msg;
}

}  // namespace braxo::sip
