// Three-number versions as ipatool and its releases write them.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::ipatool {

// The first "X.Y.Z" (digits only) in the text, or empty. Which of two is newer:
// newerVersion (core/version_compare.h).
std::string versionIn(std::string_view text);

}  // namespace kelvane::ipatool
