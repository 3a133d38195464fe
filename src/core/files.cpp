#include "files.h"
#include "platform/platform.h"

#include <fstream>

namespace kelvane {

namespace fs = std::filesystem;

Status makePrivateDir(const fs::path& dir) {
  std::error_code ec;
  bool made = fs::create_directories(dir, ec);
  if (ec) return fail(Error("mkdir " + platform::utf8(dir) + ": " + ec.message()));
  if (made) fs::permissions(dir, kPrivateDir, ec);
  return {};
}

Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode, std::string_view aside) {
  fs::path tmp = path;
  tmp += platform::u8path(aside);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(Error("open " + platform::utf8(tmp) + ": cannot create file"));
    std::error_code ec;
    fs::permissions(tmp, mode, ec);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return fail(Error("write " + platform::utf8(tmp) + ": write failed"));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(Error("rename " + platform::utf8(tmp) + ": " + ec.message()));
  }
  return {};
}

Result<std::string> readFileLimited(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("open " + platform::utf8(path) + ": cannot read file"));
  std::string data;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    auto n = static_cast<std::size_t>(in.gcount());
    if (data.size() + n > limit) return fail(Error("read " + platform::utf8(path) + ": file too large"));
    data.append(buf, n);
  }
  if (in.bad()) return fail(Error("read " + platform::utf8(path) + ": read failed"));
  return data;
}

}  // namespace kelvane
