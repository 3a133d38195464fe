#include "listing.h"

#include <chrono>

#include "core/text.h"
#include "platform/platform.h"

namespace kelvane::library {

namespace fs = std::filesystem;

namespace {

bool isIPAName(const std::string& name) {
  return name.size() >= 4 && iequalsASCII(std::string_view(name).substr(name.size() - 4), ".ipa");
}

}  // namespace

std::int64_t unixSeconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}

std::vector<FoundFile> ipaFiles(const fs::path& dir) {
  std::vector<FoundFile> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) || !isIPAName(platform::utf8(it->path().filename()))) continue;
    auto size = it->file_size(e);
    if (e) continue;
    auto time = it->last_write_time(e);
    if (e) continue;
    out.push_back({it->path(), static_cast<std::int64_t>(size), unixSeconds(time)});
  }
  return out;
}

FolderListing::FolderListing(fs::path folder) : folder_(std::move(folder)) {}

bool FolderListing::refresh() {
  // The watch is asked first and the folder read after it, so a change made while the folder
  // is being read is still pending at the next call.
  bool changed = !watch_ || watch_->changed() || !watch_->alive();
  std::error_code ec;
  auto folderTime = fs::last_write_time(folder_, ec);
  if (ec) {
    // Missing or unreadable: no watch may hold it open (on Windows an open watch keeps a
    // removed folder from going away and from being made again).
    watch_.reset();
    read_ = false;
    bool had = !files_.empty();
    files_.clear();
    return had;
  }
  if (!changed && read_ && folderTime == folderTime_) return false;

  if (!watch_ || !watch_->alive()) watch_ = platform::watchFolder(folder_);
  const auto readAt = fs::file_time_type::clock::now();
  files_ = ipaFiles(folder_);
  folderTime_ = folderTime;
  // Kept only with a watch to tell of changes, and only when the folder's time lies far enough
  // in the past that a change in the same tick of a coarse clock cannot go unseen.
  read_ = watch_ != nullptr && readAt - folderTime >= std::chrono::seconds(kTimeSlackSeconds);
  return true;
}

}  // namespace kelvane::library
