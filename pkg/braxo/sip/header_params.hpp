#pragma once
// Parameter tables: the key or key=value parameters of a header value, of a
// URI (";" parameters) or of a URI's "?" headers.
//
// A table may be absent (the default-constructed state): an absent table
// reads as empty and writes nothing. Only adding needs a present table; Add
// on an absent one makes it present. Entries keep their insertion order when
// written; a repeated key replaces its value in place.
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace braxo::sip {

class HeaderParams {
 public:
  using Entry = std::pair<std::string, std::string>;

  // An absent table.
  HeaderParams() = default;
  // A present, empty table.
  static HeaderParams New(size_t reserve = 0) {
    HeaderParams p;
    p.present_ = true;
    if (reserve) p.entries_.reserve(reserve);
    return p;
  }

  bool IsPresent() const { return present_; }
  // Makes an absent table present (and empty); a present one is unchanged.
  HeaderParams& MakePresent() {
    present_ = true;
    return *this;
  }

  // The value stored under key (exact match) and whether the key is present.
  // The view is valid until the table is changed.
  std::pair<std::string_view, bool> Get(std::string_view key) const;
  // Stores val under key, replacing an earlier value; chainable.
  HeaderParams& Add(std::string_view key, std::string_view val);
  HeaderParams& Remove(std::string_view key);
  bool Has(std::string_view key) const;
  size_t Length() const { return entries_.size(); }
  // A present table with the same entries (an absent table gives a present empty one).
  HeaderParams Clone() const;
  std::unordered_map<std::string, std::string> Items() const;
  std::vector<std::string> Keys() const;
  // The entries in order (for iteration without copies).
  const std::vector<Entry>& Entries() const { return entries_; }

  // The parameter text joined by sep: key, or key=value; a value is put in
  // double quotes when it holds white space or any of ; , ? & = " and is
  // not already quoted.
  std::string ToString(char sep) const;
  void ToStringWrite(char sep, std::string& buffer) const;
  // ToString('&').
  std::string String() const { return ToString('&'); }
  // Same number of entries, and for every key the same value (order ignored).
  bool Equals(const HeaderParams& other) const;
  bool operator==(const HeaderParams& other) const { return Equals(other); }

 private:
  std::vector<Entry> entries_;
  bool present_ = false;
};

// Scans key or key=value pairs from s into p, separated by seperator and
// stopped by ending (0 when there is none). Leading white space is skipped;
// the returned position counts from after it. Never fails.
size_t UnmarshalParams(std::string_view s, char seperator, char ending, HeaderParams& p);

// State constants of the parameter scanner.
inline constexpr int paramsStateNone = 0;
inline constexpr int paramsStateKey = 1;
inline constexpr int paramsStateEqual = 2;
inline constexpr int paramsStateValue = 3;
inline constexpr int paramsStateQuote = 4;

}  // namespace braxo::sip
