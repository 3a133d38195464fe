// Moving the library between computers as ZIP archives: export of the library (or of chosen
// library files) into one archive beside the download folder, import of archives and loose
// library files that the user put into the download folder, and files dropped onto the page.
// Everything streams through files; whatever must not be seen half-written is written under
// its part name (kPartSuffix) and renamed, and a failure leaves nothing behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/error.h"
#include "core/mutex.h"
#include "library.h"

namespace kelvane::library {

// The counts of one import; every candidate file ends in exactly one of them.
struct ImportResult {
  int Added = 0;
  int Known = 0;                   // already in the library with the same content
  int Damaged = 0;                 // unreadable, too large or not a valid IPA
  std::vector<std::string> Names;  // display names of the added apps, in the order added
  // Failed when the library could not be written (a full disk): the import stopped there, and
  // the file it was writing is gone. Not a damaged file: the next import may well succeed.
  Status written;
};

struct TransferLimits {
  std::uint64_t importFile = std::uint64_t{8} << 30;  // one imported file
  std::uint64_t dropFile = std::uint64_t{16} << 30;   // one dropped file
  int archiveEntries = 1000;                          // library entries taken from one archive
  std::uint64_t entryRatio = 1000;                    // the most an archive entry may declare it expands (1000:1)
  std::uint64_t keepFree = std::uint64_t{1} << 30;    // free space an import leaves on the library's disk
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The bytes of a dropped file: hands them to `sink` piece by piece until they end or `sink`
// returns false; an error when they could not all be received.
using ByteSink = std::function<bool(std::string_view)>;
using ByteStream = std::function<Status(const ByteSink& sink)>;

struct Exported {
  std::filesystem::path file;
  int count = 0;
  int damaged = 0;  // damaged files left out
};

struct Imported {
  ImportResult result;
  Status status;  // a failure comes with the counts of what was done before it
};

struct Dropped {
  std::string name;                    // the name the file was saved under
  std::optional<ImportResult> result;  // when the file was imported
  Status status;
  // The folder already had a file of these very bytes: nothing was saved, and `name` is that
  // file's name.
  bool duplicate = false;
};

// True for a name that downloads give library files: "<name>_<id>_<owner>.ipa".
bool isLibraryFileName(std::string_view name);

// A name made fit for a file name: control characters and < > : " / \ | ? * become spaces,
// runs of white space one space, at most 32 code points (then "…"), never empty.
std::string fileSafe(std::string_view name);
// "Kelvane - Alpha, Beta - 2025-03-07 14-05" (local time): as many names as fit in about 120
// characters, then " и ещё N" for the rest.
std::string archiveName(const std::vector<std::string>& names, std::chrono::system_clock::time_point time);
// base + extension, else "base (2)" … "base (999)" + extension: the first for which neither
// the file nor its part file exists; when all are taken, a name with the current seconds and
// nanoseconds, unchecked.
std::filesystem::path freePath(const std::filesystem::path& folder, std::string_view base, std::string_view extension,
                               std::chrono::system_clock::time_point now);
// A ZIP archive at `path` (created or truncated) with one stored entry per file, named by the
// file's last path element and dated by its modification time; ZIP64 where sizes or offsets
// pass 4 GiB. The first file that fails ends the writing with its error.
[[nodiscard]] Status writeArchive(const std::filesystem::path& path, const std::vector<std::filesystem::path>& files);
// True when the file opens as a ZIP archive holding at least one library file name.
bool kelvaneArchive(const std::filesystem::path& path);

class Archives {
 public:
  Archives(
      App& app, Library& library, MetaReader reader = ipaMetaReader(),
      WallClock now = [] { return std::chrono::system_clock::now(); }, TransferLimits limits = {});

  // Packs the given library files (all of them when `paths` is empty) into a new archive in
  // exportDir(); paths that are not library files are skipped.
  [[nodiscard]] Result<Exported> exportLibrary(const std::vector<std::string>& paths);
  // Takes the library files of the archives and the loose library files in the download
  // folder into the library. Imports run one at a time.
  [[nodiscard]] Imported importFolder();
  // Saves a file dropped onto the page into the download folder and imports it when it is
  // an archive of this program or a library file.
  [[nodiscard]] Dropped saveDropped(const std::string& name, const ByteStream& content);

  // The folder that holds the download folder: where archives are exported to.
  std::filesystem::path exportDir() const;

 private:
  using ByteReader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
  enum class Step { next, noSpace };
  // Copies one library file of `size` bytes (as its source declares it); bytes beyond that
  // size make it damaged. noSpace, with nothing written, when the copy would leave less than
  // keepFree on the library's disk.
  Step importOne(const ByteReader& reader, const std::string& name, std::uint64_t size, ImportResult& result);
  Step importArchive(const std::filesystem::path& path, ImportResult& result, bool& found);
  // The import of the given files of the download folder (archives and loose library files).
  Imported importPaths(const std::vector<std::filesystem::path>& paths) EXCLUDES(importMu_);
  // The library path the file goes to, and whether the library holds it already.
  std::pair<std::filesystem::path, bool> importTarget(const std::string& name, const std::filesystem::path& file);
  // The display names of the files for the archive's name.
  std::vector<std::string> appNames(const std::vector<std::filesystem::path>& files);
  // freePath, with its part file created at once so that a second caller passes it over.
  Result<std::filesystem::path> reservePath(const std::filesystem::path& folder, std::string_view base,
                                            std::string_view extension);

  App& app_;
  Library& library_;
  MetaReader reader_;
  WallClock now_;
  TransferLimits limits_;
  Mutex importMu_;  // one import at a time
};

}  // namespace kelvane::library
