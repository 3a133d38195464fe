// File helpers for the data folder: private modes, whole-file writes that never leave a
// half-written file behind, and reads with a size limit.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace kelvane {

namespace fs = std::filesystem;

inline constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
inline constexpr fs::perms kPrivateDir = fs::perms::owner_all;

// Creates the folder (and its parents) with mode 0700.
Status makePrivateDir(const fs::path& dir);

// Writes `data` to `path` through a sibling "<name>.new" and a rename, with `mode`.
Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode = kPrivateFile);

// Reads a whole file of at most `limit` bytes; a larger file is an error.
Result<std::string> readFileLimited(const fs::path& path, std::uintmax_t limit);

}  // namespace kelvane
