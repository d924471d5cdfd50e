#pragma once
// Package-private parts of the logging handlers: colours, the line
// formatter and the file writer.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/log.hpp"

namespace calvox::logging::internal {

// Terminal colour codes; all empty for a console without colour.
struct ColorScheme {
  std::string Reset, Red, Green, Yellow, Blue, Purple, White;
};
ColorScheme NewColorScheme();

// The two forms of a line's caller field.
struct CallerInfo {
  std::string Console;  // with colour
  std::string File;     // plain
};

// Formats times, levels and attributes and escapes control characters.
class MessageFormatter {
 public:
  explicit MessageFormatter(std::shared_ptr<const ColorScheme> colors);

  // Local time "2006-01-02 15:04:05,000" (milliseconds cut, never rounded).
  std::string formatTime(base::WallTime t) const;
  // The level's name and its colour.
  std::pair<std::string, std::string> formatLevel(base::Level l) const;
  // " k=v k2=v2" (empty without attributes); "tag" attributes are left out.
  std::string formatAttributes(const std::vector<base::Attr>& attrs, bool colored) const;
  // Control characters (but tab, LF, CR) as \xNN; invalid UTF-8 as U+FFFD.
  static std::string sanitizeString(std::string_view s);
  // The value's text form as shown in a line: texts escaped as sanitizeString
  // and with CR and LF escaped too; other values with CR and LF escaped.
  static std::string sanitizeValue(const base::Value& v);
  static std::string joinTags(const std::vector<std::string>& tags);

  const ColorScheme& colors() const { return *colors_; }

 private:
  std::shared_ptr<const ColorScheme> colors_;
};

// Appends lines to the log file, opening and closing it per line.
class LogWriter {
 public:
  explicit LogWriter(std::string logFilePath, int consoleFd = 1);
  const std::string& logFilePath() const { return logFilePath_; }
  base::Result<void> writeToFile(const std::string& line) const;
  // One write of the whole line to the console descriptor.
  void writeToConsole(const std::string& line) const;

 private:
  std::string logFilePath_;
  int consoleFd_;
};

}  // namespace calvox::logging::internal
