// Dates as text: RFC 3339, the form of the date element.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "plist/plist.h"

namespace kelvane::plist::detail {

// UTC, whole seconds (the fraction is cut off, so 23:59:59.9 stays in its second).
void appendRFC3339(std::string& out, Date d);
// "Z" or a numeric offset, fractional seconds allowed.
[[nodiscard]] Result<Date> parseRFC3339(std::string_view text);

}  // namespace kelvane::plist::detail
