#include "internal/config/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace calvox::config {

namespace {

std::string_view trimBlanks(std::string_view s) {
  const char* blanks = " \t\r\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

base::Error lineError(size_t line, const char* what) { return base::New("line " + std::to_string(line) + ": " + what); }

}  // namespace

const std::string* IniFile::Get(const std::string& section, const std::string& key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

base::Result<IniFile> ParseIni(std::string_view text) {
  IniFile out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++lineNo;
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trimBlanks(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos) return lineError(lineNo, "unclosed section header");
      std::string_view rest = trimBlanks(line.substr(close + 1));
      if (!rest.empty() && rest[0] != ';' && rest[0] != '#') return lineError(lineNo, "text after section header");
      std::string_view name = trimBlanks(line.substr(1, close - 1));
      if (name.empty()) return lineError(lineNo, "empty section name");
      section.assign(name);
      out.AddSection(section);
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return lineError(lineNo, "key-value delimiter not found");
    std::string_view key = trimBlanks(line.substr(0, eq));
    if (key.empty()) return lineError(lineNo, "empty key name");
    std::string_view value = trimBlanks(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.Set(section, std::string(key), std::string(value));
  }
  return out;
}

base::Result<IniFile> ReadIniFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::New("open " + path + ": " + base::ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::New("read " + path + ": " + base::ErrnoText(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseIni(data);
}

}  // namespace calvox::config
