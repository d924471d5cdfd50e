#include "internal/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "internal/config/config.hpp"
#include "internal/logging/logging_internal.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::logging {

using internal::CallerInfo;
using internal::ColorScheme;
using internal::LogWriter;
using internal::MessageFormatter;

namespace {

base::Error pathError(const char* op, const std::string& path, int err) {
  return base::New(std::string(op) + " " + path + ": " + base::ErrnoText(err));
}

void appendHexEscape(std::string& out, unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  out += "\\x";
  out += digits[(v >> 4) & 0xF];
  out += digits[v & 0xF];
}

// CR and LF as \x0D and \x0A, so that a value cannot start a line of its own.
std::string escapeLineBreaks(std::string s) {
  if (s.find_first_of("\r\n") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      appendHexEscape(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

ColorScheme internal::NewColorScheme() {
  return ColorScheme{"\x1b[0m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[37m"};
}

// ---------------------------------------------------------------------------
// MessageFormatter

MessageFormatter::MessageFormatter(std::shared_ptr<const ColorScheme> colors) : colors_(std::move(colors)) {}

std::string MessageFormatter::formatTime(base::WallTime t) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rem / 1000000));
  return buf;
}

std::pair<std::string, std::string> MessageFormatter::formatLevel(base::Level l) const {
  switch (l) {
    case base::Level::Debug:
      return {"DEBUG", colors_->Blue};
    case base::Level::Info:
      return {"INFO", colors_->Green};
    case base::Level::Warn:
      return {"WARN", colors_->Yellow};
    case base::Level::Error:
      return {"ERROR", colors_->Red};
  }
  return {base::LevelString(l), colors_->White};
}

std::string MessageFormatter::sanitizeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t r = base::DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else if ((r < 0x20 && r != '\t' && r != '\n' && r != '\r') || (r >= 0x7F && r <= 0x9F)) {
      appendHexEscape(out, static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string MessageFormatter::sanitizeValue(const base::Value& v) {
  if (v.kind() == base::Value::Kind::String) return escapeLineBreaks(sanitizeString(v.Str()));
  if (v.kind() == base::Value::Kind::List) {
    std::string out = "[";
    for (const auto& e : v.List()) {
      if (out.size() > 1) out += ' ';
      out += sanitizeValue(e);
    }
    return out + "]";
  }
  return escapeLineBreaks(v.String());
}

std::string SanitizeText(std::string_view s) { return MessageFormatter::sanitizeValue(base::Value(std::string(s))); }

std::string MessageFormatter::joinTags(const std::vector<std::string>& tags) { return base::Join(tags, "|"); }

std::string MessageFormatter::formatAttributes(const std::vector<base::Attr>& attrs, bool colored) const {
  std::string out;
  for (const auto& a : attrs) {
    if (a.key == "tag") continue;
    out += ' ';
    if (colored) {
      out += colors_->Blue;
      out += a.key;
      out += colors_->Reset;
      out += '=';
      out += colors_->Yellow;
      out += sanitizeValue(a.value);
      out += colors_->Reset;
    } else {
      out += a.key;
      out += '=';
      out += sanitizeValue(a.value);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// LogWriter

LogWriter::LogWriter(std::string logFilePath, int consoleFd)
    : logFilePath_(std::move(logFilePath)), consoleFd_(consoleFd) {}

void LogWriter::writeToConsole(const std::string& line) const { writeAll(consoleFd_, line); }

base::Result<void> LogWriter::writeToFile(const std::string& line) const {
  // The directory that holds the file, with every missing parent.
  auto slash = logFilePath_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = logFilePath_.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", prefix, errno);
      }
    }
  }
  int fd = ::open(logFilePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return pathError("open", logFilePath_, errno);
  base::Error werr;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = pathError("write", logFilePath_, errno);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    writeAll(consoleFd_, "could not close log file: " + pathError("close", logFilePath_, errno).Message() + "\n");
  }
  return werr;
}

// ---------------------------------------------------------------------------
// Caller field

std::string FindCallerFrame(const base::SourceLocation& loc) {
  if (loc.file == nullptr || loc.file[0] == '\0' || loc.line <= 0) return "";
  std::string_view file(loc.file);
  std::string_view dir = ".";
  std::string_view name = file;
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) {
    name = file.substr(slash + 1);
    dir = file.substr(0, slash);
    if (dir.empty()) {
      dir = "/";
    } else {
      auto s2 = dir.rfind('/');
      if (s2 != std::string_view::npos) dir = dir.substr(s2 + 1);
    }
  }
  std::string out;
  out.reserve(dir.size() + name.size() + 8);
  out.append(dir);
  out += '/';
  out.append(name);
  out += ':';
  out += std::to_string(loc.line);
  return out;
}

// ---------------------------------------------------------------------------
// CustomHandler

CustomHandler::CustomHandler(std::string logFilePath, base::Level level, std::vector<base::Attr> attrs,
                             std::shared_ptr<const ColorScheme> colors,
                             std::shared_ptr<const MessageFormatter> formatter, std::shared_ptr<const LogWriter> writer,
                             std::function<base::WallTime()> clock)
    : logFilePath_(std::move(logFilePath)),
      level_(static_cast<int>(level)),
      attrs_(std::move(attrs)),
      colors_(std::move(colors)),
      formatter_(std::move(formatter)),
      writer_(std::move(writer)),
      clock_(std::move(clock)) {}

bool CustomHandler::Enabled(base::Level level) const {
  return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
}

std::shared_ptr<CustomHandler> CustomHandler::withAttrs(const std::vector<base::Attr>& attrs) const {
  auto all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::make_shared<CustomHandler>(logFilePath_, level(), std::move(all), colors_, formatter_, writer_, clock_);
}

std::shared_ptr<base::Handler> CustomHandler::WithAttrs(const std::vector<base::Attr>& attrs) const {
  return withAttrs(attrs);
}

std::shared_ptr<base::Handler> CustomHandler::WithGroup(const std::string&) const { return withAttrs({}); }

CallerInfo CustomHandler::BuildCallerInfo(const base::Record& r) const {
  std::string base = FindCallerFrame(r.source);
  if (base.empty()) return {};
  for (const auto& a : attrs_) {
    if (a.key != "tag") continue;
    std::string tag = MessageFormatter::sanitizeValue(a.value);
    return CallerInfo{base + "|" + colors_->Purple + tag + colors_->Reset, base + "|" + tag};
  }
  return CallerInfo{base, base};
}

base::Result<void> CustomHandler::HandleRecord(const base::Context*, const base::Record& r) const {
  CallerInfo caller = BuildCallerInfo(r);
  std::string when = formatter_->formatTime(clock_ ? clock_() : r.time);
  auto [levelName, levelColor] = formatter_->formatLevel(r.level);
  std::vector<base::Attr> all;
  all.reserve(attrs_.size() + r.attrs.size());
  all.insert(all.end(), attrs_.begin(), attrs_.end());
  all.insert(all.end(), r.attrs.begin(), r.attrs.end());
  std::string message = MessageFormatter::sanitizeString(r.message);

  std::string console;
  console.reserve(128 + message.size());
  console += when;
  console += ' ';
  console += levelColor;
  console += levelName;
  console += colors_->Reset;
  console += " [";
  console += caller.Console;
  console += "] ";
  console += message;
  console += formatter_->formatAttributes(all, true);
  console += '\n';
  writer_->writeToConsole(console);

  if (logFilePath_.empty()) return {};
  std::string line;
  line.reserve(96 + message.size());
  line += when;
  line += ' ';
  line += levelName;
  line += " [";
  line += caller.File;
  line += "] ";
  line += message;
  line += formatter_->formatAttributes(all, false);
  line += '\n';
  return writer_->writeToFile(line);
}

void CustomHandler::Handle(const base::Context* ctx, const base::Record& r) {
  // The platform logger drops a handler's error: the console line is out,
  // and the next record tries the file again.
  (void)HandleRecord(ctx, r);
}

// ---------------------------------------------------------------------------
// MultiHandler

MultiHandler::MultiHandler(std::shared_ptr<CustomHandler> customHandler, std::shared_ptr<base::Handler> otelHandler,
                           std::string location)
    : customHandler_(std::move(customHandler)), otelHandler_(std::move(otelHandler)), location_(std::move(location)) {}

const std::vector<std::string>& MultiHandler::bodyAttrKeys() {
  static const std::vector<std::string> keys = {"state",     "address", "port", "expires", "ssrc",
                                                "direction", "reason",  "call", "callID",  "subject"};
  return keys;
}

bool MultiHandler::Enabled(base::Level level) const { return customHandler_->Enabled(level); }

base::Record MultiHandler::exportRecord(const base::Record& r) const {
  base::Record out;
  out.time = r.time;
  out.level = r.level;
  out.source = r.source;
  out.message = r.message;

  std::map<std::string, std::string> table;
  for (const auto& a : r.attrs) table[a.key] = a.value.String();
  std::string body;
  auto add = [&](const std::string& k, const std::string& v) {
    if (!body.empty()) body += ' ';
    body += k;
    body += '=';
    body += v;
  };
  for (const auto& k : bodyAttrKeys()) {
    auto it = table.find(k);
    if (it != table.end()) add(k, it->second);
  }
  for (const auto& [k, v] : table) {
    if (base::HasPrefix(k, "udp4 ") || base::HasPrefix(k, "udp6 ")) add(k, v);
  }
  if (!body.empty()) {
    out.message += ' ';
    out.message += body;
  }

  std::string file = FindCallerFrame(r.source);
  out.attrs.reserve(r.attrs.size() + 2);
  if (!file.empty()) out.attrs.push_back(base::Attr{"file", base::Value(file)});
  if (!location_.empty()) out.attrs.push_back(base::Attr{"location", base::Value(location_)});
  out.attrs.insert(out.attrs.end(), r.attrs.begin(), r.attrs.end());
  return out;
}

void MultiHandler::Handle(const base::Context* ctx, const base::Record& r) {
  if (otelHandler_) otelHandler_->Handle(ctx, exportRecord(r));
  customHandler_->Handle(ctx, r);
}

std::shared_ptr<base::Handler> MultiHandler::WithAttrs(const std::vector<base::Attr>& attrs) const {
  return std::make_shared<MultiHandler>(customHandler_->withAttrs(attrs),
                                        otelHandler_ ? otelHandler_->WithAttrs(attrs) : nullptr, location_);
}

std::shared_ptr<base::Handler> MultiHandler::WithGroup(const std::string& name) const {
  return std::make_shared<MultiHandler>(customHandler_->withAttrs({}),
                                        otelHandler_ ? otelHandler_->WithGroup(name) : nullptr, location_);
}

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(std::shared_ptr<base::Handler> handler, std::shared_ptr<CustomHandler> custom, std::string location)
    : handler_(std::move(handler)), custom_(std::move(custom)), location_(std::move(location)) {}

void Logger::SetLevel(base::Level l) {
  base::WriterLock lk(mu_);
  custom_->setLevel(l);
}

base::Logger Logger::WithTags(const std::vector<std::string>& tags) const {
  std::vector<base::Attr> attrs;
  if (tags.size() == 1) {
    attrs.push_back(base::A("tag", tags[0]));
  } else if (tags.size() == 2) {
    attrs.push_back(base::A("userName", tags[0]));
    attrs.push_back(base::A("userHash", tags[1]));
    attrs.push_back(base::A("tag", tags[0] + "|" + tags[1]));
  } else if (tags.size() > 2) {
    attrs.push_back(base::A("tag", MessageFormatter::joinTags(tags)));
  }
  base::ReaderLock lk(mu_);
  // Always a derived handler, so that the logger keeps the level in force now.
  return base::Logger(handler_->WithAttrs(attrs));
}

bool ColorsConsole(int fd) {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && *noColor != 0) return false;
  return ::isatty(fd) == 1;
}

std::shared_ptr<Logger> NewLogger(const std::string& logPath, std::shared_ptr<base::Handler> otelSink,
                                  const std::string& location, const Options& opts) {
  bool colored =
      opts.color == ConsoleColor::Always || (opts.color == ConsoleColor::Auto && ColorsConsole(opts.consoleFd));
  auto colors = std::make_shared<const ColorScheme>(colored ? internal::NewColorScheme() : ColorScheme{});
  auto formatter = std::make_shared<const MessageFormatter>(colors);
  auto writer = std::make_shared<const LogWriter>(logPath, opts.consoleFd);
  auto custom = std::make_shared<CustomHandler>(logPath, base::Level::Info, std::vector<base::Attr>{}, colors,
                                                formatter, writer, opts.clock);
  if (!otelSink) return std::make_shared<Logger>(custom, custom, location);
  auto multi = std::make_shared<MultiHandler>(custom, std::move(otelSink), location);
  return std::make_shared<Logger>(multi, custom, location);
}

namespace {
base::Mutex globalMu;
std::shared_ptr<Logger> globalLogger GUARDED_BY(globalMu);
std::once_flag initOnce;

std::shared_ptr<Logger> currentGlobal() {
  base::MutexLock lk(globalMu);
  return globalLogger;
}
}  // namespace

void InitLogger(const std::string& logPath, std::shared_ptr<base::Handler> otelSink, const std::string& location,
                const Options& opts) {
  auto l = NewLogger(logPath, std::move(otelSink), location, opts);
  base::MutexLock lk(globalMu);
  globalLogger = std::move(l);
}

base::Level GetLogLevelFromString(const std::string& levelStr) {
  if (levelStr == "DEBUG") return base::Level::Debug;
  if (levelStr == "WARN" || levelStr == "WARNING") return base::Level::Warn;
  if (levelStr == "ERROR") return base::Level::Error;
  return base::Level::Info;
}

void SetLogLevel(base::Level l) {
  if (auto g = currentGlobal()) g->SetLevel(l);
}

base::Logger GetLogger(const std::vector<std::string>& tags) {
  std::call_once(initOnce, [] {
    base::MutexLock lk(globalMu);
    if (!globalLogger) globalLogger = NewLogger("", nullptr, "");
  });
  return currentGlobal()->WithTags(tags);
}

void Setup(const std::string& logPath, const std::string& levelText, const std::string& location,
           std::shared_ptr<base::Handler> otelSink, const Options& opts) {
  InitLogger(logPath, std::move(otelSink), location, opts);
  SetLogLevel(GetLogLevelFromString(levelText));
  base::SetDefault(GetLogger());
}

void Setup(const config::LogConfig& log, const std::string& location, std::shared_ptr<base::Handler> otelSink) {
  Setup(log.Filename, log.Level, location, std::move(otelSink));
}

}  // namespace calvox::logging
