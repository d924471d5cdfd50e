#include "pkg/base/strings.hpp"
#include "pkg/braxo/sip/header_params.hpp"

namespace braxo::sip {

size_t UnmarshalParams(std::string_view s, char seperator, char ending, HeaderParams& p) {
  s = base::TrimLeftSpace(s);
  p.MakePresent();
  int state = paramsStateKey;
  size_t keyStart = 0, equal = 0, quote = 0;
  size_t i = 0;
  const size_t n = s.size();
  for (; i < n; i++) {
    char c = s[i];
    if (c == ending) break;
    switch (state) {
      case paramsStateKey:
        keyStart = i;
        state = paramsStateEqual;
        break;
      case paramsStateEqual:
        if (c == seperator) {
          p.Add(s.substr(keyStart, i - keyStart), std::string_view());
          state = paramsStateKey;
        } else if (c == '=') {
          equal = i;
          state = paramsStateValue;
        }
        break;
      case paramsStateValue:
        if (c == '"') {
          quote = i;
          state = paramsStateQuote;
        } else if (c == seperator) {
          p.Add(s.substr(keyStart, equal - keyStart), s.substr(equal + 1, i - equal - 1));
          state = paramsStateKey;
        }
        break;
      case paramsStateQuote:
        if (c == '"') {
          p.Add(s.substr(keyStart, equal - keyStart), s.substr(quote + 1, i - quote - 1));
          state = paramsStateKey;
          // Skip what follows the closing quote up to the next separator.
          size_t j = i + 1;
          while (j < n && s[j] != seperator && s[j] != ending) j++;
          if (j >= n || s[j] == ending) {
            i = j;
            return i;
          }
          i = j;  // the separator; the next key starts after it
        }
        break;
      default:
        break;
    }
  }
  switch (state) {
    case paramsStateEqual:
      p.Add(s.substr(keyStart, i - keyStart), std::string_view());
      break;
    case paramsStateValue:
    case paramsStateQuote:
      p.Add(s.substr(keyStart, equal - keyStart), s.substr(equal + 1, i - equal - 1));
      break;
    default:
      break;
  }
  return i;
}

}  // namespace braxo::sip
