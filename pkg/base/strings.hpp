#pragma once
// Text helpers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The %q form: the text in double quotes with Go-style escapes (\" \\ \a \b
// \f \n \r \t \v, \xNN for other control bytes and invalid UTF-8, \uNNNN for
// non-printable code points). Printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Unicode white space: ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);
// Trims leading and trailing Unicode white space from UTF-8 text.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns it and sets len (>= 1). An
// invalid sequence gives U+FFFD with len 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, char32_t r);

// Upper-casing: ASCII letters and the Latin-1 / Latin Extended-A ranges that
// have a simple one-to-one upper case; other code points are kept.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// Equal without regard to ASCII case (no text built); other bytes compare as they are.
bool EqualFoldASCII(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Splits on every occurrence of sep (like strings.Split); an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace base
