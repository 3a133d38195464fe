// File helpers for the data folder: private modes, whole-file writes that never leave a
// half-written file behind, and reads with a size limit.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace kelvane {

inline constexpr std::filesystem::perms kPrivateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kPrivateDir = std::filesystem::perms::owner_all;

// Creates the folder (and its parents) with mode 0700.
[[nodiscard]] Status makePrivateDir(const std::filesystem::path& dir);

// Writes `data` to `path` through a sibling "<name><aside>" and a rename, with `mode`.
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                     std::filesystem::perms mode = kPrivateFile, std::string_view aside = ".new");

// Reads a whole file of at most `limit` bytes; a larger file is an error.
[[nodiscard]] Result<std::string> readFileLimited(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace kelvane
