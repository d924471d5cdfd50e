#pragma once
// The header section of a message: the ordered list of its headers plus a
// quick reference for eleven typed headers.
//
// AppendHeader keeps the first Via, Route and Record-Route and the last of
// every other typed header as the reference. For Via, Route and Record-Route
// the reference is always the first header of its kind in list order,
// whichever operation added it; PrependHeader, ReplaceHeader and
// AppendHeaderAfter make the header they add the reference of the other
// kinds. Look-ups ignore ASCII case; edits compare names exactly.
//
// A typed accessor whose reference is unset parses the first header of its
// name (full, then compact) on first use and keeps the result. Several tasks
// may read one message through the accessors at once (a lazy parse takes a
// lock); editing a message is for one task at a time, with no readers.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/headers.hpp"
#include "pkg/braxo/sip/message_arena.hpp"

namespace braxo::sip {

// The ordered header list of a container.
using HeaderList = std::vector<HeaderPtr, ArenaOrHeapAllocator<HeaderPtr>>;

class headers {
 public:
  // Room for the headers of a typical received message.
  headers() : headers(16) {}
  explicit headers(size_t reserve);
  headers(const headers&) = delete;
  headers& operator=(const headers&) = delete;
  virtual ~headers();

  void AppendHeader(HeaderPtr header);
  // Inserts header after the last header named exactly name; appends when
  // there is none or it is the last header.
  void AppendHeaderAfter(HeaderPtr header, std::string_view name);
  // The given headers, in order, go before the old list.
  void PrependHeader(std::vector<HeaderPtr> headers);
  void PrependHeader(HeaderPtr header);
  template <class... H>
  void PrependHeader(HeaderPtr first, HeaderPtr second, H... more) {
    PrependHeader(std::vector<HeaderPtr>{std::move(first), std::move(second), std::move(more)...});
  }
  // Replaces the first header whose Name equals header's Name exactly; no match changes nothing.
  void ReplaceHeader(HeaderPtr header);
  // Removes the first header named exactly name.
  bool RemoveHeader(std::string_view name);

  // The first header whose name matches without regard to ASCII case.
  HeaderPtr GetHeader(std::string_view name) const;
  // As GetHeader, name already lower-cased.
  HeaderPtr getHeader(std::string_view nameLower) const;
  std::vector<HeaderPtr> GetHeaders(std::string_view name) const;
  // The live list.
  const HeaderList& Headers() const { return headerOrder_; }
  std::vector<HeaderPtr> CloneHeaders() const;
  size_t HeaderCount() const { return headerOrder_.size(); }

  // Every header line with CRLF after each (an empty list writes one CRLF).
  std::string String() const;
  void StringWrite(std::string& buffer) const;

  // Typed accessors (nullptr when missing or unparsable).
  std::shared_ptr<CallIDHeader> CallID() const;
  std::shared_ptr<ViaHeader> Via() const;
  std::shared_ptr<FromHeader> From() const;
  std::shared_ptr<ToHeader> To() const;
  std::shared_ptr<CSeqHeader> CSeq() const;
  std::shared_ptr<MaxForwardsHeader> MaxForwards() const;
  std::shared_ptr<ContentLengthHeader> ContentLength() const;
  std::shared_ptr<ContentTypeHeader> ContentType() const;
  std::shared_ptr<ContactHeader> Contact() const;
  std::shared_ptr<RouteHeader> Route() const;
  std::shared_ptr<RecordRouteHeader> RecordRoute() const;
  // Parsed again on every call; never kept.
  std::shared_ptr<ReferToHeader> ReferTo() const;
  std::shared_ptr<ReferredByHeader> ReferredBy() const;

  // The Content-Length quick reference when set, without sharing it (valid
  // while the header stays in the list). A parsed message has it set
  // whenever it has a Content-Length.
  const ContentLengthHeader* contentLengthRef() const {
    return static_cast<const ContentLengthHeader*>(ref(kContentLength).load(std::memory_order_acquire));
  }

 protected:
  void setHeaderRef(const HeaderPtr& header);
  void unref(const HeaderPtr& header);

 private:
  // The quick references: plain pointers to headers of the list (so that
  // setting one costs no reference count), or to a lazily parsed header
  // owned by lazyOwners_. A slot is written by edits (no concurrent readers)
  // or once under lazyMu_ while it is null; its owner is stored before the
  // slot is published, so a reader that sees the slot may read its owner.
  // The owners are a separate, rarely needed array, which keeps a new
  // container small to set up.
  using Slot = std::atomic<Header*>;
  // An edit: h is in the list, or null.
  void setSlot(int slot, const HeaderPtr& h);
  // The shared header of a slot, or nullptr.
  HeaderPtr load(int slot) const;
  enum SlotIndex {
    kVia,
    kFrom,
    kTo,
    kCallID,
    kContact,
    kCSeq,
    kContentLength,
    kContentType,
    kRoute,
    kRecordRoute,
    kMaxForwards,
    kSlots
  };
  static int slotOf(HeaderKind k);
  template <class T>
  std::shared_ptr<T> lazy(int slot, std::initializer_list<std::string_view> names) const;
  // First header of kind k in list order (for the Via/Route/Record-Route rule).
  HeaderPtr firstOfKind(HeaderKind k) const;

  HeaderList headerOrder_;
  // The slots in two arrays, each small enough to be cleared with a few
  // vector stores (one array of eleven takes a slower string instruction).
  Slot& ref(int slot) const { return slot < 8 ? refsLow_[slot] : refsHigh_[slot - 8]; }
  mutable Slot refsLow_[8];
  mutable Slot refsHigh_[kSlots - 8];
  mutable std::atomic<HeaderPtr*> lazyOwners_{nullptr};  // kSlots owners, made on the first lazy parse
  MessageArena* arena_;                                  // the arena of a parsed message, or nullptr
  mutable base::Mutex lazyMu_;
};

// ASCII case functions: only bytes A-Z / a-z change.
std::string ASCIIToLower(std::string_view s);
std::string ASCIIToUpper(std::string_view s);
// ASCIIToLower, answering the common header names without building a text.
// The view stays valid while s does (or forever for the constant answers);
// scratch holds the built text otherwise.
std::string_view HeaderToLower(std::string_view s, std::string& scratch);
std::string HeaderToLower(std::string_view s);
// Equal without regard to ASCII case (no text built).
using base::EqualFoldASCII;

using HeaderContainer = headers;

}  // namespace braxo::sip
