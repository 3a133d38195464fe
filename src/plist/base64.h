// Standard Base64 (RFC 4648 alphabet, "=" padding) for the data element.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kelvane::plist::detail {

void appendBase64(std::string& out, std::string_view bytes);
// Strict about the alphabet and the padding: the text must come in whole groups of four.
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

}  // namespace kelvane::plist::detail
