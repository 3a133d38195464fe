// Which of two release versions is newer, for the program's own releases and ipatool's alike:
// both are numbered "X.Y.Z".
#pragma once

#include <string_view>

namespace kelvane {

// True only when both are exactly three non-negative decimal numbers and the candidate is
// greater at the first number that differs. Equal or unreadable versions are never newer.
bool newerVersion(std::string_view candidate, std::string_view current);

}  // namespace kelvane
