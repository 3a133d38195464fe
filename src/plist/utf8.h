// What XML allows of the code points that decodeRune (core/text.h) reads, shared by the XML
// writer (which must replace what XML cannot carry) and the XML tokenizer (which refuses what
// a conforming reader refuses).
#pragma once

#include "core/text.h"

namespace kelvane::plist::detail {

// The Char production of XML 1.0: what a document may contain, written or escaped.
inline bool isXMLChar(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace kelvane::plist::detail
