#include "pkg/braxo/sip/header_params.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "pkg/braxo/sip/message_arena.hpp"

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

HeaderParams::HeaderParams(const HeaderParams& other) : present_(other.present_) {
  if (other.n_ == 0) return;
  size_t bytes = 0;
  for (uint32_t i = 0; i < other.n_; i++) bytes += other.slots()[i].keyLen + other.slots()[i].valLen;
  grow(other.n_, bytes);
  for (uint32_t i = 0; i < other.n_; i++) {
    Slot& s = slots()[n_++];
    s.keyLen = other.slots()[i].keyLen;
    s.key = store(other.Key(i));
    s.valLen = other.slots()[i].valLen;
    s.val = store(other.Value(i));
  }
}

HeaderParams::HeaderParams(HeaderParams&& other) noexcept { steal(other); }

HeaderParams& HeaderParams::operator=(const HeaderParams& other) {
  if (this != &other) *this = HeaderParams(other);
  return *this;
}

HeaderParams& HeaderParams::operator=(HeaderParams&& other) noexcept {
  if (this != &other) {
    if (mem_ != nullptr) release();
    steal(other);
  }
  return *this;
}

void HeaderParams::steal(HeaderParams& other) noexcept {
  mem_ = std::exchange(other.mem_, nullptr);
  arena_ = std::exchange(other.arena_, nullptr);
  n_ = std::exchange(other.n_, 0);
  slotCap_ = std::exchange(other.slotCap_, 0);
  textUsed_ = std::exchange(other.textUsed_, 0);
  textCap_ = std::exchange(other.textCap_, 0);
  present_ = other.present_;
}

void HeaderParams::release() noexcept {
  if (arena_ != nullptr) {
    arena_->Deallocate();
  } else {
    ::operator delete(mem_);
  }
  mem_ = nullptr;
  arena_ = nullptr;
}

// A new block with room for entries more entries and bytes more text; the
// entries and the text in use move over.
void HeaderParams::grow(size_t entries, size_t bytes) {
  if (n_ + entries > UINT32_MAX / 2 || textUsed_ + bytes > UINT32_MAX / 2)
    throw std::length_error("parameter table too large");
  size_t slotCap = std::max<size_t>(slotCap_, n_ + entries);
  size_t textCap = std::max<size_t>(textCap_, textUsed_ + bytes);
  if (mem_ != nullptr) {
    // Growing again: leave room for as much once more.
    if (slotCap > slotCap_) slotCap = std::max<size_t>(slotCap, 2 * slotCap_);
    if (textCap > textCap_) textCap = std::max<size_t>(textCap, 2 * textCap_);
  }
  textCap = (textCap + 7) & ~size_t(7);
  size_t size = slotCap * sizeof(Slot) + textCap;

  // A table parsed into a message lives in the message's arena. One that
  // grows later, when that arena is no longer being filled, moves to the heap.
  MessageArena* current = CurrentArena();
  void* mem;
  MessageArena* arena = nullptr;
  if (current != nullptr && (arena_ == nullptr || arena_ == current)) {
    arena = current;
    mem = arena_ == current ? current->Extend(size, alignof(Slot)) : current->Allocate(size, alignof(Slot));
  } else {
    mem = ::operator new(size);
  }
  if (n_ > 0) std::memcpy(mem, mem_, n_ * sizeof(Slot));
  if (textUsed_ > 0) std::memcpy(static_cast<char*>(mem) + slotCap * sizeof(Slot), text(), textUsed_);
  // The old block goes back unless it is extended in the same arena.
  if (mem_ != nullptr && (arena_ != arena || arena == nullptr)) release();
  mem_ = mem;
  arena_ = arena;
  slotCap_ = static_cast<uint32_t>(slotCap);
  textCap_ = static_cast<uint32_t>(textCap);
}

std::pair<std::string_view, bool> HeaderParams::Get(std::string_view key) const {
  for (uint32_t i = 0; i < n_; i++) {
    if (Key(i) == key) return {Value(i), true};
  }
  return {std::string_view(), false};
}

HeaderParams& HeaderParams::Add(std::string_view key, std::string_view val) {
  present_ = true;
  for (uint32_t i = 0; i < n_; i++) {
    if (Key(i) == key) {
      // In place: the value's text is kept if it fits, else stored anew.
      Slot& s = slots()[i];
      if (val.size() <= s.valLen) {
        if (!val.empty()) std::memmove(text() + s.val, val.data(), val.size());
      } else {
        if (textUsed_ + val.size() > textCap_) {
          std::string keep(val);  // val may point into this table
          grow(0, keep.size());
          slots()[i].val = store(keep);
          slots()[i].valLen = static_cast<uint32_t>(keep.size());
          return *this;
        }
        s.val = store(val);
      }
      s.valLen = static_cast<uint32_t>(val.size());
      return *this;
    }
  }
  if (n_ == slotCap_ || textUsed_ + key.size() + val.size() > textCap_) {
    std::string keep;  // key and val may point into this table
    keep.reserve(key.size() + val.size());
    keep.append(key).append(val);
    grow(n_ == 0 ? 4 : 1, n_ == 0 ? std::max<size_t>(keep.size(), 48) : keep.size());
    key = std::string_view(keep).substr(0, key.size());
    val = std::string_view(keep).substr(key.size());
    return append(key, val);
  }
  return append(key, val);
}

HeaderParams& HeaderParams::Remove(std::string_view key) {
  for (uint32_t i = 0; i < n_; i++) {
    if (Key(i) == key) {
      // The text stays where it is; only the slots close up.
      std::memmove(slots() + i, slots() + i + 1, (n_ - i - 1) * sizeof(Slot));
      n_--;
      break;
    }
  }
  return *this;
}

bool HeaderParams::Has(std::string_view key) const { return Get(key).second; }

HeaderParams HeaderParams::Clone() const {
  HeaderParams p = *this;
  p.present_ = true;
  return p;
}

std::unordered_map<std::string, std::string> HeaderParams::Items() const {
  std::unordered_map<std::string, std::string> items;
  for (uint32_t i = 0; i < n_; i++) items.emplace(Key(i), Value(i));
  return items;
}

std::vector<std::string> HeaderParams::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(n_);
  for (uint32_t i = 0; i < n_; i++) keys.emplace_back(Key(i));
  return keys;
}

std::string HeaderParams::ToString(char sep) const {
  std::string out;
  if (n_ == 0) return out;
  size_t n = 0;
  for (uint32_t i = 0; i < n_; i++) n += slots()[i].keyLen + slots()[i].valLen + 4;
  out.reserve(n);
  ToStringWrite(sep, out);
  return out;
}

void HeaderParams::ToStringWrite(char sep, std::string& buffer) const {
  for (uint32_t i = 0; i < n_; i++) {
    if (i > 0) buffer.push_back(sep);
    buffer.append(Key(i));
    std::string_view v = Value(i);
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
  if (n_ != other.n_) return false;
  for (uint32_t i = 0; i < n_; i++) {
    auto [ov, ok] = other.Get(Key(i));
    if (!ok || ov != Value(i)) return false;
  }
  return true;
}

}  // namespace braxo::sip
