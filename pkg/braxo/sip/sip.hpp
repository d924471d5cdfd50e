#pragma once
// Identifiers (branches, tags, dialog ids) and the message trace hooks.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/braxo/sip/message.hpp"
#include "pkg/braxo/sip/request.hpp"
#include "pkg/braxo/sip/response.hpp"

namespace braxo::sip {

inline constexpr int letterIdxBits = 6;
inline constexpr int64_t letterIdxMask = 63;
inline constexpr int letterIdxMax = 10;

// Joins the parts of dialog ids and transaction keys.
inline const std::string TxSeperator = "__";

// Appends n random characters of 0-9a-zA-Z to sb and returns sb.
const std::string& RandStringBytesMask(std::string& sb, int n);
std::string GenerateTagN(int n);
// Appends "z9hG4bK." and n random characters.
void generateBranchStringWrite(std::string& sb, int n);
std::string GenerateBranchN(int n);

std::string MakeDialogID(std::string_view callID, std::string_view innerID, std::string_view externalID);
// Call-ID, To tag, From tag.
base::Result<std::string> MakeDialogIDFromResponse(const Response& msg);
// Call-ID, To tag, From tag.
base::Result<std::string> UASReadRequestDialogID(const Request& msg);
// Call-ID, From tag, To tag.
base::Result<std::string> UACReadRequestDialogID(const Request& msg);
base::Result<void> getDialogIDFromMessage(const Message& msg, std::string& callId, std::string& toHeaderTag,
                                    std::string& fromHeaderTag);

// Message tracing: the connections call logSIPRead/logSIPWrite while
// SIPDebug is set. Both are set before the transports start.
extern std::atomic<bool> SIPDebug;

class SIPTracer {
 public:
  virtual ~SIPTracer() = default;
  virtual void TraceRead(std::string_view transport, std::string_view laddr, std::string_view raddr,
                         std::string_view sipmsg) = 0;
  virtual void TraceWrite(std::string_view transport, std::string_view laddr, std::string_view raddr,
                          std::string_view sipmsg) = 0;
};
// Installs (or, with nullptr, removes) the tracer.
void SetSIPTracer(std::shared_ptr<SIPTracer> tracer);

void logSIPRead(std::string_view transport, std::string_view laddr, std::string_view raddr,
                std::string_view sipmsg);
void logSIPWrite(std::string_view transport, std::string_view laddr, std::string_view raddr,
                 std::string_view sipmsg);

}  // namespace braxo::sip
