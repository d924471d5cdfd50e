#pragma once
// A small INI reader: "[section]" headers, "key = value" lines, full-line
// comments starting with ';' or '#'. Section and key names keep their case;
// blanks around names and values are trimmed; one pair of double quotes
// around a value is removed; a repeated key keeps its last value; keys
// before the first section belong to the unnamed section "". No line length
// limit.
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace calvox::config {

class IniFile {
 public:
  using Section = std::map<std::string, std::string>;

  // The value of key in section, or null.
  const std::string* Get(const std::string& section, const std::string& key) const;
  const std::map<std::string, Section>& Sections() const { return sections_; }

  void AddSection(const std::string& section) { sections_[section]; }
  void Set(const std::string& section, const std::string& key, std::string value) {
    sections_[section][key] = std::move(value);
  }

 private:
  std::map<std::string, Section> sections_;
};

// Parses INI text; errors read like "line 3: unclosed section header".
base::Result<IniFile> ParseIni(std::string_view text);
// Reads and parses the file; errors read like "open x.conf: no such file or directory".
base::Result<IniFile> ReadIniFile(const std::string& path);

}  // namespace calvox::config
