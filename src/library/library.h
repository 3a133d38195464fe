// The two groups of IPA files the page shows: the library (apps this program downloaded, in
// the data folder) and the user's own files in the download folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/error.h"
#include "core/mutex.h"
#include "listing.h"
#include "names.h"

namespace kelvane::library {

struct FileEntry {
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // whole seconds since 1970
  std::string appleID;        // masked
  std::string bundle;
  std::string version;
  std::string title;
  bool library = false;
  // Why the file is no usable IPA (its ZIP directory or app metadata cannot be read); empty
  // for a good one. A damaged file counts as no download and goes into no export.
  std::string damaged;
  // The iOS the app needs (MinimumOSVersion), so that the page says when it cannot run on
  // the connected phone.
  std::string minIOS;
};

struct MetaEntry {
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::string name;
  std::string appleID;  // not masked
  std::string bundle;
  std::string version;
  std::string damaged;  // the reading's error; empty when the file could be read
  std::string minIOS;
};

struct ClearResult {
  int removed = 0;
  Status lastFailure;  // of the last removal that failed
};

// Reads an IPA's display name, bundle id, version and purchasing Apple ID.
using MetaReader = std::function<Result<MetaEntry>(const std::filesystem::path&)>;
MetaReader ipaMetaReader();

class Library {
 public:
  explicit Library(App& app, MetaReader reader = ipaMetaReader());

  // Both folders, newest first; unreadable folders and files are left out.
  std::vector<FileEntry> listFiles() EXCLUDES(listMu_, stateMu);
  // The same list, shared: the same object is handed out again for as long as neither folder
  // changed, so a caller that keeps something derived from it can tell when to renew that.
  std::shared_ptr<const std::vector<FileEntry>> files() EXCLUDES(listMu_, stateMu);
  // Cached metadata; the file is read again only when its size or modification second changed,
  // or when it was read so soon after that second that it may have changed again within it.
  MetaEntry fileMeta(const std::filesystem::path& path, std::int64_t size, std::int64_t modified) EXCLUDES(stateMu);
  // Why the file at `path` is damaged (empty: it is not), from the same cache as the listing.
  std::string damage(const std::filesystem::path& path) EXCLUDES(stateMu);
  // The absolute path, and whether the page may act on it: an ".ipa" directly inside the
  // download folder or the library folder that is a regular file or missing. A symbolic link
  // or a folder with such a name is never one: it could lead anywhere.
  std::pair<std::filesystem::path, bool> managedFile(const std::string& path) const;
  // Removes one managed file; refused for a path that is not one.
  [[nodiscard]] Status deleteFile(const std::string& path);
  // Empties the library of IPA files, refused while a download or an installation runs.
  [[nodiscard]] Result<ClearResult> clearLibrary() EXCLUDES(stateMu);
  // Gives library files of an older naming scheme their owner-keyed names.
  void renameOldFiles();

 private:
  struct Cached {
    MetaEntry meta;
    bool settled = false;  // read after the file's time plus the slack of coarse clocks
  };
  // One folder's listing and the entries built from it.
  struct Side {
    explicit Side(std::filesystem::path folder) : listing(std::move(folder)) {}
    FolderListing listing;
    std::vector<FileEntry> entries;
  };

  App& app_;
  MetaReader reader_;
  std::map<std::string, Cached> metaCache_ GUARDED_BY(stateMu);  // by full path
  // Taken before app_.mu, never while holding it: one caller at a time brings the listing up
  // to date while the others wait for its result instead of reading the folders as well.
  Mutex listMu_;
  Side own_ GUARDED_BY(listMu_), lib_ GUARDED_BY(listMu_);
  std::shared_ptr<const std::vector<FileEntry>> files_ GUARDED_BY(listMu_);
};

// App ids of library files that belong to the account with this e-mail, in list order.
std::vector<std::int64_t> downloadedIDs(const std::vector<FileEntry>& files, std::string_view email);

}  // namespace kelvane::library
