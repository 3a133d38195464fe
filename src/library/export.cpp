// Export: the chosen library files, or all of them, into one archive named after its apps and
// the time, placed beside the download folder where the user finds it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "archive.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/text.h"
#include "platform/platform.h"

namespace kelvane::library {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameListLimit = 120;  // code points of the app list in an archive name
constexpr std::size_t kAppNameLimit = 32;    // code points of one app name in it

bool forbiddenInFileName(char32_t c) {
  return c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
         c == '*';
}

bool hasIPAExtension(std::string_view name) {
  return name.size() >= 4 && iequalsASCII(name.substr(name.size() - 4), ".ipa");
}

// Absolute, without "." or ".." steps and without a trailing separator.
fs::path cleanDir(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec).lexically_normal();
  return p.has_filename() ? p : p.parent_path();
}

std::string twoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

bool pathTaken(const fs::path& p) {
  // Anything but a plain "not there" counts as taken: a name that cannot be checked is no
  // name to write to.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

std::string fileSafe(std::string_view name) {
  std::u32string kept;
  bool space = false;
  for (char32_t c : decodeUTF8(name)) {
    if (forbiddenInFileName(c) || isSpace(c)) {
      space = !kept.empty();
      continue;
    }
    if (space) kept.push_back(U' ');
    space = false;
    kept.push_back(c);
  }
  if (kept.size() > kAppNameLimit) {
    kept.resize(kAppNameLimit);
    while (!kept.empty() && isSpace(kept.back())) kept.pop_back();
    kept += U"…";
  }
  if (kept.empty()) return librarymsg::kUnnamedApp;
  return encodeUTF8(kept);
}

std::string archiveName(const std::vector<std::string>& names, std::chrono::system_clock::time_point time) {
  std::string list;
  std::size_t total = 0;
  std::size_t taken = 0;
  for (const auto& name : names) {
    std::string safe = fileSafe(name);
    std::size_t r = decodeUTF8(safe).size();
    if (taken > 0 && r + total + 2 > kNameListLimit) break;
    if (taken > 0) list += ", ";
    list += safe;
    total += r + 2;
    ++taken;
  }
  if (taken < names.size()) list += librarymsg::andMore(static_cast<int>(names.size() - taken));
  std::tm t = platform::localTime(std::chrono::system_clock::to_time_t(time));
  return "Kelvane - " + list + " - " + std::to_string(t.tm_year + 1900) + "-" + twoDigits(t.tm_mon + 1) + "-" +
         twoDigits(t.tm_mday) + " " + twoDigits(t.tm_hour) + "-" + twoDigits(t.tm_min);
}

fs::path freePath(const fs::path& folder, std::string_view base, std::string_view extension,
                  std::chrono::system_clock::time_point now) {
  auto candidate = [&](int n) {
    std::string name(base);
    if (n > 1) name += " (" + std::to_string(n) + ")";
    return folder / platform::u8path(name + std::string(extension));
  };
  for (int n = 1; n <= 999; ++n) {
    fs::path p = candidate(n);
    if (!pathTaken(p) && !pathTaken(partPath(p))) return p;
  }
  auto sinceEpoch = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02lld.%09lld", static_cast<long long>(secs.count() % 60),
                static_cast<long long>(nanos));
  return folder / platform::u8path(std::string(base) + " " + stamp + std::string(extension));
}

fs::path Archives::exportDir() const { return cleanDir(app_.outDir).parent_path(); }

Result<fs::path> Archives::reservePath(const fs::path& folder, std::string_view base, std::string_view extension) {
  // Two requests may choose a name at the same moment; the exclusive create of the part file
  // decides which one has it, and the other takes the next free name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path target = freePath(folder, base, extension, now_());
    fs::path part = partPath(target);
    if (std::FILE* f = platform::openFile(part, "wbx")) {
      std::fclose(f);
      return target;
    }
    if (errno != EEXIST) return fail("create " + platform::utf8(part) + ": " + std::strerror(errno));
  }
  return fail("create " + platform::utf8(folder) + ": no free file name");
}

std::vector<std::string> Archives::appNames(const std::vector<fs::path>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) {
    auto meta = reader_(f);
    if (meta && !meta->name.empty()) {
      names.push_back(meta->name);
      continue;
    }
    std::string name = platform::utf8(f.filename());
    if (hasIPAExtension(name)) name.resize(name.size() - 4);
    names.push_back(name);
  }
  return names;
}

Result<Exported> Archives::exportLibrary(const std::vector<std::string>& paths) {
  std::vector<fs::path> files;
  const fs::path libDir = cleanDir(app_.libDir);
  if (!paths.empty()) {
    std::set<fs::path> seen;  // a file named twice would give two entries of one name
    for (const auto& p : paths) {
      auto [abs, allowed] = library_.managedFile(p);
      if (allowed && abs.parent_path() == libDir && seen.insert(abs).second) files.push_back(abs);
    }
  } else {
    std::error_code ec;
    fs::directory_iterator it(libDir, ec);
    // No library folder yet is a library without files.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail("export: read " + platform::utf8(libDir) + ": " + ec.message());
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (!it->is_directory(e) && hasIPAExtension(platform::utf8(it->path().filename()))) files.push_back(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail("export: read " + platform::utf8(libDir) + ": " + ec.message());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return platform::utf8(a.filename()) < platform::utf8(b.filename());
    });
  }
  // A damaged file would carry its fault to the other computer: it stays out, and the reply
  // says how many did.
  const std::size_t before = files.size();
  std::erase_if(files, [&](const fs::path& f) { return !library_.damage(f).empty(); });
  const int damaged = static_cast<int>(before - files.size());
  if (files.empty())
    return fail(damaged > 0 ? Error(librarymsg::kOnlyDamagedToExport) : Error(librarymsg::kNothingToExport));

  const fs::path dir = exportDir();
  std::error_code ec;
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return fail("export: create " + platform::utf8(dir) + ": " + ec.message());

  auto target = reservePath(dir, archiveName(appNames(files), now_()), ".zip");
  if (!target) return fail(Error::prefixed("export: ", target.error()));
  const fs::path part = partPath(*target);
  Status written = writeArchive(part, files);
  if (written) {
    fs::rename(part, *target, ec);
    if (ec) written = fail("export: rename " + platform::utf8(part) + ": " + ec.message());
  }
  if (!written) {
    fs::remove(part, ec);
    return fail(written.error());
  }
  return Exported{*target, static_cast<int>(files.size()), damaged};
}

}  // namespace kelvane::library
