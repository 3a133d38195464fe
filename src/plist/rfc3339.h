// Dates as text: RFC 3339, the form of the date element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "plist/plist.h"

namespace kelvane::plist::detail {

// UTC, whole seconds (the fraction is cut off, so 23:59:59.9 stays in its second).
void appendRFC3339(std::string& out, Date d);
// "Z" or a numeric offset, fractional seconds allowed.
Result<Date> parseRFC3339(std::string_view text);

// Seconds plus nanoseconds since 1970 as a Date. Instants outside the roughly 584 years a
// 64-bit nanosecond count covers saturate at its ends rather than wrap around.
Date dateFromUnix(std::int64_t seconds, std::int64_t nanos);

}  // namespace kelvane::plist::detail
