/*
 * Builds the environment an ipatool child runs with and looks after the files in a profile's
 * ".ipatool" folder. childEnvironment keeps the caller's variables except the dropped names, then
 * appends homeEnv's home variables, the cache folder, a bus address and the optional proxy.
 * adoptSharedSession copies the top-level files of the user's own ipatool folder into a home that
 * has no ".ipatool" entry yet. It checks any "cookies" file with cookieFileOK and copies each file
 * with copyFile. setCookiesAside renames a home's cookie file out of the way.
 */
#include "ipatool/home.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;

namespace {

// Only ASCII letters change; other bytes, including those of UTF-8 sequences, stay as they are.
std::string upperASCII(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// 16 << 20 bytes, 16 MiB: the most of a cookie file that cookieFileOK asks readFileLimited for.
constexpr std::uintmax_t kMaxCookieFile = 16 << 20;

}  // namespace

std::vector<std::string> homeEnvFor(const std::string& home, const std::string& volume) {
  std::vector<std::string> env{"HOME=" + home, "USERPROFILE=" + home};
  if (!volume.empty()) {
    env.push_back("HOMEDRIVE=" + volume);
    // The volume must be a prefix of home. For home "D:\Profiles\a" and volume "D:", HOMEPATH is
    // "\Profiles\a".
    env.push_back("HOMEPATH=" + home.substr(volume.size()));
  }
  return env;
}

std::vector<std::string> homeEnv(const fs::path& home) {
  return homeEnvFor(platform::utf8(home), platform::volumeName(home));
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& own, const fs::path& home,
                                          const std::string& proxy, const fs::path& cache) {
  static const std::array<const char*, 10> dropped{
      "HOME",           "USERPROFILE",   "HOMEDRIVE",      "HOMEPATH",
      "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS",
      "HTTPS_PROXY",    "HTTP_PROXY"};
  std::vector<std::string> env;
  for (const auto& entry : own) {
    // The name is the text before the first '='; an entry without '=' is taken whole. "Home=/x"
    // yields "HOME", so it is dropped whatever its case.
    std::string name = upperASCII(entry.substr(0, entry.find('=')));
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env.push_back(entry);
  }
  // These come after the filtered entries, so each replaced name has only the new definition.
  for (auto& e : homeEnv(home)) env.push_back(std::move(e));
  env.push_back("XDG_CACHE_HOME=" + platform::utf8(cache));
  env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  if (!proxy.empty()) {
    env.push_back("HTTPS_PROXY=" + proxy);
    env.push_back("HTTP_PROXY=" + proxy);
  }
  return env;
}

Status setCookiesAside(const fs::path& home) {
  fs::path cookies = home / ".ipatool" / "cookies";
  std::error_code ec;
  // An error while checking leaves exists false, so it is treated like a missing file and reports
  // success.
  if (!fs::exists(cookies, ec)) return {};
  fs::path aside = cookies;
  // A unixNow() of 1234 gives "cookies.broken-1234".
  aside += ".broken-" + std::to_string(unixNow());
  fs::rename(cookies, aside, ec);
  if (ec) return fail("rename " + platform::utf8(cookies) + ": " + ec.message());
  return {};
}

bool cookieFileOK(const fs::path& path) {
  auto text = readFileLimited(path, kMaxCookieFile);
  // An empty file passes. accept only validates the text and builds no value.
  return text && (text->empty() || nlohmann::json::accept(*text));
}

Status copyFile(const fs::path& from, const fs::path& to) {
  FilePtr in(platform::openFile(from, "rb"));
  if (!in) return fail("open " + platform::utf8(from) + ": cannot read file");
  FilePtr out(platform::openFile(to, "wb"));
  if (!out) return fail("open " + platform::utf8(to) + ": cannot create file");
  std::error_code ec;
  // The mode is set before any data is written, and its error is not checked.
  fs::permissions(to, kPrivateFile, ec);
  char buf[1 << 16];
  // fread returns 0 at end of file and on an error; the ferror check after the loop tells them
  // apart.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, in.get())) {
    if (std::fwrite(buf, 1, n, out.get()) != n) return fail("write " + platform::utf8(to) + ": write failed");
  }
  if (std::ferror(in.get())) return fail("read " + platform::utf8(from) + ": read failed");
  // release() hands the stream to fclose, so a failed flush of buffered data is reported instead
  // of being lost.
  if (std::fclose(out.release()) != 0) return fail("close " + platform::utf8(to) + ": write failed");
  return {};
}

fs::path sharedIpatoolDir() {
  std::string joined = platform::getEnv("HOMEDRIVE") + platform::getEnv("HOMEPATH");
  if (joined.empty()) return {};
  return platform::u8path(joined) / ".ipatool";
}

Status adoptSharedSession(const fs::path& shared, const fs::path& home) {
  if (shared.empty() || home.empty()) return {};
  std::error_code ec;
  fs::path target = home / ".ipatool";
  // symlink_status does not follow links, so any entry at the target, even a dangling link or a
  // plain file, counts as an existing session.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return {};
  // A shared folder counts as a sign-in only when it has an "account" file.
  if (!fs::exists(shared / "account", ec)) return {};

  std::vector<fs::path> files;
  // Only regular files at the top level are taken; subfolders are skipped. The first iteration
  // error ends the listing.
  for (fs::directory_iterator it(shared, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry;  // an entry that cannot be looked at is not copied
    if (it->is_regular_file(entry)) files.push_back(it->path());
  }
  if (ec) return fail("read " + platform::utf8(shared) + ": " + ec.message());
  // Sorting fixes the copy order whatever order the directory lists.
  std::sort(files.begin(), files.end());

  if (auto made = makePrivateDir(target); !made) return made;
  fs::permissions(target, kPrivateDir, ec);
  for (const auto& f : files) {
    if (f.filename() == "cookies" && !cookieFileOK(f)) {
      logLine("ipatool session: skipped a cookie file ipatool cannot read");
      continue;
    }
    // The first failed copy ends the adoption; files copied before it stay in the target.
    if (auto s = copyFile(f, target / f.filename()); !s) return s;
  }
  return {};
}

}  // namespace kelvane::ipatool
