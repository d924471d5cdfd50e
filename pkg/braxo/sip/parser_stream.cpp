#include "pkg/base/mutex.hpp"
#include "pkg/braxo/sip/header_container.hpp"
#include "pkg/braxo/sip/message_arena.hpp"
#include "pkg/braxo/sip/parser.hpp"

namespace braxo::sip {

namespace {

// Buffers for streams that hold bytes between reads; idle streams hold none.
class streamBufPool {
 public:
  std::string Get() {
    base::MutexLock lock(mu_);
    if (free_.empty()) return std::string();
    std::string b = std::move(free_.back());
    free_.pop_back();
    b.clear();
    return b;
  }
  void Put(std::string&& b) {
    if (b.capacity() > 2 * ParseMaxMessageLength) return;
    base::MutexLock lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> free_ GUARDED_BY(mu_);
};

streamBufPool& streamBufReader() {
  static streamBufPool* pool = new streamBufPool();  // never destroyed: streams may outlive static teardown
  return *pool;
}

const base::Error& errUnknownState() {
  return base::Sentinel([] { return "Parser is in unknown state"; });
}

}  // namespace

ParserStream::~ParserStream() {
  msg_.reset();
  closeArena();
  releaseBuffer();
}

void ParserStream::closeArena() {
  if (arena_ != nullptr) arena_->Close();
  arena_ = nullptr;
}

void ParserStream::releaseBuffer() {
  if (reader_.capacity() > std::string().capacity()) streamBufReader().Put(std::move(reader_));
  reader_ = std::string();
}

void ParserStream::reset() {
  state_ = stateStartLine;
  msg_.reset();
  closeArena();
  body_ = std::string();
  contentLength_ = 0;
  readContentLength_ = 0;
  headBytes_ = 0;
  poisoned_ = base::Error();
  poisonReported_ = false;
}

void ParserStream::dropAll() {
  reset();
  releaseBuffer();
  cur_ = std::string_view();
  off_ = 0;
  scanFrom_ = 0;
  lineFolded_ = false;
}

ParserStream::Line ParserStream::nextLine(bool header) {
  size_t from = scanFrom_ < off_ ? off_ : scanFrom_;
  for (;;) {
    size_t cr = cur_.find('\r', from);
    if (cr == std::string_view::npos) {
      scanFrom_ = cur_.size();
      return {Step::NeedLine, {}, false};
    }
    if (cr + 1 >= cur_.size()) {
      scanFrom_ = cr;  // look at this CR again when more bytes arrive
      return {Step::NeedLine, {}, false};
    }
    if (cur_[cr + 1] != '\n') return {Step::Hard, {}, false};
    // A header line ends only where the next line does not continue it
    // (begins with neither SP nor HT): that byte is needed first.
    if (header && cr > off_) {
      if (cr + 2 >= cur_.size()) {
        scanFrom_ = cr;
        return {Step::NeedLine, {}, false};
      }
      const char next = cur_[cr + 2];
      if (static_cast<unsigned char>(next) <= ' ' && (next == ' ' || next == '\t')) {
        lineFolded_ = true;
        from = cr + 2;
        continue;
      }
    }
    std::string_view line(cur_.data() + off_, cr - off_);
    off_ = cr + 2;
    scanFrom_ = off_;
    if (!lineFolded_) return {Step::Finished, line, false};
    lineFolded_ = false;
    return {Step::Finished, line, true};
  }
}

ParserStream::Step ParserStream::parseSingle(base::Error& err) {
  // The message under construction and its headers go to its arena, opened
  // with its start line.
  ArenaScope scope(arena_);
  for (;;) {
    switch (state_) {
      case stateStartLine: {
        Line l = nextLine(false);
        if (l.step == Step::NeedLine) return Step::NeedLine;
        if (l.step == Step::Hard) {
          err = ErrParseLineNoCRLF();
          return Step::Hard;
        }
        if (l.text.empty()) continue;  // CR LF between messages: a keep-alive
        if (arena_ == nullptr) arena_ = MessageArena::Open();
        scope.Use(arena_);
        auto msg = parseLine(l.text);
        if (!msg.ok()) {
          err = msg.error();
          return Step::Failed;  // the line is consumed; go on behind it
        }
        msg_ = std::move(*msg);
        headBytes_ = l.text.size() + 2;
        state_ = stateHeader;
        continue;
      }
      case stateHeader: {
        Line l = nextLine(true);
        if (l.step == Step::NeedLine) return Step::NeedLine;
        if (l.step == Step::Hard) {
          err = ErrParseLineNoCRLF();
          return Step::Hard;
        }
        headBytes_ += l.text.size() + 2;
        if (headBytes_ > ParseMaxMessageLength) {
          err = ErrParseMessageTooLarge();
          return Step::Hard;
        }
        if (!l.text.empty()) {
          std::string_view text = l.text;
          if (l.folded) {
            unfoldLine(text, unfolded_);
            text = unfolded_;
          }
          // After a failed line the others are still read (Content-Length
          // included) so that the stream stays in step with the peer.
          if (auto st = headersParsers_->parseMsgHeader(*msg_, text); !st.ok() && poisoned_.ok()) {
            poisoned_ = base::WithCause(st.error().Message() + ": " + ErrParseEOF().Message(), ErrParseEOF());
          }
          continue;
        }
        // The empty line ends the header section.
        auto cl = msg_->ContentLength();
        if (!cl || cl->Val() == 0) {
          state_ = -1;
          return Step::Finished;
        }
        if (cl->Val() > ParseMaxMessageLength) {
          err = ErrParseMessageTooLarge();
          return Step::Hard;  // never allocated
        }
        contentLength_ = cl->Val();
        readContentLength_ = 0;
        body_.reserve(contentLength_);
        state_ = stateContent;
        continue;
      }
      case stateContent: {
        size_t avail = cur_.size() - off_;
        size_t take = std::min(avail, contentLength_ - readContentLength_);
        body_.append(cur_.data() + off_, take);
        off_ += take;
        scanFrom_ = off_;
        readContentLength_ += take;
        if (readContentLength_ < contentLength_) return Step::NeedBody;
        msg_->SetBody(std::move(body_));
        body_ = std::string();
        state_ = -1;
        return Step::Finished;
      }
      default:
        err = errUnknownState();
        return Step::Hard;
    }
  }
}

base::Result<void> ParserStream::ParseSIPStreamEach(std::string_view data, const std::function<void(MessagePtr)>& cb) {
  // The limit applies to what stays unparsed: a full read behind a few held
  // bytes is parsed first, and only a remainder above the limit is refused.
  if (reader_.size() + data.size() > 2 * ParseMaxMessageLength) {
    dropAll();
    return ErrParseMessageTooLarge();
  }
  // Parse the new data in place when nothing is held; otherwise behind the held bytes.
  bool inHeld = !reader_.empty();
  if (inHeld) {
    reader_.append(data);
    cur_ = reader_;
  } else {
    cur_ = data;
  }
  off_ = 0;

  base::Error first;  // the first error of a message dropped during this call
  for (;;) {
    base::Error err;
    Step step = parseSingle(err);
    if (!poisoned_.ok() && !poisonReported_) {
      // Reported with the read that held the failing line.
      poisonReported_ = true;
      if (first.ok()) first = poisoned_;
    }
    switch (step) {
      case Step::Finished: {
        MessagePtr m = std::move(msg_);
        bool bad = !poisoned_.ok();
        reset();
        if (!bad && cb) cb(std::move(m));
        if (off_ < cur_.size()) continue;
        releaseBuffer();
        cur_ = std::string_view();
        off_ = scanFrom_ = 0;
        return first;
      }
      case Step::Failed:
        if (first.ok()) first = err;
        continue;
      case Step::NeedLine:
      case Step::NeedBody: {
        // Keep the bytes from the mark on for the next call.
        if (cur_.size() - off_ > ParseMaxMessageLength) {
          dropAll();
          return ErrParseMessageTooLarge();
        }
        size_t scan = scanFrom_ >= off_ ? scanFrom_ - off_ : 0;
        if (inHeld) {
          reader_.erase(0, off_);
        } else if (off_ < cur_.size()) {
          reader_ = streamBufReader().Get();
          reader_.assign(cur_.substr(off_));
        }
        if (reader_.empty()) releaseBuffer();
        cur_ = std::string_view();
        off_ = 0;
        scanFrom_ = scan;
        if (!first.ok()) return first;
        return ErrParseSipPartial();
      }
      case Step::Hard:
        dropAll();
        return err;
    }
  }
}

std::pair<std::vector<MessagePtr>, base::Error> ParserStream::ParseSIPStream(std::string_view data) {
  std::vector<MessagePtr> msgs;
  auto st = ParseSIPStreamEach(data, [&](MessagePtr m) { msgs.push_back(std::move(m)); });
  return {std::move(msgs), st.error()};
}

}  // namespace braxo::sip
