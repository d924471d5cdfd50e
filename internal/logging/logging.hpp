#pragma once
// The service's logging: every record at or above the level becomes one
// line on standard output (coloured when that is a terminal, see
// ConsoleColor) and, with a log file, one plain line
// appended to that file; with a telemetry sink every record is also handed,
// enriched, to that sink.
//
// Components take their loggers from GetLogger, with no tags or with the user
// name and user hash of the softphone they serve:
//   auto log = logging::GetLogger();
//   auto userLog = logging::GetLogger(userName, userHash);
#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"

namespace calvox::config {
struct LogConfig;
}

namespace calvox::logging {

namespace internal {
struct ColorScheme;
struct CallerInfo;
class MessageFormatter;
class LogWriter;
}  // namespace internal

// A text value as a log line shows it: control characters (CR and LF
// included) escaped as \xNN, invalid UTF-8 as U+FFFD.
std::string SanitizeText(std::string_view s);

// Whether console lines carry colour codes. Auto colours a terminal only, and
// no terminal when the NO_COLOR environment variable is set and not empty.
// The file copy is always plain.
enum class ConsoleColor { Auto, Always, Never };

// Whether Auto colours console lines written to fd.
bool ColorsConsole(int fd);

// Test and embedding hooks for the handlers.
struct Options {
  int consoleFd = 1;  // where console lines go
  ConsoleColor color = ConsoleColor::Auto;
  std::function<base::WallTime()> clock;  // when set, replaces each record's time
};

// The console-and-file handler.
class CustomHandler : public base::Handler {
 public:
  CustomHandler(std::string logFilePath, base::Level level, std::vector<base::Attr> attrs,
                std::shared_ptr<const internal::ColorScheme> colors,
                std::shared_ptr<const internal::MessageFormatter> formatter,
                std::shared_ptr<const internal::LogWriter> writer, std::function<base::WallTime()> clock = nullptr);

  bool Enabled(base::Level level) const override;
  void Handle(const base::Context* ctx, const base::Record& r) override;
  std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) const override;
  std::shared_ptr<base::Handler> WithGroup(const std::string& name) const override;

  // Handle with its result: the error of the file append, if any.
  base::Result<void> HandleRecord(const base::Context* ctx, const base::Record& r) const;

  std::shared_ptr<CustomHandler> withAttrs(const std::vector<base::Attr>& attrs) const;
  void setLevel(base::Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }
  base::Level level() const { return static_cast<base::Level>(level_.load(std::memory_order_relaxed)); }
  const std::vector<base::Attr>& attrs() const { return attrs_; }

  internal::CallerInfo BuildCallerInfo(const base::Record& r) const;

 private:
  std::string logFilePath_;
  std::atomic<int> level_;
  std::vector<base::Attr> attrs_;
  std::shared_ptr<const internal::ColorScheme> colors_;
  std::shared_ptr<const internal::MessageFormatter> formatter_;
  std::shared_ptr<const internal::LogWriter> writer_;
  std::function<base::WallTime()> clock_;
};

// "dir/file.cpp:123" of the statement that issued the log call, or empty.
std::string FindCallerFrame(const base::SourceLocation& loc);

// The handler that also hands every record, enriched, to a telemetry sink.
class MultiHandler : public base::Handler {
 public:
  MultiHandler(std::shared_ptr<CustomHandler> customHandler, std::shared_ptr<base::Handler> otelHandler,
               std::string location);

  bool Enabled(base::Level level) const override;
  void Handle(const base::Context* ctx, const base::Record& r) override;
  std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) const override;
  std::shared_ptr<base::Handler> WithGroup(const std::string& name) const override;

  const std::shared_ptr<CustomHandler>& customHandler() const { return customHandler_; }

  // The record the sink receives for r: message with the body attributes
  // appended; "file", "location" and the record's own attributes.
  base::Record exportRecord(const base::Record& r) const;

  static const std::vector<std::string>& bodyAttrKeys();

 private:
  std::shared_ptr<CustomHandler> customHandler_;
  std::shared_ptr<base::Handler> otelHandler_;
  std::string location_;
};

// The service's logger: a handler plus the lock that guards level changes.
class Logger {
 public:
  Logger(std::shared_ptr<base::Handler> handler, std::shared_ptr<CustomHandler> custom, std::string location);

  // Sets the minimum level of this logger's handler; loggers obtained
  // earlier keep the level they had, later ones copy the new one.
  void SetLevel(base::Level l);
  // A platform logger on this logger's handler with the tags' attributes:
  // one tag: tag; two: userName, userHash, tag "a|b"; more: tag "a|b|c".
  base::Logger WithTags(const std::vector<std::string>& tags) const;

  const std::shared_ptr<base::Handler>& handler() const { return handler_; }
  const std::string& location() const { return location_; }

 private:
  const std::shared_ptr<base::Handler> handler_;
  const std::shared_ptr<CustomHandler> custom_;  // the console-and-file part of handler_
  std::string location_;
  // Held while the level changes (exclusive) and while a handler is derived
  // (shared): a derived handler has either the old level or the new one.
  // (The handlers are reached through shared pointers, which the analysis
  // cannot mark as guarded.)
  mutable base::SharedMutex mu_;
};

// A new logger writing to the console and, when logPath is not empty, to
// that file, at level INFO. With otelSink, every record also goes, enriched,
// to the sink (the telemetry log bridge's handler).
std::shared_ptr<Logger> NewLogger(const std::string& logPath, std::shared_ptr<base::Handler> otelSink,
                                  const std::string& location, const Options& opts = {});
// NewLogger, and the result becomes the process-wide logger.
void InitLogger(const std::string& logPath, std::shared_ptr<base::Handler> otelSink, const std::string& location,
                const Options& opts = {});

// "DEBUG", "WARN"/"WARNING", "ERROR"; anything else (case counts) is INFO.
base::Level GetLogLevelFromString(const std::string& levelStr);
// SetLevel of the process-wide logger; nothing when there is none yet.
void SetLogLevel(base::Level l);

// A logger from the process-wide logger with the given tags (none, or the
// user name and user hash). Without a process-wide logger a console-only one
// at INFO is created first.
base::Logger GetLogger(const std::vector<std::string>& tags);
inline base::Logger GetLogger() { return GetLogger(std::vector<std::string>{}); }
template <class... Tags>
requires(sizeof...(Tags) > 0 && (std::convertible_to<const Tags&, std::string_view> && ...)) base::Logger
    GetLogger(const Tags&... tags) {
  return GetLogger(std::vector<std::string>{std::string(std::string_view(tags))...});
}

// The process entry's set-up: InitLogger with the configured file and the
// location, SetLogLevel with the configured level, and GetLogger() becomes
// the platform's default logger. Run it once without and, when telemetry
// exists, once more with its log sink.
void Setup(const std::string& logPath, const std::string& levelText, const std::string& location,
           std::shared_ptr<base::Handler> otelSink = nullptr, const Options& opts = {});
void Setup(const config::LogConfig& log, const std::string& location,
           std::shared_ptr<base::Handler> otelSink = nullptr);

}  // namespace calvox::logging
