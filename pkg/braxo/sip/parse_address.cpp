/*
 * Parses the address headers: an optional display name, a URI in angle brackets or bare, and
 * header parameters after semicolons. A chain of small state functions does the work, each one
 * consuming its part and handing the rest of the text to the next. To, From and Referred-By treat
 * the whole text as one value, while Contact, Route, Record-Route and Refer-To first look for a
 * comma that ends the value and report its position, so that the caller can go on with the next.
 * Names stay views into the input until the parse has succeeded and are then copied.
 */
#include <fmt/format.h>

#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/parse_header.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

namespace {

// The error is made once, on first use, and never destroyed, so the reference stays valid even
// while the program shuts down.
const base::Error& errEmptyAddress() {
  static const base::Error& e = *new base::Error(base::New("Empty Address"));
  return e;
}
const base::Error& errNoURI() {
  static const base::Error& e = *new base::Error(base::New("No URI present"));
  return e;
}
const base::Error& errMissingEndBracket() {
  static const base::Error& e = *new base::Error(base::New("invalid uri, missing end bracket"));
  return e;
}
const base::Error& errDisplayNameQuotes() {
  static const base::Error& e = *new base::Error(base::New("invalid uri display name inside quotes"));
  return e;
}
const base::Error& errNoURIAfterDisplayName() {
  static const base::Error& e = *new base::Error(base::New("no uri after display name"));
  return e;
}

// The name-addr working record.
struct nameAddress {
  // A view into the parsed text, so it must be copied before that text goes away.
  std::string_view displayName;
  // Must not be null; it is written to without a check.
  Uri* uri;
  // May be null, in which case the parameters are scanned but dropped.
  HeaderParams* headerParams;
};

// Splits the text at semicolons and adds each piece that is not empty. After a closing bracket the
// text still starts with its semicolon, so ";tag=f1;lr" gives an empty first piece, which is
// skipped, then tag with value f1, then lr with an empty value.
void addressStateHeaderParams(nameAddress& a, std::string_view s) {
  // What is added is never longer than what is scanned.
  if (a.headerParams != nullptr && !s.empty()) a.headerParams->reserve(4, s.size());
  for (;;) {
    size_t e = s.find(';');
    std::string_view param = s.substr(0, e);
    if (a.headerParams != nullptr) {
      size_t eq = param.rfind('=');
      if (eq != std::string_view::npos && eq > 0) {
        a.headerParams->Add(param.substr(0, eq), param.substr(eq + 1));
      } else if (!param.empty()) {
        a.headerParams->Add(param, std::string_view());
      }
    }
    // The piece just handled ran to the end of the text, so it was the last.
    if (e == std::string_view::npos) return;
    s = s.substr(e + 1);
  }
}

// The text starts just after the opening bracket. Everything up to the closing one goes to
// ParseUri, so in "<sip:rr1;lr>" the lr belongs to the URI and not to the header.
base::Result<void> addressStateUriBracket(nameAddress& a, std::string_view s) {
  if (s.empty()) return errNoURI();
  size_t e = s.find('>');
  if (e == std::string_view::npos) return errMissingEndBracket();
  if (auto st = ParseUri(s.substr(0, e), *a.uri); !st.ok()) return st.error();
  addressStateHeaderParams(a, s.substr(e + 1));
  return {};
}

// Without brackets the first semicolon ends the URI: in "sip:bob@h;tag=1" the tag is a header
// parameter.
base::Result<void> addressStateUri(nameAddress& a, std::string_view s) {
  if (s.empty()) return errNoURI();
  size_t e = s.find(';');
  if (auto st = ParseUri(s.substr(0, e), *a.uri); !st.ok()) return st.error();
  // Without this test npos + 1 would wrap to 0, and the URI itself would be read as parameters.
  if (e != std::string_view::npos) addressStateHeaderParams(a, s.substr(e + 1));
  return {};
}

// The text starts after the opening quote; whole is the full value and serves only the error
// message.
base::Result<void> addressStateDisplayNameQuoted(nameAddress& a, std::string_view s, std::string_view whole) {
  bool escaped = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // The byte after a backslash is passed over, so an escaped quote does not end the name. Line
    // breaks are the exception and are refused. The backslashes stay in the stored name.
    if (escaped) {
      if (c == '\r' || c == '\n') {
        return base::New(fmt::format("invalid display name, not allowed to escape '0x{:02X}' in '{}'",
                                     static_cast<unsigned>(static_cast<unsigned char>(c)), whole));
      }
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (c != '"') continue;
    a.displayName = s.substr(0, i);
    std::string_view after = s.substr(i + 1);
    // Bytes between the closing quote and the bracket, usually a space, are passed over.
    for (size_t j = 0; j < after.size(); j++) {
      if (after[j] == '<') return addressStateUriBracket(a, after.substr(j + 1));
      if (after[j] == ';') return addressStateUri(a, after.substr(j + 1));
    }
    return errNoURIAfterDisplayName();
  }
  // The text ran out before a closing quote, which includes a last quote that was escaped.
  return errDisplayNameQuotes();
}

base::Result<void> parseNameAddress(nameAddress& a, std::string_view s) {
  static constexpr ByteSet start{'"', '<', ';'};
  // Whichever of the three bytes comes first decides the form. A semicolon ahead of any bracket
  // means a bare URI with parameters, and so does finding none of them, only without the
  // parameters.
  size_t i = start.Find(s);
  if (i < s.size() && s[i] == '"') return addressStateDisplayNameQuoted(a, s.substr(i + 1), s);
  if (i < s.size() && s[i] == '<') {
    // An unquoted name is whatever stands before the bracket; "<sip:a@h>" gives an empty one.
    a.displayName = trimSpace(s.substr(0, i));
    return addressStateUriBracket(a, s.substr(i + 1));
  }
  return addressStateUri(a, s);
}

// The name-addr value into uri and headerParams, its display name into displayName.
base::Result<void> parseAddressInto(std::string_view addressText, Uri& uri, HeaderParams* headerParams,
                             std::string& displayName) {
  if (addressText.empty()) return errEmptyAddress();
  nameAddress a{std::string_view(), &uri, headerParams};
  if (auto err = parseNameAddress(a, addressText); !err.ok()) return err.error();
  // Reached only on success, so after an error displayName still holds its old text.
  displayName.assign(a.displayName);
  return {};
}

// The end of the first value: a comma outside quotes and angle brackets.
struct valueEnd {
  size_t comma = std::string_view::npos;
  // The two flags tell the state where the scan stopped. When a comma was found both are false;
  // when none was, a true flag means an unterminated quote or bracket.
  bool inQuotes = false;
  bool inBrackets = false;
};
// In the text "Doe, J" <sip:a@h>, <sip:b@h> the comma inside the quotes is passed over and the one
// after the first closing bracket is returned.
valueEnd scanValue(std::string_view s) {
  static constexpr ByteSet special{'"', '<', '>', ','};
  valueEnd v;
  for (size_t i = special.Find(s); i < s.size(); i = special.Find(s, i + 1)) {
    char c = s[i];
    if (c == '"') {
      v.inQuotes = !v.inQuotes;
    } else if (!v.inQuotes && c == '<') {
      v.inBrackets = true;
    } else if (!v.inQuotes && c == '>') {
      v.inBrackets = false;
    } else if (c == ',' && !v.inQuotes && !v.inBrackets) {
      v.comma = i;
      return v;
    }
  }
  return v;
}

// Call this only when a comma was found. A caller that passes a place for the position gets
// success and the position; one that passes null gets an error that carries it.
base::Result<void> commaResult(size_t pos, size_t* comma) {
  if (comma != nullptr) {
    *comma = pos;
    return {};
  }
  return comaDetectedAt(pos);
}

template <class H>
base::Result<void> parseNameAddrHeader(std::string_view text, H& h, const char* wildcardHeader) {
  // The header may have been used before, and its old parameters would otherwise remain beside the
  // new ones.
  h.Params.Reset();
  if (auto err = parseAddressInto(text, h.Address, &h.Params, h.DisplayName); !err.ok()) return err.error();
  // This can be checked only after ParseUri has filled the address. parseContactHeader has no such
  // check.
  if (h.Address.Wildcard) {
    return base::New(fmt::format("wildcard uri not permitted in {}: header: {}", wildcardHeader, text));
  }
  return {};
}

}  // namespace

