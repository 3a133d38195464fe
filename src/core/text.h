// Small text helpers over UTF-8 that several subsystems share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t cp;       // kReplacementChar when the bytes are not valid UTF-8
  std::size_t size;  // bytes taken; an invalid byte is taken on its own
  bool valid;
};

// Decodes the code point that starts at s[i] (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid, as is a sequence cut short.
inline Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  if (s.size() - i < n) return {kReplacementChar, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementChar, 1, false};
  return {cp, n, true};
}

// Decodes UTF-8 into code points (decodeRune); each invalid byte becomes U+FFFD.
std::u32string decodeUTF8(std::string_view s);
void appendUTF8(std::string& out, char32_t c);
std::string encodeUTF8(std::u32string_view s);

// Unicode white space, as separators between words.
bool isSpace(char32_t c);
std::string trimSpace(std::string_view s);
// Unicode lower case, so that Cyrillic compares as Latin does.
std::string lowerUnicode(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
bool iequalsASCII(std::string_view a, std::string_view b);

// Compares dotted versions ("16.4.1") part by part as integers, a missing or non-numeric part
// counting as 0: negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hexLower(std::string_view bytes);

}  // namespace kelvane
