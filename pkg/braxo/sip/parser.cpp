#include "pkg/braxo/sip/parser.hpp"

#include <fmt/format.h>

#include "pkg/base/strconv.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/message_arena.hpp"

namespace braxo::sip {

const base::Error& ErrParseLineNoCRLF() {
  static const base::Error& e = *new base::Error(base::New("line has no CRLF"));
  return e;
}
const base::Error& ErrParseEOF() {
  static const base::Error& e = *new base::Error(base::New("EOF on reading line"));
  return e;
}
const base::Error& ErrParseSipPartial() {
  static const base::Error& e = *new base::Error(base::New("SIP partial data"));
  return e;
}
const base::Error& ErrParseReadBodyIncomplete() {
  static const base::Error& e = *new base::Error(base::New("reading body incomplete"));
  return e;
}
const base::Error& ErrParseMessageTooLarge() {
  static const base::Error& e = *new base::Error(base::New("Message exceeds ParseMaxMessageLength"));
  return e;
}

namespace {

bool hasSipPrefix(std::string_view s) { return s.size() >= 3 && (s.substr(0, 3) == "SIP" || s.substr(0, 3) == "sip"); }

bool isRequest(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  std::string_view tail = line.substr(sp2 + 1);
  if (tail.size() < 3 || tail.find(' ') != std::string_view::npos) return false;
  return hasSipPrefix(tail);
}

bool isResponse(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  return hasSipPrefix(line);
}

base::Result<MessagePtr> parseRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return base::New(fmt::format("request line should have 2 spaces: '{}'", line));
  }
  // The URI is parsed in place, into the new request.
  auto req = NewInArena<Request>(ASCIIToUpper(line.substr(0, sp1)), Uri());
  if (auto st = ParseUri(line.substr(sp1 + 1, sp2 - sp1 - 1), req->Recipient); !st) return st.error();
  if (req->Recipient.Wildcard) {
    return base::New(fmt::format("wildcard URI '*' not permitted in request line: '{}'", line));
  }
  req->SipVersion.assign(line.substr(sp2 + 1));
  return MessagePtr(std::move(req));
}

base::Result<MessagePtr> parseStatusLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return base::New(fmt::format("status line has too few spaces: '{}'", line));
  auto code = base::ParseUint(line.substr(sp1 + 1, sp2 - sp1 - 1), 16);
  if (!code) return code.error();
  auto res = NewInArena<Response>(std::string(line.substr(0, sp1)), static_cast<int>(*code),
                                        std::string(line.substr(sp2 + 1)));
  return MessagePtr(std::move(res));
}

// One line of a datagram: the bytes up to the next CR, which must be followed by LF.
base::Error nextLine(std::string_view data, size_t& pos, std::string_view& line) {
  size_t cr = data.find('\r', pos);
  if (cr == std::string_view::npos || cr + 1 >= data.size()) {
    pos = data.size();
    return base::ErrEOF();
  }
  if (data[cr + 1] != '\n') {
    pos = cr + 2;
    return ErrParseLineNoCRLF();
  }
  line = data.substr(pos, cr - pos);
  pos = cr + 2;
  return {};
}

}  // namespace

base::Result<MessagePtr> parseLine(std::string_view startLine) {
  bool req = isRequest(startLine);
  if (!req && !isResponse(startLine)) {
    return base::New(fmt::format("transmission beginning '{}' is not a SIP message", startLine));
  }
  return req ? parseRequestLine(startLine) : parseStatusLine(startLine);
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
  if (base::Error err = nextLine(data, pos, line)) return err;
  auto msg = parseLine(line);
  if (!msg) return msg.error();
  for (;;) {
    if (base::Error err = nextLine(data, pos, line)) {
      if (err == base::ErrEOF()) return ErrParseEOF();
      return err;
    }
    if (line.empty()) break;
    if (auto st = headersParsers_->parseMsgHeader(**msg, line); !st) {
      std::string text = "parsing header failed line=";
      base::AppendQuoted(text, line);
      text.append(": ").append(st.error().Message());
      return base::WithCause(std::move(text), st.error());
    }
  }
  if (pos < data.size()) (*msg)->SetBody(std::string(data.substr(pos)));
  return msg;
}

}  // namespace braxo::sip
