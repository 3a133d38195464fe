// Small text helpers over UTF-8 that several subsystems share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Decodes UTF-8 into code points; each invalid byte becomes U+FFFD.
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

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hexLower(std::string_view bytes);

}  // namespace kelvane
