// Installing the chosen release build: the digest comes from the release document or its
// checksum asset and is checked on the fly, so a mismatched or broken download never touches
// the executable in use.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "core/files.h"
#include "core/text.h"
#include "ipatool/extract.h"
#include "ipatool/manager.h"
#include "ipatool/release.h"
#include "ipatool/version.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReleaseDocLimit = 8 << 20;
constexpr std::size_t kChunk = 256 << 10;
// A release archive is a few megabytes; anything near this is not one.
constexpr std::int64_t kMaxArchive = 512ll << 20;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The download's file, closed and then removed on every way out (Windows cannot remove a
// file that is still open).
struct TempFile {
  fs::path path;
  std::unique_ptr<std::FILE, FileClose> file;
  ~TempFile() {
    file.reset();
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

Result<std::string> releaseDocument(const Cancel& cancel, const std::string& url) {
  auto resp = net::httpGet(cancel, url);
  if (!resp) return std::unexpected(resp.error());
  return (*resp)->readAll(kReleaseDocLimit);
}

std::string checksumFromAsset(const Cancel& cancel, const GhAsset& asset) {
  auto resp = net::httpGet(cancel, asset.URL);
  if (!resp) return "";
  auto text = (*resp)->readUpTo(4096);
  return text ? checksumField(*text) : "";
}

// A fresh "ipatool-<random>.download.kelvane-part" in `dir`, opened for writing; the part
// suffix lets the next start remove it after a kill.
Result<std::pair<fs::path, std::unique_ptr<std::FILE, FileClose>>> createDownloadFile(const fs::path& dir) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::uint32_t n = 0;
    if (!platform::randomBytes(&n, sizeof n)) return fail("random source unavailable");
    fs::path p = partPath(dir / ("ipatool-" + std::to_string(n) + ".download"));
    if (std::FILE* f = platform::openFile(p, "wbx"))
      return std::make_pair(p, std::unique_ptr<std::FILE, FileClose>(f));
  }
  return fail("create " + platform::utf8(partPath(dir / "ipatool-*.download")) + ": cannot create file");
}

}  // namespace

Result<GhRelease> chosenRelease(const Cancel& cancel, const Steering& steering) {
  if (!steering.pin.empty()) {
    auto body = releaseDocument(cancel, releaseTagURL(steering.pin));
    if (!body) return std::unexpected(body.error());
    auto release = decodeRelease(*body);
    if (release && versionIn(release->Tag).empty())
      return fail("unexpected release tag " + goQuoted(release->Tag));
    return release;
  }
  auto body = releaseDocument(cancel, releasesURL());
  if (!body) return std::unexpected(body.error());
  auto releases = decodeReleases(*body);
  if (!releases) return std::unexpected(releases.error());
  auto chosen = chooseRelease(*releases, steering);
  if (!chosen) return fail("no ipatool release to install (" + std::to_string(releases->size()) + " listed)");
  return *chosen;
}

Result<std::string> Ipatool::fetch(const Cancel& cancel, const Progress& progress, ToolLocks* turns) {
  auto release = chosenRelease(cancel, steering());
  if (!release) return std::unexpected(release.error());
  auto files = releaseFiles(*release, build_);
  if (!files.archive)
    return fail("в релизе " + release->Tag + " нет сборки для " + build_.os + "/" + build_.arch);

  std::string want = assetDigest(*files.archive);
  if (want.size() != 64 && files.checksum) {
    if (std::string field = checksumFromAsset(cancel, *files.checksum); field.size() == 64) want = field;
  }
  if (want.size() != 64) return fail("не удалось получить контрольную сумму релиза");

  auto resp = net::httpGet(cancel, files.archive->URL);
  if (!resp) return std::unexpected(resp.error());
  if (auto made = makePrivateDir(toolsDir()); !made) return std::unexpected(made.error());
  auto created = createDownloadFile(toolsDir());
  if (!created) return std::unexpected(created.error());
  TempFile temp{created->first, std::move(created->second)};
  auto& file = temp.file;

  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: cannot start");
  std::string chunk(kChunk, '\0');
  std::int64_t count = 0;
  for (;;) {
    // A chunk is filled completely unless the body ends, so progress moves in 256 KiB steps.
    std::size_t filled = 0;
    while (filled < kChunk) {
      auto n = (*resp)->read(chunk.data() + filled, kChunk - filled);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      filled += *n;
    }
    if (filled == 0) break;
    count += static_cast<std::int64_t>(filled);
    if (count > kMaxArchive) return fail("ipatool archive exceeds " + std::to_string(kMaxArchive >> 20) + " MiB");
    if (std::fwrite(chunk.data(), 1, filled, file.get()) != filled)
      return fail("write " + platform::utf8(temp.path) + ": write failed");
    EVP_DigestUpdate(sha.get(), chunk.data(), filled);
    if (progress) progress(count, files.archive->Size);
  }
  resp->reset();
  if (std::fclose(file.release()) != 0) return fail("write " + platform::utf8(temp.path) + ": write failed");

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(sha.get(), md, &mdLen);
  std::string got = hexLower(std::string_view(reinterpret_cast<const char*>(md), mdLen));
  if (got != want) return fail("контрольная сумма не совпала (" + got.substr(0, 12) + "…)");

  // Windows cannot replace an executable that runs, and a run that starts halfway through
  // the swap would find no file: the swap waits for the runs of the moment to end.
  ToolLocks::Hold alone;
  if (turns) {
    alone = turns->replace(cancel);
    if (!alone) return fail(*cancel.error());
  }
  if (auto s = install(temp.path); !s) return std::unexpected(s.error());
  {
    std::lock_guard lock(mu);
    exe = platform::utf8(managedPath());
    versionOf_ = exe;
    version_ = versionIn(release->Tag);
  }
  return release->Tag;
}

Status Ipatool::install(const fs::path& archive) {
  fs::path target = managedPath();
  const fs::path fresh = partPath(target);
  auto extracted = extractTool(archive, fresh, [&](std::string_view base) { return build_.isExecutableName(base); });
  std::error_code ec;
  if (!extracted) {
    fs::remove(fresh, ec);
    return extracted;
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return fail("rename " + platform::utf8(fresh) + ": " + ec.message());
  }
  return {};
}

}  // namespace kelvane::ipatool
