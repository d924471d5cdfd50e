#include "pkg/braxo/sip/header_container.hpp"

#include <initializer_list>

#include "pkg/base/log.hpp"
#include "pkg/braxo/sip/message_arena.hpp"
#include "pkg/braxo/sip/parse_header.hpp"

namespace braxo::sip {

namespace {

bool firstWins(HeaderKind k) { return k == HeaderKind::Via || k == HeaderKind::Route || k == HeaderKind::RecordRoute; }

// The value parsers as the lazy path calls them: a comma is an error here.
base::Result<void> lazyParse(std::string_view text, CallIDHeader& h) { return parseCallIdHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, ViaHeader& h) { return parseViaHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, FromHeader& h) { return parseFromHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, ToHeader& h) { return parseToHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, CSeqHeader& h) { return parseCSeqHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, MaxForwardsHeader& h) { return parseMaxForwardsHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, ContentLengthHeader& h) {
  return parseContentLengthHeader(text, h);
}
base::Result<void> lazyParse(std::string_view text, ContentTypeHeader& h) { return parseContentTypeHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, ContactHeader& h) { return parseContactHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, RouteHeader& h) { return parseRouteHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, RecordRouteHeader& h) { return parseRecordRouteHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, ReferToHeader& h) { return parseReferToHeader(text, h); }
base::Result<void> lazyParse(std::string_view text, ReferredByHeader& h) { return parseReferredByHeader(text, h); }

// Finds the first header of the names in order and parses its value into h.
template <class T>
bool parseHeaderLazy(const headers& hs, std::initializer_list<std::string_view> headerNames, T& h) {
  for (auto name : headerNames) {
    HeaderPtr found = hs.getHeader(name);
    if (!found) continue;
    base::Error err = lazyParse(found->Value(), h).error();
    if (!err.ok()) {
      base::Default().Debug("Lazy header parsing failed", "header", std::string(found->Name()), "error", err);
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

// A message built by a parser lives in the parser's arena.
headers::headers(size_t reserve)
    : headerOrder_(ArenaOrHeapAllocator<HeaderPtr>(CurrentArena())), arena_(CurrentArena()) {
  headerOrder_.reserve(reserve);
}

headers::~headers() {
  // The headers of a parsed message go back to its arena in one step.
  ArenaReleaseBatch batch(arena_);
  HeaderList().swap(headerOrder_);  // the list's storage goes back in the batch too
  delete[] lazyOwners_.load(std::memory_order_relaxed);
}

void headers::setSlot(int slot, const HeaderPtr& h) {
  if (HeaderPtr* owners = lazyOwners_.load(std::memory_order_relaxed)) owners[slot].reset();
  ref(slot).store(h.get(), std::memory_order_release);
}

int headers::slotOf(HeaderKind k) {
  switch (k) {
    case HeaderKind::Via:
      return kVia;
    case HeaderKind::From:
      return kFrom;
    case HeaderKind::To:
      return kTo;
    case HeaderKind::CallID:
      return kCallID;
    case HeaderKind::Contact:
      return kContact;
    case HeaderKind::CSeq:
      return kCSeq;
    case HeaderKind::ContentLength:
      return kContentLength;
    case HeaderKind::ContentType:
      return kContentType;
    case HeaderKind::Route:
      return kRoute;
    case HeaderKind::RecordRoute:
      return kRecordRoute;
    case HeaderKind::MaxForwards:
      return kMaxForwards;
    default:
      return -1;
  }
}

HeaderPtr headers::firstOfKind(HeaderKind k) const {
  for (const auto& h : headerOrder_) {
    if (h->Kind() == k) return h;
  }
  return nullptr;
}

void headers::setHeaderRef(const HeaderPtr& header) {
  int s = slotOf(header->Kind());
  if (s >= 0) setSlot(s, header);
}

void headers::unref(const HeaderPtr& header) {
  int s = slotOf(header->Kind());
  if (s >= 0) setSlot(s, nullptr);
}

void headers::AppendHeader(HeaderPtr header) {
  if (!header) return;
  HeaderKind k = header->Kind();
  int s = slotOf(k);
  if (s >= 0 && (!firstWins(k) || ref(s).load(std::memory_order_relaxed) == nullptr)) setSlot(s, header);
  headerOrder_.push_back(std::move(header));
}

void headers::AppendHeaderAfter(HeaderPtr header, std::string_view name) {
  if (!header) return;
  size_t idx = headerOrder_.size();
  for (size_t i = headerOrder_.size(); i-- > 0;) {
    if (headerOrder_[i]->Name() == name) {
      idx = i;
      break;
    }
  }
  if (idx == headerOrder_.size() || idx + 1 == headerOrder_.size()) {
    AppendHeader(std::move(header));
    return;
  }
  headerOrder_.insert(headerOrder_.begin() + static_cast<std::ptrdiff_t>(idx + 1), header);
  if (firstWins(header->Kind())) {
    setSlot(slotOf(header->Kind()), firstOfKind(header->Kind()));
  } else {
    setHeaderRef(header);
  }
}

void headers::PrependHeader(HeaderPtr header) { PrependHeader(std::vector<HeaderPtr>{std::move(header)}); }

void headers::PrependHeader(std::vector<HeaderPtr> hs) {
  bool seenFirst[kSlots] = {};
  HeaderList list;
  list.reserve(hs.size() + headerOrder_.size());
  for (auto& h : hs) {
    if (!h) continue;
    int s = slotOf(h->Kind());
    if (s >= 0) {
      if (!firstWins(h->Kind())) {
        setSlot(s, h);
      } else if (!seenFirst[s]) {
        seenFirst[s] = true;
        setSlot(s, h);
      }
    }
    list.push_back(std::move(h));
  }
  for (auto& h : headerOrder_) list.push_back(std::move(h));
  headerOrder_ = std::move(list);
}

void headers::ReplaceHeader(HeaderPtr header) {
  if (!header) return;
  auto name = header->Name();
  for (auto& h : headerOrder_) {
    if (h->Name() == name) {
      HeaderPtr old = std::move(h);
      h = header;
      if (firstWins(header->Kind())) {
        setSlot(slotOf(header->Kind()), firstOfKind(header->Kind()));
      } else {
        setHeaderRef(header);
      }
      // A replaced Via, Route or Record-Route of another kind leaves its slot stale.
      if (old->Kind() != header->Kind() && firstWins(old->Kind())) {
        setSlot(slotOf(old->Kind()), firstOfKind(old->Kind()));
      }
      return;
    }
  }
}

bool headers::RemoveHeader(std::string_view name) {
  for (size_t i = 0; i < headerOrder_.size(); i++) {
    if (headerOrder_[i]->Name() != name) continue;
    HeaderPtr removed = std::move(headerOrder_[i]);
    headerOrder_.erase(headerOrder_.begin() + static_cast<std::ptrdiff_t>(i));
    if (firstWins(removed->Kind())) {
      setSlot(slotOf(removed->Kind()), firstOfKind(removed->Kind()));
      return true;
    }
    unref(removed);
    for (size_t j = i; j < headerOrder_.size(); j++) {
      if (headerOrder_[j]->Name() == name) {
        setHeaderRef(headerOrder_[j]);
        break;
      }
    }
    return true;
  }
  return false;
}

HeaderPtr headers::GetHeader(std::string_view name) const {
  for (const auto& h : headerOrder_) {
    if (EqualFoldASCII(h->Name(), name)) return h;
  }
  return nullptr;
}

HeaderPtr headers::getHeader(std::string_view nameLower) const { return GetHeader(nameLower); }

std::vector<HeaderPtr> headers::GetHeaders(std::string_view name) const {
  std::vector<HeaderPtr> out;
  for (const auto& h : headerOrder_) {
    if (EqualFoldASCII(h->Name(), name)) out.push_back(h);
  }
  return out;
}

std::vector<HeaderPtr> headers::CloneHeaders() const {
  std::vector<HeaderPtr> out;
  out.reserve(headerOrder_.size());
  for (const auto& h : headerOrder_) out.push_back(HeaderClone(h));
  return out;
}

std::string headers::String() const {
  std::string out;
  out.reserve(headerOrder_.size() * 48 + 2);
  StringWrite(out);
  return out;
}

void headers::StringWrite(std::string& buffer) const {
  if (headerOrder_.empty()) {
    buffer.append("\r\n");
    return;
  }
  for (const auto& h : headerOrder_) {
    h->StringWrite(buffer);
    buffer.append("\r\n");
  }
}

HeaderPtr headers::load(int slot) const {
  Header* p = ref(slot).load(std::memory_order_acquire);
  if (p == nullptr) return nullptr;
  if (HeaderPtr* owners = lazyOwners_.load(std::memory_order_acquire); owners && owners[slot].get() == p) {
    return owners[slot];
  }
  for (const auto& h : headerOrder_) {
    if (h.get() == p) return h;
  }
  return nullptr;  // not reached: a slot refers to a header of the list
}

template <class T>
std::shared_ptr<T> headers::lazy(int slot, std::initializer_list<std::string_view> names) const {
  if (HeaderPtr p = load(slot)) return std::static_pointer_cast<T>(p);
  base::MutexLock lock(lazyMu_);
  if (HeaderPtr p = load(slot)) return std::static_pointer_cast<T>(p);
  auto h = std::make_shared<T>();
  if (!parseHeaderLazy(*this, names, *h)) return nullptr;
  HeaderPtr* owners = lazyOwners_.load(std::memory_order_relaxed);
  if (owners == nullptr) {
    owners = new HeaderPtr[kSlots];
    lazyOwners_.store(owners, std::memory_order_release);
  }
  owners[slot] = h;
  ref(slot).store(h.get(), std::memory_order_release);
  return h;
}

std::shared_ptr<CallIDHeader> headers::CallID() const { return lazy<CallIDHeader>(kCallID, {"call-id", "i"}); }
std::shared_ptr<ViaHeader> headers::Via() const { return lazy<ViaHeader>(kVia, {"via", "v"}); }
std::shared_ptr<FromHeader> headers::From() const { return lazy<FromHeader>(kFrom, {"from", "f"}); }
std::shared_ptr<ToHeader> headers::To() const { return lazy<ToHeader>(kTo, {"to", "t"}); }
std::shared_ptr<CSeqHeader> headers::CSeq() const { return lazy<CSeqHeader>(kCSeq, {"cseq"}); }
std::shared_ptr<MaxForwardsHeader> headers::MaxForwards() const {
  return lazy<MaxForwardsHeader>(kMaxForwards, {"max-forwards"});
}
std::shared_ptr<ContentLengthHeader> headers::ContentLength() const {
  return lazy<ContentLengthHeader>(kContentLength, {"content-length", "l"});
}
std::shared_ptr<ContentTypeHeader> headers::ContentType() const {
  return lazy<ContentTypeHeader>(kContentType, {"content-type", "c"});
}
std::shared_ptr<ContactHeader> headers::Contact() const { return lazy<ContactHeader>(kContact, {"contact", "m"}); }
std::shared_ptr<RouteHeader> headers::Route() const { return lazy<RouteHeader>(kRoute, {"route"}); }
std::shared_ptr<RecordRouteHeader> headers::RecordRoute() const {
  return lazy<RecordRouteHeader>(kRecordRoute, {"record-route"});
}

std::shared_ptr<ReferToHeader> headers::ReferTo() const {
  auto h = std::make_shared<ReferToHeader>();
  if (!parseHeaderLazy(*this, {"refer-to"}, *h)) return nullptr;
  return h;
}

std::shared_ptr<ReferredByHeader> headers::ReferredBy() const {
  auto h = std::make_shared<ReferredByHeader>();
  if (!parseHeaderLazy(*this, {"referred-by"}, *h)) return nullptr;
  return h;
}

}  // namespace braxo::sip
