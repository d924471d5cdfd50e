#include "pkg/braxo/sip/message_arena.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace braxo::sip {

namespace {

// The first block holds a typical received message with its headers; a
// larger one gets further blocks of the same size (or of its own size for
// one big object).
constexpr size_t kBlockSize = 4096;
constexpr size_t kMaxAlign = alignof(std::max_align_t);

thread_local MessageArena* t_current = nullptr;

// The batch of this thread: its arena and the releases counted so far.
thread_local MessageArena* t_batchArena = nullptr;
thread_local uint64_t t_batchCount = 0;

constexpr size_t roundUp(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

constexpr size_t kHead = roundUp(sizeof(MessageArena), kMaxAlign);

// Each thread keeps the first blocks of the last few arenas it freed for the
// next ones it opens: a thread that parses message after message (a read of
// several datagrams, whose messages it also lets go of) then takes no heap
// call for them. The keeper frees them when the thread ends.
constexpr size_t kSpares = 4;
thread_local void* t_spares[kSpares] = {};
thread_local size_t t_spareCount = 0;
thread_local bool t_spareOpen = true;  // false once the keeper is gone
struct spareKeeper {
  ~spareKeeper() {
    for (size_t i = 0; i < t_spareCount; ++i) std::free(t_spares[i]);
    t_spareCount = 0;
    t_spareOpen = false;
  }
};
thread_local spareKeeper t_keeper;

}  // namespace

MessageArena* MessageArena::Open() {
  void* mem = t_spareCount > 0 ? t_spares[--t_spareCount] : nullptr;
  if (mem == nullptr) {
    mem = std::malloc(kHead + kBlockSize);
    if (mem == nullptr) throw std::bad_alloc();
  }
  auto* a = new (mem) MessageArena();
  a->next_ = static_cast<char*>(mem) + kHead;
  a->end_ = a->next_ + kBlockSize;
  return a;
}

void* MessageArena::Allocate(size_t n, size_t align) {
  auto p = reinterpret_cast<uintptr_t>(next_);
  auto at = reinterpret_cast<char*>(roundUp(p, align));
  if (at + n > end_) return grow(n, align);
  next_ = at + n;
  placed_++;
  return at;
}

void* MessageArena::grow(size_t n, size_t align) {
  constexpr size_t head = roundUp(sizeof(Block), kMaxAlign);
  size_t size = n + align > kBlockSize ? n + align : kBlockSize;
  void* mem = std::malloc(head + size);
  if (mem == nullptr) throw std::bad_alloc();
  auto* b = static_cast<Block*>(mem);
  b->next = blocks_;
  b->size = size;
  blocks_ = b;
  next_ = static_cast<char*>(mem) + head;
  end_ = next_ + size;
  return Allocate(n, align);
}

bool MessageArena::Holds(const void* p) const noexcept {
  auto at = static_cast<const char*>(p);
  auto first = reinterpret_cast<const char*>(this) + kHead;
  if (at >= first && at < first + kBlockSize) return true;
  constexpr size_t head = roundUp(sizeof(Block), kMaxAlign);
  for (const Block* b = blocks_; b != nullptr; b = b->next) {
    auto start = reinterpret_cast<const char*>(b) + head;
    if (at >= start && at < start + b->size) return true;
  }
  return false;
}

void MessageArena::Deallocate() noexcept {
  if (t_batchArena == this) {
    t_batchCount++;
    return;
  }
  release(1);
}

void MessageArena::Close() noexcept {
  uint64_t bias = kOpen - placed_;
  if (refs_.fetch_sub(bias, std::memory_order_acq_rel) == bias) free();
}

void MessageArena::free() noexcept {
  for (Block* b = blocks_; b != nullptr;) {
    Block* next = b->next;
    std::free(b);
    b = next;
  }
  this->~MessageArena();
  if (t_spareCount < kSpares && t_spareOpen) {
    (void)&t_keeper;  // registers the keeper of this thread
    t_spares[t_spareCount++] = this;
  } else {
    std::free(this);
  }
}

MessageArena* CurrentArena() noexcept { return t_current; }

ArenaReleaseBatch::ArenaReleaseBatch(MessageArena* arena) noexcept
    : prevArena_(t_batchArena), prevCount_(t_batchCount) {
  t_batchArena = arena;
  t_batchCount = 0;
}

ArenaReleaseBatch::~ArenaReleaseBatch() {
  MessageArena* arena = t_batchArena;
  uint64_t n = t_batchCount;
  t_batchArena = prevArena_;
  t_batchCount = prevCount_;
  if (arena != nullptr && n > 0) arena->release(n);
}

ArenaScope::ArenaScope(MessageArena* arena) noexcept : prev_(t_current) { t_current = arena; }
ArenaScope::~ArenaScope() { t_current = prev_; }
void ArenaScope::Use(MessageArena* arena) noexcept { t_current = arena; }

}  // namespace braxo::sip
