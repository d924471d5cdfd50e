/*
 * Turns JSON text into checked values and writes one of them back. The entry readers run the text
 * through parseAs, require an object, then walk its keys in document order, filling a local struct
 * that is returned only when no value was refused. The first value of a wrong type ends the walk
 * with an error, so no half-read entry gets out. MarshalKeepAlivePayload writes the form that
 * ParseKeepAlivePayload reads, and IsSipUser stands apart as a plain character check. Nothing here
 * keeps state between calls.
 */
#include "internal/utils/entries.hpp"

#include "internal/utils/string.hpp"
#include "pkg/base/strings.hpp"

namespace calvox::utils {

namespace {

using ojson = nlohmann::ordered_json;

// J picks the key order. The entry readers need ordered_json: in {"host":"a","Host":"b"} it yields
// Host last, so "b" wins, while plain json sorts "Host" before "host" and "a" would win.
template <class J>
base::Result<J> parseAs(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse; a text of exactly the limit still
  // passes.
  if (text.size() > kMaxEnvelopeSize) {
    return base::New("failed to unmarshal JSON: body of " + std::to_string(text.size()) +
                     " bytes is larger than the limit of " + std::to_string(kMaxEnvelopeSize) + " bytes");
  }
  try {
    // Both document types throw the same exception classes, so these handlers serve either J.
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // e.what() quotes the text next to the error: only the offset goes out.
    return base::New("failed to unmarshal JSON: invalid JSON at offset " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception&) {
    // Reached by errors that carry no byte position, such as a number too large for a double
    // (1e999).
    return base::New("failed to unmarshal JSON: invalid JSON");
  }
}

base::Error fieldError(const char* field, const char* want) {
  return base::New(std::string("invalid value for field ") + field + ": want " + want);
}

// Reads a text field; null leaves it as it is.
base::Result<void> readText(const ojson& v, const char* field, std::string& out) {
  // An earlier spelling of the key keeps its value: {"host":"a","Host":null} gives "a".
  if (v.is_null()) return {};
  if (!v.is_string()) return fieldError(field, "a string");
  out = v.get<std::string>();
  return {};
}

}  // namespace

base::Result<nlohmann::json> ParseJSON(std::string_view text) { return parseAs<nlohmann::json>(text); }

base::Result<PhoneInfo> ParsePhoneInfo(std::string_view value) {
  auto parsed = parseAs<ojson>(value);
  if (!parsed.ok()) return parsed.error();
  const ojson& obj = *parsed;
  if (!obj.is_object()) return base::New("softphone entry is not a JSON object");
  PhoneInfo out;
  for (const auto& [key, v] : obj.items()) {
    // Starts as success, so an unknown key falls through to the check below and is skipped.
    base::Result<void> st;
    if (base::EqualFoldASCII(key, "host")) {
      st = readText(v, "host", out.Host);
    } else if (base::EqualFoldASCII(key, "port")) {
      if (v.is_null()) continue;
      // The parser stores non-negative integers as unsigned, so only those can exceed int64_t;
      // 18446744073709551615 would turn into -1 without this test. The value is not held to the
      // range of UDP ports.
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
        st = fieldError("port", "an integer");
      } else {
        out.Port = v.get<int64_t>();
      }
    } else if (base::EqualFoldASCII(key, "protocol")) {
      st = readText(v, "protocol", out.Protocol);
    } else if (base::EqualFoldASCII(key, "password")) {
      st = readText(v, "password", out.Password);
    } else if (base::EqualFoldASCII(key, "location")) {
      st = readText(v, "location", out.Location);
    } else if (base::EqualFoldASCII(key, "type")) {
      st = readText(v, "type", out.Type);
    }
    if (!st.ok()) return st.error();
  }
  return out;
}

base::Result<KeepAlivePayload> ParseKeepAlivePayload(std::string_view value) {
  auto parsed = parseAs<ojson>(value);
  if (!parsed.ok()) return parsed.error();
  const ojson& obj = *parsed;
  if (!obj.is_object()) return base::New("alive entry is not a JSON object");
  KeepAlivePayload out;
  for (const auto& [key, v] : obj.items()) {
    base::Result<void> st;
    if (base::EqualFoldASCII(key, "last_seen")) {
      st = readText(v, "last_seen", out.LastSeen);
    } else if (base::EqualFoldASCII(key, "version")) {
      st = readText(v, "version", out.Version);
    } else if (base::EqualFoldASCII(key, "running_calvoxs")) {
      // Unlike null for a text field, null here drops a list read from an earlier spelling of the
      // key.
      if (v.is_null()) {
        out.RunningCalVoxs.clear();
        continue;
      }
      if (!v.is_array()) return fieldError("running_calvoxs", "an array of strings");
      std::vector<std::string> names;
      names.reserve(v.size());
      for (const auto& n : v) {
        if (n.is_null()) {
          // A null element becomes an empty name and keeps its place: ["a",null] gives {"a",""}.
          names.emplace_back();
        } else if (n.is_string()) {
          names.push_back(n.get<std::string>());
        } else {
          return fieldError("running_calvoxs", "an array of strings");
        }
      }
      out.RunningCalVoxs = std::move(names);
    }
    if (!st.ok()) return st.error();
  }
  return out;
}

std::string MarshalKeepAlivePayload(const KeepAlivePayload& payload) {
  ojson obj = ojson::object();
  obj["last_seen"] = payload.LastSeen;
  obj["version"] = payload.Version;
  // Set before the loop so that an empty list is still written, as [].
  obj["running_calvoxs"] = ojson::array();
  for (const auto& n : payload.RunningCalVoxs) obj["running_calvoxs"].push_back(n);
  // Indent -1 keeps the text on one line. With the replace handler, invalid UTF-8 in a name comes
  // out as U+FFFD; the default handler would throw.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool IsSipUser(std::string_view user) {
  if (user.empty()) return false;
  static constexpr std::string_view kMarks = "-_.!~*'()&=+$,;?/";
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < user.size(); ++i) {
    char c = user[i];
    if (alnum(c) || kMarks.find(c) != std::string_view::npos) continue;
    // '%' is not among the marks, so it passes only with two hex digits behind it. In "a%2" i is 1
    // and 1 + 2 < 3 fails, so it is refused; in "a%20b" i moves to 3 and the loop's own step goes
    // on to 'b'.
    if (c == '%' && i + 2 < user.size() && hex(user[i + 1]) && hex(user[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace calvox::utils
