#pragma once
// Memory for one received message. While a parser builds a message it places
// the message object and the headers it creates (each with its reference
// count) in a few large blocks instead of one heap block each, so building
// and dropping a message costs a handful of heap calls.
//
// Every object placed in an arena keeps the arena: the blocks are freed when
// the last of them is released, on whichever thread that happens. Only the
// task that opened an arena places objects in it, and only until it closes it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace braxo::sip {

class MessageArena {
 public:
  // A new arena, open for placing objects.
  static MessageArena* Open();
  // Room for n bytes aligned to align (at most alignof(std::max_align_t)).
  void* Allocate(size_t n, size_t align);
  // Room for an object already placed here that needs more (counted with
  // that object: it releases once for both).
  void* Extend(size_t n, size_t align) {
    void* p = Allocate(n, align);
    placed_--;
    return p;
  }
  // Whether p lies in one of the arena's blocks.
  bool Holds(const void* p) const noexcept;
  // One object placed here was released.
  void Deallocate() noexcept;
  // No more objects will be placed; frees the blocks when nothing placed lives.
  void Close() noexcept;

  MessageArena(const MessageArena&) = delete;
  MessageArena& operator=(const MessageArena&) = delete;

 private:
  struct Block {
    Block* next;
    size_t size;
  };
  MessageArena() = default;
  ~MessageArena() = default;
  friend class ArenaReleaseBatch;
  void* grow(size_t n, size_t align);
  void release(uint64_t n) noexcept {
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) free();
  }
  void free() noexcept;

  // While open the count carries a large bias (so releases during the
  // parse never reach zero); Close trades the bias for the number placed.
  static constexpr uint64_t kOpen = uint64_t(1) << 40;
  std::atomic<uint64_t> refs_{kOpen};
  uint64_t placed_ = 0;
  char* next_ = nullptr;  // free room in the current block
  char* end_ = nullptr;
  Block* blocks_ = nullptr;  // further blocks, newest first
};

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(MessageArena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(size_t n) { return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) noexcept { arena_->Deallocate(); }
  MessageArena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  MessageArena* arena_;
};

// The arena the parsers place new messages and headers in on this thread,
// or nullptr (the heap).
MessageArena* CurrentArena() noexcept;

// Storage for a container that lives in an arena (a message's header list):
// taken from that arena while it is the current one, else from the heap.
// Every block from the arena keeps it, as a placed object does. Copies of
// the container use the heap.
template <class T>
class ArenaOrHeapAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  ArenaOrHeapAllocator() noexcept = default;
  explicit ArenaOrHeapAllocator(MessageArena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaOrHeapAllocator(const ArenaOrHeapAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(size_t n) {
    if (arena_ != nullptr && arena_ == CurrentArena()) {
      return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (arena_ != nullptr && arena_->Holds(p)) {
      arena_->Deallocate();
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  ArenaOrHeapAllocator select_on_container_copy_construction() const noexcept { return ArenaOrHeapAllocator(); }
  MessageArena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ArenaOrHeapAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  MessageArena* arena_ = nullptr;
};

// Makes arena the current one for the scope's life.
class ArenaScope {
 public:
  explicit ArenaScope(MessageArena* arena) noexcept;
  ~ArenaScope();
  // Makes arena the current one until the scope ends.
  void Use(MessageArena* arena) noexcept;
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  MessageArena* prev_;
};

// While it lives, the objects of arena released on this thread are counted
// and handed on at once when it ends (one atomic operation instead of one
// each). A message drops its headers inside one. Deferring releases only
// delays freeing the blocks.
class ArenaReleaseBatch {
 public:
  explicit ArenaReleaseBatch(MessageArena* arena) noexcept;
  ~ArenaReleaseBatch();
  ArenaReleaseBatch(const ArenaReleaseBatch&) = delete;
  ArenaReleaseBatch& operator=(const ArenaReleaseBatch&) = delete;

 private:
  MessageArena* prevArena_;
  uint64_t prevCount_;
};

// A new T in the current arena, or on the heap when there is none.
template <class T, class... Args>
std::shared_ptr<T> NewInArena(Args&&... args) {
  if (MessageArena* a = CurrentArena()) {
    return std::allocate_shared<T>(ArenaAllocator<T>(a), std::forward<Args>(args)...);
  }
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace braxo::sip
