#pragma once
// The stream parser. One per stream connection, used by one task at a time.
//
// A stream holds the bytes of an unfinished message between calls and
// returns ErrParseSipPartial while it does. A hard error (a CR followed by
// anything but LF, a bad start line, a header that fails, more than
// ParseMaxMessageLength bytes left unparsed after a read, a head or a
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

class MessageArena;

inline constexpr int stateStartLine = 0;
inline constexpr int stateHeader = 1;
inline constexpr int stateContent = 2;

class ParserStream {
 public:
  explicit ParserStream(const mapHeadersParser* parsers) : headersParsers_(parsers) {}

  // Parses what data completes, calling cb once per finished message in
  // arrival order. None when every byte was used, ErrParseSipPartial when
  // bytes are held for the next call, another error otherwise.
  base::Result<void> ParseSIPStreamEach(std::string_view data, const std::function<void(MessagePtr)>& cb);
  // ParseSIPStreamEach collecting into a list.
  std::pair<std::vector<MessagePtr>, base::Error> ParseSIPStream(std::string_view data);

  ParserStream(const ParserStream&) = delete;
  ParserStream& operator=(const ParserStream&) = delete;
  ~ParserStream();

  // Bytes held for the next call, and whether a buffer is held at all (tests).
  size_t Buffered() const { return reader_.size(); }
  bool HoldsBuffer() const { return reader_.capacity() > std::string().capacity(); }
  int State() const { return state_; }

 private:
  enum class Step { Finished, NeedLine, NeedBody, Failed, Hard };
  struct Line {
    Step step;
    std::string_view text;
    bool folded;  // text holds continuation lines with their CRLFs
  };
  // The next line from the mark; a header line with the lines that continue it.
  Line nextLine(bool header);
  Step parseSingle(base::Error& err);
  void reset();
  void dropAll();
  void releaseBuffer();
  void closeArena();

  const mapHeadersParser* headersParsers_;
  std::string reader_;       // bytes held between calls (from a pool)
  std::string_view cur_;     // what this call parses: the new data, or reader_ with it appended
  size_t off_ = 0;           // the mark: first byte of cur_ not consumed
  size_t scanFrom_ = 0;      // where the CR search of the current line resumes (in cur_)
  bool lineFolded_ = false;  // the current line has a continuation before scanFrom_
  std::string unfolded_;     // the last folded header line, joined
  MessagePtr msg_;
  MessageArena* arena_ = nullptr;  // msg_'s, open while it is built
  std::string body_;
  size_t contentLength_ = 0;
  size_t readContentLength_ = 0;
  size_t headBytes_ = 0;  // start line and header lines of msg_ so far
  int state_ = stateStartLine;
  base::Error poisoned_;  // a header of msg_ failed: finish it in step, then drop it
  bool poisonReported_ = false;
};

}  // namespace braxo::sip
