// Import: the library files of archives and the loose library files in the download folder
// are copied into the library. Archive entry names are outside input: only an entry's last
// path element is used, and only when it is a library file name that is safe as a file name
// here, so nothing is ever written outside the library folder.
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "archive.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/text.h"
#include "device/random_access.h"
#include "device/zip_reader.h"
#include "platform/platform.h"

namespace kelvane::library {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

// Characters no file of the library may have in its name on either system: a name that
// carries one (a drive prefix such as "C:", a control character) is not taken.
bool safeFileName(std::string_view name) {
  if (name.empty() || name.front() == '.' || encodeUTF8(decodeUTF8(name)) != name) return false;
  for (char32_t c : decodeUTF8(name)) {
    if (c < 32 || c == 127 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
        c == '?' || c == '*')
      return false;
  }
  return true;
}

// An archive entry's name as a file name: "\" as "/", trailing "/" dropped, last element;
// "/" when nothing is left, which is no library file name.
struct EntryName {
  std::string name;
  bool folder = false;
};
EntryName entryName(std::string raw) {
  std::replace(raw.begin(), raw.end(), '\\', '/');
  EntryName e;
  e.folder = raw.ends_with('/');
  while (raw.ends_with('/')) raw.pop_back();
  auto slash = raw.rfind('/');
  e.name = slash == std::string::npos ? raw : raw.substr(slash + 1);
  if (e.name.empty()) e.name = "/";
  return e;
}

// Same size and same bytes; false when either cannot be read.
bool sameContent(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  auto sizeA = fs::file_size(a, ec1);
  auto sizeB = fs::file_size(b, ec2);
  if (ec1 || ec2 || sizeA != sizeB) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fa(platform::openFile(a, "rb"), std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fb(platform::openFile(b, "rb"), std::fclose);
  if (!fa || !fb) return false;
  auto bufA = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  auto bufB = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    std::size_t na = std::fread(bufA.get(), 1, kCopyBuffer, fa.get());
    std::size_t nb = std::fread(bufB.get(), 1, kCopyBuffer, fb.get());
    if (na != nb || std::memcmp(bufA.get(), bufB.get(), na) != 0) return false;
    if (na < kCopyBuffer) return !std::ferror(fa.get()) && !std::ferror(fb.get());
  }
}

// Removes a file when it goes out of scope, whichever way the import of one file ends.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

bool isLibraryFileName(std::string_view name) { return !ownerParts(name).owner.empty(); }

bool kelvaneArchive(const fs::path& path) {
  auto file = device::openFileReader(path);
  if (!file) return false;
  auto zip = device::ZipReader::open(**file);
  if (!zip) return false;
  for (std::uint64_t i = 0, n = (*zip)->entries(); i < n; ++i) {
    EntryName e = entryName((*zip)->name(i));
    if (!e.folder && isLibraryFileName(e.name)) return true;
  }
  return false;
}

Archives::Archives(App& app, Library& library, MetaReader reader, WallClock now, TransferLimits limits)
    : app_(app), library_(library), reader_(std::move(reader)), now_(std::move(now)), limits_(limits) {}

std::pair<fs::path, bool> Archives::importTarget(const std::string& name, const fs::path& file) {
  const std::string stem = name.substr(0, name.size() - 4);  // without ".ipa"
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = app_.libDir / platform::u8path(n == 1 ? name : stem + "-" + std::to_string(n) + ".ipa");
    std::error_code ec;
    auto status = fs::symlink_status(candidate, ec);
    if (status.type() == fs::file_type::not_found) return {candidate, false};
    if (!ec && sameContent(candidate, file)) return {candidate, true};
  }
}

