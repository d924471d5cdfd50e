#include "pkg/braxo/sip/sip.hpp"

#include <fmt/format.h>

#include <vector>

#include "pkg/base/log.hpp"
#include "pkg/base/mutex.hpp"
#include "pkg/base/random.hpp"

namespace braxo::sip {

namespace {

constexpr char letterBytes[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

const base::Error& errMissingCallID() {
  return base::Sentinel([] { return "missing Call-ID header"; });
}
const base::Error& errMissingTo() {
  return base::Sentinel([] { return "missing To header"; });
}
const base::Error& errMissingToTag() {
  return base::Sentinel([] { return "missing tag param in To header"; });
}
const base::Error& errMissingFrom() {
  return base::Sentinel([] { return "missing From header"; });
}
const base::Error& errMissingFromTag() {
  return base::Sentinel([] { return "missing tag param in From header"; });
}

base::Mutex tracerMu;
std::shared_ptr<SIPTracer> tracerHolder GUARDED_BY(tracerMu);
// Earlier tracers, kept alive: a hook may still be running on one.
std::vector<std::shared_ptr<SIPTracer>> retiredTracers GUARDED_BY(tracerMu);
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
  base::MutexLock lock(tracerMu);
  siptracer.store(tracer.get(), std::memory_order_release);
  if (tracerHolder) retiredTracers.push_back(std::move(tracerHolder));
  tracerHolder = std::move(tracer);
}

void logSIPRead(std::string_view transport, std::string_view laddr, std::string_view raddr, std::string_view sipmsg) {
  if (SIPTracer* t = siptracer.load(std::memory_order_acquire)) {
    t->TraceRead(transport, laddr, raddr, sipmsg);
    return;
  }
  base::Logger l = base::Default();
  if (!l.Enabled(base::Level::Debug)) return;
  l.Debug(fmt::format("{} read from {} <- {}:\n{}", transport, laddr, raddr, sipmsg));
}

void logSIPWrite(std::string_view transport, std::string_view laddr, std::string_view raddr, std::string_view sipmsg) {
  if (SIPTracer* t = siptracer.load(std::memory_order_acquire)) {
    t->TraceWrite(transport, laddr, raddr, sipmsg);
    return;
  }
  base::Logger l = base::Default();
  if (!l.Enabled(base::Level::Debug)) return;
  l.Debug(fmt::format("{} write to {} -> {}:\n{}", transport, laddr, raddr, sipmsg));
}

}  // namespace braxo::sip
