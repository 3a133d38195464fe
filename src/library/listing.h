// One folder's IPA files, kept between the state polls of the page and read again only when
// the folder reports a change, so that a poll costs the same with five or five thousand files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/folder_watch.h"

namespace kelvane::library {

// An IPA file directly inside a folder, with its size and modification second.
struct FoundFile {
  std::filesystem::path path;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // whole seconds since 1970
};

// The entries of `dir` that are not folders and whose name ends in ".ipa" in any letter case;
// entries whose size or time cannot be read are left out, and so is everything of a folder
// that cannot be read.
std::vector<FoundFile> ipaFiles(const std::filesystem::path& dir);

// Whole seconds since 1970 of a file time.
std::int64_t unixSeconds(std::filesystem::file_time_type t);

// Time stamps on some file systems are coarse (two seconds on FAT), and the listing keeps
// whole seconds: a file or folder whose time is this close to the moment it was read may
// change again without its time changing.
inline constexpr std::int64_t kTimeSlackSeconds = 2;

class FolderListing {
 public:
  explicit FolderListing(std::filesystem::path folder);

  // Brings files() up to date and returns true when it read the folder again. The folder is
  // read when its watch saw a change, when the folder itself was replaced or its time changed,
  // when its last reading came within kTimeSlackSeconds of its time, and on every call while
  // no watch can be had (the folder is missing, or the system refuses one).
  bool refresh();
  const std::vector<FoundFile>& files() const { return files_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<platform::FolderWatch> watch_;
  std::vector<FoundFile> files_;
  bool read_ = false;                           // files_ holds a reading that may be kept
  std::filesystem::file_time_type folderTime_;  // the folder's own time at that reading
};

}  // namespace kelvane::library