Archives::Step Archives::importOne(const ByteReader& reader, const std::string& name, std::uint64_t size,
                                   ImportResult& result) {
  // The name must stay one plain element however the system reads it.
  const fs::path element = platform::u8path(name);
  if (!isLibraryFileName(name) || !safeFileName(name) || element.has_root_path() || element.filename() != element ||
      !makePrivateDir(app_.libDir)) {
    ++result.Damaged;
    return Step::next;
  }
  // The reserve is checked before each file: the import stops while the disk still has room
  // for what the user and the system need. Unknown free space leaves it to the write.
  std::error_code spaceError;
  auto space = fs::space(app_.libDir, spaceError);
  if (!spaceError && (space.available < size || space.available - size < limits_.keepFree)) return Step::noSpace;
  const fs::path part = app_.libDir / partPath(platform::u8path(name));
  // A write that fails is the library's fault, not the file's: it stops the import with the
  // system's reason instead of counting the file as damaged.
  auto writeFailed = [&](int err) {
    if (err == 0) err = EIO;
    result.written = fail(
        err == ENOSPC
            ? refusal(librarymsg::kDiskFull)
            : refusal(datamsg::notSaved(Error(platform::utf8(part) + ": " + std::generic_category().message(err)))));
    return Step::next;
  };
  errno = 0;
  std::FILE* f = platform::openFile(part, "wb");
  if (!f) return writeFailed(errno);
  RemoveOnExit cleanup{part};
  // A small file needs no megabyte to pass through; one byte more than declared shows an entry
  // that runs past its size.
  const std::size_t bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, size + 1));
  auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  std::uint64_t total = 0;
  bool copied = true;
  int writeErr = 0;
  for (;;) {
    auto got = reader(buffer.get(), bufferSize);
    if (!got) {
      copied = false;
      break;
    }
    if (*got > 0 && std::fwrite(buffer.get(), 1, *got, f) != *got) {
      writeErr = errno ? errno : EIO;
      break;
    }
    if (*got == 0) break;
    total += *got;
    // More than declared: a damaged entry, or one that lies about its size to pass the checks.
    if (total > limits_.importFile || total > size) {
      copied = false;
      break;
    }
  }
  if (std::fflush(f) != 0 && !writeErr) writeErr = errno ? errno : EIO;
  if (std::fclose(f) != 0 && !writeErr) writeErr = errno ? errno : EIO;
  if (writeErr) return writeFailed(writeErr);
  auto meta = copied ? reader_(part) : Result<MetaEntry>(std::unexpected(Error("import: copy failed")));
  if (!meta) {
    ++result.Damaged;
    return Step::next;
  }
  auto [target, known] = importTarget(name, part);
  if (known) {
    ++result.Known;
    return Step::next;
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return writeFailed(ec.value());
  ++result.Added;
  result.Names.push_back(!meta->name.empty() ? meta->name : name.substr(0, name.size() - 4));
  return Step::next;
}

Archives::Step Archives::importArchive(const fs::path& path, ImportResult& result, bool& found) {
  auto file = device::openFileReader(path);
  if (!file) return Step::next;
  auto opened = device::ZipReader::open(**file);
  if (!opened) return Step::next;  // not an archive, or a damaged one: not counted
  const device::ZipReader& zip = **opened;
  int taken = 0;
  for (std::uint64_t i = 0, n = zip.entries(); i < n; ++i) {
    EntryName e = entryName(zip.name(i));
    if (e.folder || !isLibraryFileName(e.name)) continue;
    found = true;
    auto declared = zip.declaredSize(i);
    // An IPA compresses a few times at most; an entry that claims to expand a thousandfold
    // is a bomb, refused before anything is written.
    zip_stat_t st;
    zip_stat_init(&st);
    bool bomb = zip_stat_index(zip.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE) ||
                (declared && *declared / std::max<std::uint64_t>(st.comp_size, 1) > limits_.entryRatio);
    if (++taken > limits_.archiveEntries || !declared || *declared > limits_.importFile || bomb) {
      ++result.Damaged;
      continue;
    }
    zip_file_t* entry = zip_fopen_index(zip.get(), i, 0);
    if (!entry) {
      ++result.Damaged;
      continue;
    }
    Step step = importOne(
        [entry](char* buf, std::size_t n) -> Result<std::size_t> {
          zip_int64_t got = zip_fread(entry, buf, n);
          if (got < 0) return fail(zip_file_strerror(entry));
          return static_cast<std::size_t>(got);
        },
        e.name, *declared, result);
    zip_fclose(entry);
    if (step == Step::noSpace || !result.written) return step;
  }
  return Step::next;
}

Imported Archives::importFolder() {
  Imported out;
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(app_.outDir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    out.status = fail("import: read " + platform::utf8(app_.outDir) + ": " + ec.message());
    return out;
  }
  // Only regular files: a link could lead out of the folder, to a device or a pipe.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->symlink_status(e).type() == fs::file_type::regular) entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return platform::utf8(a.filename()) < platform::utf8(b.filename());
  });
  return importPaths(entries);
}

Imported Archives::importPaths(const std::vector<fs::path>& paths) {
  MutexLock lock(importMu_);
  Imported out;
  bool found = false;
  for (const auto& path : paths) {
    if (!out.result.written) break;
    const std::string name = platform::utf8(path.filename());
    Step step = Step::next;
    if (isLibraryFileName(name)) {
      found = true;
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::openFile(path, "rb"), std::fclose);
      std::error_code ec;
      auto size = fs::file_size(path, ec);
      if (!f || ec) {
        ++out.result.Damaged;
        continue;
      }
      step = importOne(
          [&f](char* buf, std::size_t n) -> Result<std::size_t> {
            std::size_t got = std::fread(buf, 1, n, f.get());
            if (got < n && std::ferror(f.get())) return fail("import: read failed");
            return got;
          },
          name, size, out.result);
    } else if (name.size() >= 4 && iequalsASCII(std::string_view(name).substr(name.size() - 4), ".zip")) {
      step = importArchive(path, out.result, found);
    }
    if (step == Step::noSpace) {
      out.status = refuse(librarymsg::kImportNoSpace);
      return out;
    }
  }
  if (!out.result.written)
    out.status = out.result.written;
  else if (!found)
    out.status = refuse(librarymsg::kNothingToImport);
  return out;
}

}  // namespace kelvane::library
