#include "library.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "device/ipa_meta.h"
#include "platform/platform.h"

namespace kelvane::library {

namespace fs = std::filesystem;

namespace {

bool isIPAName(const std::string& name) {
  return name.size() >= 4 && iequalsASCII(std::string_view(name).substr(name.size() - 4), ".ipa");
}

fs::path cleaned(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_filename()) return n;
  return n.parent_path();  // drop a trailing separator
}

}  // namespace

MetaReader ipaMetaReader() {
  return [](const fs::path& path) -> Result<MetaEntry> {
    auto meta = device::readIPAMeta(path);
    if (!meta) return fail(meta.error());
    return MetaEntry{0, 0, meta->Name, meta->AppleID, meta->BundleID, meta->Version, "", meta->MinIOS};
  };
}

Library::Library(App& app, MetaReader reader)
    : app_(app), reader_(std::move(reader)), own_(app.outDir), lib_(app.libDir) {}

std::vector<FileEntry> Library::listFiles() { return *files(); }

std::shared_ptr<const std::vector<FileEntry>> Library::files() {
  MutexLock lock(listMu_);
  bool changed = !files_;
  for (Side* side : {&own_, &lib_}) {
    if (!side->listing.refresh()) continue;
    changed = true;
    side->entries.clear();
    const bool inLibrary = side == &lib_;
    for (const auto& f : side->listing.files()) {
      MetaEntry meta = fileMeta(f.path, f.size, f.modified);
      side->entries.push_back(FileEntry{platform::utf8(f.path.filename()), platform::utf8(f.path), f.size, f.modified,
                                        maskEmail(meta.appleID), meta.bundle, meta.version, meta.name, inLibrary,
                                        meta.damaged, meta.minIOS});
    }
  }
  if (changed) {
    auto out = std::make_shared<std::vector<FileEntry>>(own_.entries);
    out->insert(out->end(), lib_.entries.begin(), lib_.entries.end());
    std::stable_sort(out->begin(), out->end(),
                     [](const FileEntry& a, const FileEntry& b) { return a.modified > b.modified; });
    files_ = std::move(out);
  }
  return files_;
}

MetaEntry Library::fileMeta(const fs::path& path, std::int64_t size, std::int64_t modified) {
  const std::string key = platform::utf8(path);
  {
    StateLock lock(app_);
    if (auto it = metaCache_.find(key); it != metaCache_.end() && it->second.meta.size == size &&
                                        it->second.meta.modified == modified && it->second.settled)
      return it->second.meta;
  }
  // A file rewritten with the same size within the second of its time (or the two seconds of
  // a FAT clock) keeps size and time: a record read that soon is read again at the next
  // listing. The clock is read before the file, so whatever is written after it gets a later time.
  const std::int64_t readAt =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An unreadable file is cached as damaged, so it is not opened again until it changes.
  MetaEntry entry;
  if (auto read = reader_(path))
    entry = *read;
  else
    entry.damaged = read.error().text().empty() ? "unreadable" : read.error().text();
  entry.size = size;
  entry.modified = modified;
  StateLock lock(app_);
  metaCache_[key] = Cached{entry, readAt >= modified + kTimeSlackSeconds};
  return entry;
}

std::string Library::damage(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return ec.message();
  auto time = fs::last_write_time(path, ec);
  if (ec) return ec.message();
  return fileMeta(path, static_cast<std::int64_t>(size), unixSeconds(time)).damaged;
}

std::pair<fs::path, bool> Library::managedFile(const std::string& path) const {
  std::error_code ec;
  fs::path abs = fs::absolute(platform::u8path(path), ec);
  if (ec || path.empty()) return {platform::u8path(path), false};
  abs = abs.lexically_normal();
  if (!isIPAName(platform::utf8(abs.filename()))) return {abs, false};
  const std::string dir = platform::utf8(abs.parent_path());
  bool allowed = dir == platform::utf8(cleaned(fs::absolute(app_.outDir, ec))) ||
                 dir == platform::utf8(cleaned(fs::absolute(app_.libDir, ec)));
  auto type = fs::symlink_status(abs, ec).type();
  if (type != fs::file_type::regular && type != fs::file_type::not_found) allowed = false;
  return {abs, allowed};
}

Status Library::deleteFile(const std::string& path) {
  auto [abs, allowed] = managedFile(path);
  if (!allowed) return refuse(jobmsg::kOnlyDownloadsDeleted);
  std::error_code ec;
  if (!fs::remove(abs, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return fail("remove " + platform::utf8(abs) + ": " + ec.message());
  return {};
}

Result<ClearResult> Library::clearLibrary() {
  {
    StateLock lock(app_);
    bool downloading = std::any_of(app_.jobs.begin(), app_.jobs.end(),
                                   [](const JobRef& j) { return j->Kind == JobKind::download && !j->Done; });
    if (app_.installing || downloading) return refuse(jobmsg::kWaitForJobs);
  }
  ClearResult r;
  for (const auto& f : ipaFiles(app_.libDir)) {
    std::error_code ec;
    if (fs::remove(f.path, ec)) {
      ++r.removed;
    } else if (ec) {
      r.lastFailure = fail("remove " + platform::utf8(f.path) + ": " + ec.message());
    }
  }
  return r;
}

namespace {
// The owner part of a name that already carries an owner's key, also on a copy that an import
// or a drop numbered: "ab12cd34", "ab12cd34-2", "ab12cd34 (2)".
bool carriesAccountKey(std::string_view owner) {
  if (owner.size() > 8) {
    std::string_view rest = owner.substr(8);
    if (rest.starts_with(" (") && rest.ends_with(')'))
      rest = rest.substr(2, rest.size() - 3);
    else if (rest.starts_with('-'))
      rest = rest.substr(1);
    else
      return false;
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return false;
    owner = owner.substr(0, 8);
  }
  return isAccountKey(owner);
}
}  // namespace

void Library::renameOldFiles() {
  // Listed first: renaming inside a folder while walking it may visit a file twice.
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(app_.libDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e)) names.push_back(it->path());
  }
  for (const auto& path : names) {
    OwnerParts parts = ownerParts(platform::utf8(path.filename()));
    if (parts.id == 0 || carriesAccountKey(parts.owner)) continue;
    auto meta = reader_(path);
    if (!meta) continue;
    const fs::path target = app_.libDir / platform::u8path(ipaFileName(parts.name, parts.id, meta->appleID));
    std::error_code e;
    // A rename replaces what has the new name: another copy of the app the user kept would go.
    if (fs::exists(target, e) || e) {
      logLine("rename " + std::to_string(parts.id) + ": " + platform::utf8(target.filename()) + " already exists");
      continue;
    }
    fs::rename(path, target, e);
    if (e) logLine("rename " + std::to_string(parts.id) + ": " + e.message());
  }
}

std::vector<std::int64_t> downloadedIDs(const std::vector<FileEntry>& files, std::string_view email) {
  const std::string key = accountKey(email);
  std::vector<std::int64_t> ids;
  for (const auto& f : files) {
    if (!f.library || !f.damaged.empty()) continue;
    OwnerParts p = ownerParts(f.name);
    if (p.owner == key) ids.push_back(p.id);
  }
  return ids;
}

}  // namespace kelvane::library
