// Three-number versions as ipatool and its releases write them.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::ipatool {

// The first "X.Y.Z" (digits only) in the text, or empty.
std::string versionIn(std::string_view text);

// True only when both are exactly three non-negative decimal numbers and the candidate is
// greater at the first number that differs. Equal or unreadable versions are never newer.
bool newerVersion(std::string_view candidate, std::string_view current);

}  // namespace kelvane::ipatool