// Returns the display name. Parameters are added to headerParams without a reset, so entries
// already there are kept.
base::Result<std::string> ParseAddressValue(std::string_view addressText, Uri& uri, HeaderParams* headerParams) {
  std::string displayName;
  if (auto err = parseAddressInto(addressText, uri, headerParams, displayName); !err.ok()) return err.error();
  return displayName;
}

base::Result<void> parseToHeader(std::string_view headerText, ToHeader& h) {
  return parseNameAddrHeader(headerText, h, "to");
}
base::Result<void> parseFromHeader(std::string_view headerText, FromHeader& h) {
  return parseNameAddrHeader(headerText, h, "from");
}
base::Result<void> parseReferredByHeader(std::string_view headerText, ReferredByHeader& h) {
  return parseNameAddrHeader(headerText, h, "referred-by");
}

base::Result<void> parseContactHeader(std::string_view headerText, ContactHeader& h, size_t* comma) {
  // The scan comes first so that only the first value is parsed; with no comma, substr takes the
  // whole text.
  valueEnd v = scanValue(headerText);
  h.Params.Reset();
  if (base::Error err = parseAddressInto(headerText.substr(0, v.comma), h.Address, &h.Params, h.DisplayName).error(); !err.ok()) {
    return err;
  }
  // The header is already complete here, so it is usable even when the comma is reported as an
  // error.
  if (v.comma != std::string_view::npos) return commaResult(v.comma, comma);
  return {};
}

// Route, Record-Route and Refer-To: one bracketed address. An unterminated
// value is refused (never taken as an empty URI), and so is a URI without
// host: a request must never be routed to an empty host.
base::Result<void> parseRouteAddress(std::string_view headerText, Uri& uri, size_t* comma) {
  if (headerText.empty()) return errEmptyAddress();
  valueEnd v = scanValue(headerText);
  // Only a value that runs to the end can be unterminated, as a comma is never found inside quotes
  // or brackets.
  if (v.comma == std::string_view::npos) {
    if (v.inBrackets) return errMissingEndBracket();
    if (v.inQuotes) return errDisplayNameQuotes();
  }
  std::string displayName;  // not kept
  // Null drops parameters after the bracket: "<sip:p;lr>;x=1" keeps lr in the URI and loses x.
  if (auto err = parseAddressInto(headerText.substr(0, v.comma), uri, nullptr, displayName); !err.ok()) return err.error();
  if (uri.Host.empty()) return errEmptyAddress();
  if (v.comma != std::string_view::npos) return commaResult(v.comma, comma);
  return {};
}

base::Result<void> parseRouteHeader(std::string_view headerText, RouteHeader& h, size_t* comma) {
  return parseRouteAddress(headerText, h.Address, comma);
}
base::Result<void> parseRecordRouteHeader(std::string_view headerText, RecordRouteHeader& h, size_t* comma) {
  return parseRouteAddress(headerText, h.Address, comma);
}
base::Result<void> parseReferToHeader(std::string_view headerText, ReferToHeader& h, size_t* comma) {
  return parseRouteAddress(headerText, h.Address, comma);
}

}  // namespace braxo::sip
