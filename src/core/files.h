// File helpers for the data folder: private modes, whole-file writes that never leave a
// half-written file behind, and reads with a size limit.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace kelvane {

inline constexpr std::filesystem::perms kPrivateFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kPrivateDir = std::filesystem::perms::owner_all;

// Closes a file that a unique_ptr owns. A close on this path reports nothing, so a writer
// that must know its data reached the disk closes by hand (fclose(file.release())) and checks.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Creates the folder (and its parents) with mode 0700.
[[nodiscard]] Status makePrivateDir(const std::filesystem::path& dir);

// The suffix of every file this program writes before renaming it into place. No file of the
// user's ends so, so the start can remove such leftovers of a killed run in every folder the
// program writes to without touching anything else.
inline constexpr std::string_view kPartSuffix = ".kelvane-part";

// `path` with kPartSuffix appended.
std::filesystem::path partPath(const std::filesystem::path& path);

// Writes `data` to `path` through its part file and a rename, with `mode`. A failure (a full
// disk, a read-only folder) leaves the previous file as it was; its text is "<path>: <the
// system's words>".
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                     std::filesystem::perms mode = kPrivateFile);

// Whether a file can be made in `dir` (a part file, removed at once); the error has the
// system's words ("Read-only file system").
[[nodiscard]] Status checkWritable(const std::filesystem::path& dir);

// Removes this program's part files directly inside `dir` (not below it); their number.
int removePartFiles(const std::filesystem::path& dir);

// Reads a whole file of at most `limit` bytes; a larger file is an error.
[[nodiscard]] Result<std::string> readFileLimited(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace kelvane
