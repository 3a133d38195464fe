// Takes the ipatool executable out of a release archive (gzip-compressed tar).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace kelvane::ipatool {

inline constexpr std::uint64_t kMaxToolSize = 512ull << 20;

// Writes the first regular file whose base name `wanted` accepts to `target` (created or
// truncated, executable). An entry larger than `limit` fails rather than leaving a cut-off
// executable; so does an archive without such an entry.
[[nodiscard]] Status extractTool(const std::filesystem::path& archive, const std::filesystem::path& target,
                                 const std::function<bool(std::string_view baseName)>& wanted,
                                 std::uint64_t limit = kMaxToolSize);

}  // namespace kelvane::ipatool
