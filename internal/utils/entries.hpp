#pragma once
// Readers and writers of the values kept in the softphones and alive buckets,
// and the one JSON reader for text from outside (bucket values, request
// bodies). Parse errors never quote the text they read: bucket values carry
// PBX passwords and request bodies come from anyone on the bus, so an error
// says what was wrong and at which byte offset, never what was there.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace calvox::utils {

// Reads a JSON text of at most kMaxEnvelopeSize bytes. Errors:
// "failed to unmarshal JSON: invalid JSON at offset N" and
// "failed to unmarshal JSON: body of N bytes is larger than the limit of M
// bytes".
base::Result<nlohmann::json> ParseJSON(std::string_view text);

// A softphones entry (key: the user hash): the user's PBX account.
// Password is a secret: never log it.
struct PhoneInfo {
  std::string Host;
  int64_t Port = 0;
  std::string Protocol;
  std::string Password;
  std::string Location;  // the IP address that the router maps to a location
  std::string Type;
};

// Reads a softphones entry: a JSON object whose keys match the fields'
// names ("host", "port", "protocol", "password", "location", "type")
// without regard to case, later keys winning; other keys are ignored, a
// missing key or null leaves the empty text or 0, and a value of another
// JSON type (a port as a string or with a fraction) makes the entry invalid.
base::Result<PhoneInfo> ParsePhoneInfo(std::string_view value);

// An alive entry (key: the location name).
struct KeepAlivePayload {
  std::string LastSeen;  // local wall-clock time "YYYY-MM-DD HH:MM:SS"
  std::string Version;
  std::vector<std::string> RunningCalVoxs;  // user names
};

// Reads an alive entry with the same key rules ("last_seen", "version",
// "running_calvoxs"); a missing or null running_calvoxs is an empty list.
base::Result<KeepAlivePayload> ParseKeepAlivePayload(std::string_view value);

// {"last_seen":"…","version":"…","running_calvoxs":[…]}: no blanks, keys in
// this order, the list never null.
std::string MarshalKeepAlivePayload(const KeepAlivePayload& payload);

// True for a non-empty user part of a SIP URI as RFC 3261 writes it:
// letters, digits, the marks -_.!~*'() , the user-unreserved &=+$,;?/ and
// %HH escapes. Dial numbers and transfer targets must be one.
bool IsSipUser(std::string_view user);

}  // namespace calvox::utils
