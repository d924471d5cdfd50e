#include "pkg/braxo/sip/header_params.hpp"
#include "pkg/braxo/sip/textwrite.hpp"

namespace braxo::sip {

namespace {

// The first of a, b or c at or after i (s.size() when none).
inline size_t findAny(std::string_view s, size_t i, char a, char b, char c) {
  return FindAny3(s.data(), i, s.size(), a, b, c);
}

}  // namespace

// The scanner moves through the states key, equal (in the key), value and
// quote (in a quoted value); it is written as one scan per state so that
// the bytes between the characters that end a state are skipped at once.
// An ending byte stops the scan in every state, inside quotes too.
size_t UnmarshalParams(std::string_view s, char seperator, char ending, HeaderParams& p) {
  s = trimLeftSpace(s);
  p.MakePresent();
  const size_t n = s.size();
  // What is added is never longer than what is scanned.
  if (n > 0) p.reserve(4, n);
  size_t i = 0;
  while (i < n) {
    // paramsStateKey: the byte here starts the key, whatever it is.
    if (s[i] == ending) return i;
    const size_t keyStart = i++;

    // paramsStateEqual.
    i = findAny(s, i, ending, seperator, '=');
    if (i == n || s[i] != '=') {
      p.Add(s.substr(keyStart, i - keyStart), std::string_view());
      if (i == n || s[i] == ending) return i;
      i++;  // the separator
      continue;
    }
    const size_t equal = i++;
    std::string_view key = s.substr(keyStart, equal - keyStart);

    // paramsStateValue.
    i = findAny(s, i, ending, seperator, '"');
    if (i == n || s[i] != '"') {
      p.Add(key, s.substr(equal + 1, i - equal - 1));
      if (i == n || s[i] == ending) return i;
      i++;
      continue;
    }
    const size_t quote = i++;

    // paramsStateQuote.
    i = findAny(s, i, ending, '"', '"');
    if (i == n || s[i] == ending) {
      // Unterminated: the value keeps its opening quote.
      p.Add(key, s.substr(equal + 1, i - equal - 1));
      return i;
    }
    p.Add(key, s.substr(quote + 1, i - quote - 1));
    // What follows the closing quote up to the next separator is skipped.
    i = findAny(s, i + 1, seperator, ending, ending);
    if (i >= n || s[i] == ending) return i;
    i++;
  }
  return i;
}

}  // namespace braxo::sip
