#include "pkg/braxo/sip/header_params.hpp"

#include <algorithm>

#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

namespace {

// A value is written in double quotes when it holds white space or a
// character that would end or split it, unless it already is quoted.
bool needsQuotes(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return false;
  static constexpr ByteSet quoted{' ', '\t', '\r', '\n', ';', ',', '?', '&', '=', '"'};
  return quoted.Find(v) < v.size();
}

}  // namespace

std::pair<std::string_view, bool> HeaderParams::Get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return {e.second, true};
  }
  return {std::string_view(), false};
}

HeaderParams& HeaderParams::Add(std::string_view key, std::string_view val) {
  present_ = true;
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second.assign(val);
      return *this;
    }
  }
  if (entries_.empty()) entries_.reserve(4);
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(val));
  return *this;
}

HeaderParams& HeaderParams::Remove(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it != entries_.end()) entries_.erase(it);
  return *this;
}

bool HeaderParams::Has(std::string_view key) const { return Get(key).second; }

HeaderParams HeaderParams::Clone() const {
  HeaderParams p = *this;
  p.present_ = true;
  return p;
}

std::unordered_map<std::string, std::string> HeaderParams::Items() const {
  return std::unordered_map<std::string, std::string>(entries_.begin(), entries_.end());
}

std::vector<std::string> HeaderParams::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return keys;
}

std::string HeaderParams::ToString(char sep) const {
  std::string out;
  if (entries_.empty()) return out;
  size_t n = 0;
  for (const auto& e : entries_) n += e.first.size() + e.second.size() + 4;
  out.reserve(n);
  ToStringWrite(sep, out);
  return out;
}

void HeaderParams::ToStringWrite(char sep, std::string& buffer) const {
  bool first = true;
  for (const auto& [k, v] : entries_) {
    if (!first) buffer.push_back(sep);
    first = false;
    buffer.append(k);
    if (v.empty()) continue;
    buffer.push_back('=');
    if (needsQuotes(v)) {
      buffer.push_back('"');
      buffer.append(v);
      buffer.push_back('"');
    } else {
      buffer.append(v);
    }
  }
}

bool HeaderParams::Equals(const HeaderParams& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& [k, v] : entries_) {
    auto [ov, ok] = other.Get(k);
    if (!ok || ov != v) return false;
  }
  return true;
}

}  // namespace braxo::sip
