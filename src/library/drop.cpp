// A file dropped onto the page: saved into the download folder as it streams in, and imported
// at once when it is an archive of this program or a library file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "archive.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/text.h"
#include "platform/platform.h"

namespace kelvane::library {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStemLimit = 80;  // code points of a dropped file's name before its extension
constexpr std::size_t kWriteBuffer = 1 << 20;

std::string lowerASCII(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Windows opens a device instead of a file for these names, whatever follows their first dot
// ("NUL.ipa", "com1.backup.ipa"), and on every drive.
bool windowsDeviceName(std::string_view stem) {
  std::string first = lowerASCII(std::string(stem.substr(0, stem.find('.'))));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (first == device) return true;
  if (first.size() == 4 && (first.starts_with("com") || first.starts_with("lpt")) && first[3] >= '0' && first[3] <= '9')
    return true;
  // COM and LPT with a superscript 1, 2 or 3 are devices too.
  return (first.starts_with("com") || first.starts_with("lpt")) &&
         (first.substr(3) == "\u00b9" || first.substr(3) == "\u00b2" || first.substr(3) == "\u00b3");
}

// A dropped name as a plain, visible file name on both systems: no leading dot (a hidden
// file on Linux, a name that Explorer shows oddly), no device name of Windows.
std::string droppedStem(std::string_view stem) {
  std::string clean = cleanName(stem);
  clean.erase(0, clean.find_first_not_of(". "));
  if (clean.empty()) return "file";
  std::u32string points = decodeUTF8(clean);
  if (points.size() > kStemLimit) clean = encodeUTF8(std::u32string_view(points).substr(0, kStemLimit));
  if (windowsDeviceName(clean))
    clean.insert(clean.find('.') == std::string::npos ? clean.size() : clean.find('.'), "_");
  return clean;
}

// True when both files hold the same bytes; a file that cannot be read is not the same.
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fa(platform::openFile(a, "rb"), std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fb(platform::openFile(b, "rb"), std::fclose);
  if (!fa || !fb) return false;
  constexpr std::size_t kChunk = 1 << 16;
  auto x = std::make_unique_for_overwrite<char[]>(kChunk);
  auto y = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    std::size_t n = std::fread(x.get(), 1, kChunk, fa.get());
    std::size_t m = std::fread(y.get(), 1, kChunk, fb.get());
    if (n != m || std::memcmp(x.get(), y.get(), n) != 0) return false;
    if (n < kChunk) return std::ferror(fa.get()) == 0 && std::ferror(fb.get()) == 0;
  }
}

// An IPA in `folder` with the bytes of `part` (`size` of them), so that the same file dropped
// twice is not kept twice under two names. Only files of that size are read.
std::optional<fs::path> sameFileIn(const fs::path& folder, const fs::path& part, std::uint64_t size) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code fe;
    if (p == part || !it->is_regular_file(fe) || lowerASCII(platform::utf8(p.extension())) != ".ipa") continue;
    if (it->file_size(fe) != size || fe) continue;
    if (sameBytes(p, part)) return p;
  }
  return std::nullopt;
}

}  // namespace

Dropped Archives::saveDropped(const std::string& name, const ByteStream& content) {
  Dropped out;
  auto slash = name.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : lowerASCII(base.substr(dot));
  if (extension != ".ipa" && extension != ".zip") {
    out.status = refuse(librarymsg::kUnsupportedDrop);
    return out;
  }

  std::error_code ec;
  if (fs::create_directories(app_.outDir, ec)) fs::permissions(app_.outDir, fs::perms(0755), ec);
  if (ec) {
    out.status = fail("drop: create " + platform::utf8(app_.outDir) + ": " + ec.message());
    return out;
  }
  auto target = reservePath(app_.outDir, droppedStem(std::string_view(base).substr(0, dot)), extension);
  if (!target) {
    out.status = fail(Error::prefixed("drop: ", target.error()));
    return out;
  }
  const fs::path part = partPath(*target);
  fs::permissions(part, fs::perms(0644), ec);

  std::optional<Error> failure;
  std::uint64_t total = 0;
  bool tooLarge = false;
  if (std::FILE* f = platform::openFile(part, "wb")) {
    // The body comes in pieces of a few KiB; a large buffer spares a system call for each.
    auto buffer = std::make_unique_for_overwrite<char[]>(kWriteBuffer);
    std::setvbuf(f, buffer.get(), _IOFBF, kWriteBuffer);
    Status received = content([&](std::string_view piece) {
      if (piece.size() > limits_.dropFile - total) {
        tooLarge = true;
        return false;
      }
      total += piece.size();
      if (std::fwrite(piece.data(), 1, piece.size(), f) == piece.size()) return true;
      failure = Error("drop: write " + platform::utf8(part) + ": " + std::strerror(errno));
      return false;
    });
    if (std::fclose(f) != 0 && !failure)
      failure = Error("drop: write " + platform::utf8(part) + ": " + std::strerror(errno));
    if (!failure && !received) failure = Error::prefixed("drop: ", received.error());
  } else {
    failure = Error("drop: create " + platform::utf8(part) + ": " + std::strerror(errno));
  }
  if (!failure && tooLarge) failure = refusal(librarymsg::kDropTooLarge);
  if (!failure && total == 0) failure = refusal(librarymsg::kDropEmpty);
  // An IPA that cannot be read would only fail later, at the installation; it is refused now
  // with the reason.
  if (!failure && extension == ".ipa")
    if (auto meta = reader_(part); !meta) failure = refusal(librarymsg::kDroppedNotIPA + meta.error().text());
  // A plain IPA that the download folder already holds is not kept twice; a library file goes to
  // the import, which knows the files the library already has.
  if (!failure && extension == ".ipa" && !isLibraryFileName(platform::utf8(target->filename()))) {
    if (auto same = sameFileIn(app_.outDir, part, total)) {
      fs::remove(part, ec);
      out.name = platform::utf8(same->filename());
      out.duplicate = true;
      return out;
    }
  }
  if (!failure) {
    fs::rename(part, *target, ec);
    if (ec) failure = Error("drop: rename " + platform::utf8(part) + ": " + ec.message());
  }
  if (failure) {
    fs::remove(part, ec);
    out.status = fail(*failure);
    return out;
  }

  out.name = platform::utf8(target->filename());
  if (extension == ".ipa" && !isLibraryFileName(out.name)) return out;
  if (extension == ".zip" && !kelvaneArchive(*target)) {
    fs::remove(*target, ec);
    out.name.clear();
    out.status = refuse(librarymsg::kNotKelvaneArchive);
    return out;
  }
  // Only the dropped file: the other archives of the folder were imported when they came.
  Imported imported = importPaths({*target});
  out.result = imported.result;
  out.status = imported.status;
  return out;
}

}  // namespace kelvane::library
