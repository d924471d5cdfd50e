#include "pkg/braxo/sip/sip.hpp"

#include <fmt/format.h>

#include <mutex>

#include "pkg/base/log.hpp"
#include "pkg/base/random.hpp"

namespace braxo::sip {

namespace {

constexpr char letterBytes[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

const base::Error& errMissingCallID() {
  static const base::Error& e = *new base::Error(base::New("missing Call-ID header"));
  return e;
}
const base::Error& errMissingTo() {
  static const base::Error& e = *new base::Error(base::New("missing To header"));
  return e;
}
const base::Error& errMissingToTag() {
  static const base::Error& e = *new base::Error(base::New("missing tag param in To header"));
  return e;
}
const base::Error& errMissingFrom() {
  static const base::Error& e = *new base::Error(base::New("missing From header"));
  return e;
}
const base::Error& errMissingFromTag() {
  static const base::Error& e = *new base::Error(base::New("missing tag param in From header"));
  return e;
}

std::mutex tracerMu;
std::shared_ptr<SIPTracer> tracerHolder;
std::atomic<SIPTracer*> siptracer{nullptr};

}  // namespace

std::atomic<bool> SIPDebug{false};

const std::string& RandStringBytesMask(std::string& sb, int n) {
  if (n <= 0) return sb;
  sb.reserve(sb.size() + static_cast<size_t>(n));
  int64_t cache = base::Int63();
  int remain = letterIdxMax;
  for (int i = n; i > 0;) {
    if (remain == 0) {
      cache = base::Int63();
      remain = letterIdxMax;
    }
    int64_t idx = cache & letterIdxMask;
    if (idx < 62) {
      sb.push_back(letterBytes[idx]);
      i--;
    }
    cache >>= letterIdxBits;
    remain--;
  }
  return sb;
}

std::string GenerateTagN(int n) {
  std::string sb;
  RandStringBytesMask(sb, n);
  return sb;
}

void generateBranchStringWrite(std::string& sb, int n) {
  sb.reserve(sb.size() + static_cast<size_t>(n < 0 ? 0 : n) + 8);
  sb.append("z9hG4bK");
  sb.push_back('.');
  RandStringBytesMask(sb, n);
}

std::string GenerateBranchN(int n) {
  std::string sb;
  generateBranchStringWrite(sb, n);
  return sb;
}

std::string MakeDialogID(std::string_view callID, std::string_view innerID, std::string_view externalID) {
  std::string out;
  out.reserve(callID.size() + innerID.size() + externalID.size() + 2 * TxSeperator.size());
  out.append(callID).append(TxSeperator).append(innerID).append(TxSeperator).append(externalID);
  return out;
}

base::Result<void> getDialogIDFromMessage(const Message& msg, std::string& callId, std::string& toHeaderTag,
                                    std::string& fromHeaderTag) {
  auto callid = msg.CallID();
  if (!callid) return errMissingCallID();
  auto to = msg.To();
  if (!to) return errMissingTo();
  auto [toTag, toOk] = to->Params.Get("tag");
  if (!toOk) return errMissingToTag();
  auto from = msg.From();
  if (!from) return errMissingFrom();
  auto [fromTag, fromOk] = from->Params.Get("tag");
  if (!fromOk) return errMissingFromTag();
  callId = callid->Text();
  toHeaderTag.assign(toTag);
  fromHeaderTag.assign(fromTag);
  return {};
}

base::Result<std::string> MakeDialogIDFromResponse(const Response& msg) {
  std::string callID, toTag, fromTag;
  if (auto st = getDialogIDFromMessage(msg, callID, toTag, fromTag); !st.ok()) return st.error();
  return MakeDialogID(callID, toTag, fromTag);
}

base::Result<std::string> UASReadRequestDialogID(const Request& msg) {
  std::string callID, toTag, fromTag;
  if (auto st = getDialogIDFromMessage(msg, callID, toTag, fromTag); !st.ok()) return st.error();
  return MakeDialogID(callID, toTag, fromTag);
}

base::Result<std::string> UACReadRequestDialogID(const Request& msg) {
  std::string callID, toTag, fromTag;
  if (auto st = getDialogIDFromMessage(msg, callID, toTag, fromTag); !st.ok()) return st.error();
  return MakeDialogID(callID, fromTag, toTag);
}

void SetSIPTracer(std::shared_ptr<SIPTracer> tracer) {
  std::lock_guard<std::mutex> lock(tracerMu);
  siptracer.store(tracer.get(), std::memory_order_release);
  // The previous tracer is kept alive: a hook may still be running on it.
  static std::vector<std::shared_ptr<SIPTracer>> retired;
  if (tracerHolder) retired.push_back(std::move(tracerHolder));
  tracerHolder = std::move(tracer);
}

void logSIPRead(std::string_view transport, std::string_view laddr, std::string_view raddr,
                std::string_view sipmsg) {
  if (SIPTracer* t = siptracer.load(std::memory_order_acquire)) {
    t->TraceRead(transport, laddr, raddr, sipmsg);
    return;
  }
  base::Logger l = base::Default();
  if (!l.Enabled(base::Level::Debug)) return;
  l.Debug(fmt::format("{} read from {} <- {}:\n{}", transport, laddr, raddr, sipmsg));
}

void logSIPWrite(std::string_view transport, std::string_view laddr, std::string_view raddr,
                 std::string_view sipmsg) {
  if (SIPTracer* t = siptracer.load(std::memory_order_acquire)) {
    t->TraceWrite(transport, laddr, raddr, sipmsg);
    return;
  }
  base::Logger l = base::Default();
  if (!l.Enabled(base::Level::Debug)) return;
  l.Debug(fmt::format("{} write to {} -> {}:\n{}", transport, laddr, raddr, sipmsg));
}

}  // namespace braxo::sip
