/*
 * Implements the shared UTF-8 helpers. decodeUTF8 turns bytes into code points through decodeRune.
 * trimSpace and lowerUnicode work on code points and re-encode the result with appendUTF8. The
 * version, ASCII and hex helpers work on bytes directly.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"

namespace kelvane {

std::u32string decodeUTF8(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    out.push_back(r.cp);
    // r.size is at least 1, so the loop always advances, even over invalid bytes.
    i += r.size;
  }
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  // Picks the shortest form. For example, U+00E9 (0xE9) falls below 0x800 and becomes the two
  // bytes 0xC3 0xA9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encodeUTF8(std::u32string_view s) {
  std::string out;
  // Each code point needs at least one byte, so this is a lower bound.
  out.reserve(s.size());
  for (char32_t c : s) appendUTF8(out, c);
  return out;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // Covers U+2000 through U+200A, the block of fixed-width spaces.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  std::u32string cps = decodeUTF8(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && isSpace(cps[b])) ++b;
  while (e > b && isSpace(cps[e - 1])) --e;
  // When nothing is trimmed, the original bytes come back unchanged.
  if (b == 0 && e == cps.size()) {
    // Nothing to trim: keep the original bytes (even invalid ones) untouched.
    return std::string(s);
  }
  // After trimming, the text is re-encoded from code points, so any invalid byte inside it comes
  // back as U+FFFD.
  return encodeUTF8(std::u32string_view(cps).substr(b, e - b));
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Lowering goes code point by code point through the platform. An invalid byte is lowered as
  // U+FFFD.
  for (char32_t c : decodeUTF8(s)) appendUTF8(out, platform::lowerCodePoint(c));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

int compareVersions(std::string_view a, std::string_view b) {
  auto part = [](std::string_view& s) -> std::uint64_t {
    // Splits off the leading part and consumes it from s, including the dot.
    std::size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    std::uint64_t v = 0;
    for (char c : p) {
      // A part with any non-digit counts as 0 as a whole: "1b" is 0, not 1.
      if (c < '0' || c > '9') return 0;
      // Saturates at 2^40, so huge parts cannot overflow but compare equal.
      v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), 1ull << 40);
    }
    return v;
  };
  // Runs while either string has parts left, so the shorter one supplies zeros: "16.4" equals
  // "16.4.0", and "16.10" is above "16.9".
  while (!a.empty() || !b.empty()) {
    std::uint64_t x = part(a), y = part(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool iequalsASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded; bytes at or above 0x80 must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string hexLower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high nibble comes first: byte 0xAB gives "ab".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace kelvane
