/*
 * Writes go through a part file that is renamed over the target, so a reader sees either the old
 * file or the whole new one. Part files a killed run left behind are cleaned up by their shared
 * suffix, and whole files can be read up to a size limit.
 */
#include "files.h"
#include "platform/platform.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

Status makePrivateDir(const fs::path& dir) {
  std::error_code ec;
  bool made = fs::create_directories(dir, ec);
  if (ec) return fail(Error("mkdir " + platform::utf8(dir) + ": " + ec.message()));
  // The mode is set only when this call created the folder, so an existing folder keeps its mode,
  // and a failure to set it does not fail the call.
  if (made) fs::permissions(dir, kPrivateDir, ec);
  return {};
}

fs::path partPath(const fs::path& path) {
  fs::path p = path;
  p += platform::u8path(kPartSuffix);
  return p;
}

namespace {
std::string systemWords(int err) { return std::generic_category().message(err); }
}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  const fs::path tmp = partPath(path);
  std::error_code ec;
  auto failed = [&](int err) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(Error(platform::utf8(path) + ": " + systemWords(err)));
  };
  // errno is cleared first so a stale value is never reported; EIO is used when the open sets
  // none.
  errno = 0;
  std::FILE* out = platform::openFile(tmp, "wb");
  if (!out) return failed(errno ? errno : EIO);
  fs::permissions(tmp, mode, ec);
  bool ok = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  int err = ok ? 0 : errno;
  // A full disk shows at the flush or the close as often as at the write.
  if (std::fflush(out) != 0 && ok) ok = false, err = errno;
  // The first failure's errno is kept: a failed flush or close after a failed write does not
  // overwrite it, and the file is closed in every case.
  if (std::fclose(out) != 0 && ok) ok = false, err = errno;
  if (!ok) return failed(err ? err : EIO);
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(Error(platform::utf8(path) + ": " + ec.message()));
  }
  return {};
}

Status checkWritable(const fs::path& dir) {
  const fs::path probe = partPath(dir / "write-check");
  errno = 0;
  std::FILE* f = platform::openFile(probe, "wb");
  if (!f) return fail(Error(systemWords(errno ? errno : EIO)));
  std::fclose(f);
  std::error_code ec;
  fs::remove(probe, ec);
  return {};
}

int removePartFiles(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  // An error in the listing ends the loop with the count so far (0 for a missing folder); an error
  // on a single entry only skips that entry.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    const std::string name = platform::utf8(it->path().filename());
    if (!name.ends_with(kPartSuffix) || !it->is_regular_file(one)) continue;
    if (fs::remove(it->path(), one)) ++removed;
  }
  return removed;
}

Result<std::string> readFileLimited(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("open " + platform::utf8(path) + ": cannot read file"));
  std::string data;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    auto n = static_cast<std::size_t>(in.gcount());
    // The size is checked before appending, so a file of exactly `limit` bytes is accepted: with
    // limit 4096, a 4096-byte file passes and a 4097-byte one fails.
    if (data.size() + n > limit) return fail(Error("read " + platform::utf8(path) + ": file too large"));
    data.append(buf, n);
  }
  // Reaching the end sets failbit and ends the loop; only badbit marks a real read failure.
  if (in.bad()) return fail(Error("read " + platform::utf8(path) + ": read failed"));
  return data;
}

}  // namespace kelvane
