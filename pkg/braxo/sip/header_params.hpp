#pragma once
// Parameter tables: the key or key=value parameters of a header value, of a
// URI (";" parameters) or of a URI's "?" headers.
//
// A table may be absent (the default-constructed state): an absent table
// reads as empty and writes nothing. Only adding needs a present table; Add
// on an absent one makes it present. Entries keep their insertion order when
// written; a repeated key replaces its value in place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace braxo::sip {

class MessageArena;

class HeaderParams {
 public:
  // An absent table.
  HeaderParams() = default;
  // A present, empty table with room for reserve entries.
  static HeaderParams New(size_t reserve = 0) {
    HeaderParams p;
    p.present_ = true;
    if (reserve) p.reserve(reserve, 16 * reserve);
    return p;
  }
  // Copies are deep; a move hands the entries (and their block) over.
  HeaderParams(const HeaderParams& other);
  HeaderParams(HeaderParams&& other) noexcept;
  HeaderParams& operator=(const HeaderParams& other);
  HeaderParams& operator=(HeaderParams&& other) noexcept;
  ~HeaderParams() {
    if (mem_ != nullptr) release();
  }

  bool IsPresent() const { return present_; }
  // Makes an absent table present (and empty); a present one is unchanged.
  HeaderParams& MakePresent() {
    present_ = true;
    return *this;
  }

  // Makes the table present and empty; it keeps its room.
  HeaderParams& Reset() {
    n_ = 0;
    textUsed_ = 0;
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
  size_t Length() const { return n_; }
  // A present table with the same entries (an absent table gives a present empty one).
  HeaderParams Clone() const;
  std::unordered_map<std::string, std::string> Items() const;
  std::vector<std::string> Keys() const;
  // Entry i in order, 0 <= i < Length(); the views are valid until the table is changed.
  std::string_view Key(size_t i) const { return view(slots()[i].key, slots()[i].keyLen); }
  std::string_view Value(size_t i) const { return view(slots()[i].val, slots()[i].valLen); }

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

  // Room for entries more entries holding bytes more bytes of text, so that
  // adding them allocates nothing. A parser reserves the length of the text
  // it scans, which bounds what it adds.
  void reserve(size_t entries, size_t bytes) {
    if (n_ + entries > slotCap_ || textUsed_ + bytes > textCap_) grow(entries, bytes);
  }

 private:
  // One entry: offsets of its key and value into the text.
  struct Slot {
    uint32_t key, keyLen, val, valLen;
  };
  // The entries and their text share one block: slotCap_ slots, then
  // textCap_ bytes of text. A table built while a parser's arena is current
  // takes its block from that arena and keeps the arena for as long as it
  // lives; any other block is on the heap.
  Slot* slots() const { return static_cast<Slot*>(mem_); }
  char* text() const { return static_cast<char*>(mem_) + slotCap_ * sizeof(Slot); }
  std::string_view view(uint32_t at, uint32_t len) const { return std::string_view(text() + at, len); }
  // Copies s behind the text in use (room is there) and answers its offset.
  uint32_t store(std::string_view s) {
    uint32_t at = textUsed_;
    if (!s.empty()) std::memcpy(text() + at, s.data(), s.size());
    textUsed_ += static_cast<uint32_t>(s.size());
    return at;
  }
  // A new entry at the end (room is there).
  HeaderParams& append(std::string_view key, std::string_view val) {
    Slot& s = slots()[n_++];
    s.keyLen = static_cast<uint32_t>(key.size());
    s.key = store(key);
    s.valLen = static_cast<uint32_t>(val.size());
    s.val = store(val);
    return *this;
  }
  void grow(size_t entries, size_t bytes);
  void release() noexcept;
  void steal(HeaderParams& other) noexcept;

  void* mem_ = nullptr;
  MessageArena* arena_ = nullptr;  // the arena mem_ lies in, or nullptr (heap)
  uint32_t n_ = 0, slotCap_ = 0;
  uint32_t textUsed_ = 0, textCap_ = 0;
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
