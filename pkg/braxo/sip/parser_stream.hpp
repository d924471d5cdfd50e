#pragma once
// The stream parser. One per stream connection, used by one task at a time.
//
// A stream holds the bytes of an unfinished message between calls and
// returns ErrParseSipPartial while it does. A hard error (a CR followed by
// anything but LF, a bad start line, a header that fails, too much data, a
// Content-Length above ParseMaxMessageLength) is returned; the damaged
// message is never delivered, and the stream never wedges: it either drops
// what it holds or goes on with the bytes behind the failing line.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/braxo/sip/message.hpp"
#include "pkg/braxo/sip/parse_header.hpp"

namespace braxo::sip {

inline constexpr int stateStartLine = 0;
inline constexpr int stateHeader = 1;
inline constexpr int stateContent = 2;

class ParserStream {
 public:
  explicit ParserStream(const mapHeadersParser* parsers) : headersParsers_(parsers) {}

  // Parses what data completes, calling cb once per finished message in
  // arrival order. None when every byte was used, ErrParseSipPartial when
  // bytes are held for the next call, another error otherwise.
  base::Status ParseSIPStreamEach(std::string_view data, const std::function<void(MessagePtr)>& cb);
  // ParseSIPStreamEach collecting into a list.
  std::pair<std::vector<MessagePtr>, base::Error> ParseSIPStream(std::string_view data);

  // Bytes held (tests).
  size_t Buffered() const { return reader_.size() - off_; }
  int State() const { return state_; }

 private:
  base::Error parseSingle();
  void reset();
  void dropAll();

  const mapHeadersParser* headersParsers_;
  std::string reader_;   // held bytes; reader_[off_..] not yet consumed
  size_t off_ = 0;       // the mark
  size_t scanFrom_ = 0;  // where the CR search of the current line resumes
  MessagePtr msg_;
  size_t readContentLength_ = 0;
  int state_ = stateStartLine;
  base::Error poisoned_;  // a header of msg_ failed: finish it in step, then drop it
};

}  // namespace braxo::sip
