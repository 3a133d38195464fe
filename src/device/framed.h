// Framed property lists: a 4-byte big-endian length and that many bytes of property list.
// Lockdown and the services that speak property lists use them.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/cancel.h"
#include "plist/plist.h"
#include "stream.h"

namespace kelvane::device {

inline constexpr std::uint32_t kMaxFrame = 32u << 20;

// Writes one XML message within 30 seconds.
[[nodiscard]] Status sendFramedPlist(Stream& s, const plist::Dict& message, const Cancel& c);
// Reads one message within `timeout`; a length outside 1..32 MiB fails as "bad plist frame
// length " followed by the length.
[[nodiscard]] Result<plist::Dict> readFramedPlist(Stream& s, std::chrono::milliseconds timeout, const Cancel& c);

}  // namespace kelvane::device
