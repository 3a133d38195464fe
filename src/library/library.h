// The two groups of IPA files the page shows: the library (apps this program downloaded, in
// the data folder) and the user's own files in the download folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/error.h"
#include "names.h"

namespace kelvane::library {

struct FileEntry {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  std::int64_t Modified = 0;  // whole seconds since 1970
  std::string AppleID;        // masked
  std::string Bundle;
  std::string Version;
  std::string Title;
  bool Library = false;
};
nlohmann::ordered_json fileJSON(const FileEntry& f);

struct MetaEntry {
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::string name;
  std::string appleID;  // not masked
  std::string bundle;
  std::string version;
};

struct ClearResult {
  int removed = 0;
  std::optional<Error> error;  // of the last removal that failed
};

// Reads an IPA's display name, bundle id, version and purchasing Apple ID.
using MetaReader = std::function<Result<MetaEntry>(const std::filesystem::path&)>;
MetaReader ipaMetaReader();

class Library {
 public:
  explicit Library(App& app, MetaReader reader = ipaMetaReader());

  // Both folders, newest first; unreadable folders and files are left out.
  std::vector<FileEntry> listFiles();
  // Cached metadata; the file is read again only when its size or modification second changed.
  MetaEntry fileMeta(const std::filesystem::path& path, std::int64_t size, std::int64_t modified);
  // The absolute path, and whether the page may act on it: an ".ipa" directly inside the
  // download folder or the library folder.
  std::pair<std::filesystem::path, bool> managedFile(const std::string& path) const;
  // Removes one managed file; the message for the page on refusal or failure.
  std::string deleteFile(const std::string& path);
  // Empties the library of IPA files, refused while a download or an installation runs.
  Result<ClearResult> clearLibrary();
  // Gives library files of an older naming scheme their owner-keyed names.
  void renameOldFiles();

 private:
  App& app_;
  MetaReader reader_;
  std::map<std::string, MetaEntry> metaCache_;  // by full path; guarded by app_.mu
};

// App ids of library files that belong to the account with this e-mail, in list order.
std::vector<std::int64_t> downloadedIDs(const std::vector<FileEntry>& files, std::string_view email);

}  // namespace kelvane::library
