// Installing the chosen release build: the digest comes from the release document or its
// checksum asset and is checked on the fly, so a mismatched or broken download never touches
// the executable in use.
#include "core/files.h"
#include "core/text.h"
#include "ipatool/extract.h"
#include "ipatool/manager.h"
#include "ipatool/release.h"
#include "ipatool/version.h"
#include "net/download.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReleaseDocLimit = 8 << 20;
// A release archive is a few megabytes; anything near this is not one.
constexpr std::int64_t kMaxArchive = 512ll << 20;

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

// The archive download's failures in this module's words; the transfer's own stay as they are.
Error downloadError(const Error& e, const std::string& url) {
  const auto* f = e.find<net::DownloadFailure>();
  if (!f) return e;
  switch (f->fault) {
    case net::DownloadFault::status: return Error("HTTP " + std::to_string(f->status) + ": " + url);
    case net::DownloadFault::close: return Error("write " + platform::utf8(f->file) + ": write failed");
    case net::DownloadFault::tooLarge:
      return Error("ipatool archive exceeds " + std::to_string(kMaxArchive >> 20) + " MiB");
    case net::DownloadFault::digest: return Error("контрольная сумма не совпала (" + f->sha256.substr(0, 12) + "…)");
    case net::DownloadFault::create:
    case net::DownloadFault::write: break;
  }
  return e;
}

}  // namespace

Result<GhRelease> chosenRelease(const Cancel& cancel, const Steering& steering) {
  if (!steering.pin.empty()) {
    auto body = releaseDocument(cancel, releaseTagURL(steering.pin));
    if (!body) return std::unexpected(body.error());
    auto release = decodeRelease(*body);
    if (release && versionIn(release->Tag).empty())
      return fail("unexpected release tag " + quotedWithEscapes(release->Tag));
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
  if (!files.archive) return fail("в релизе " + release->Tag + " нет сборки для " + build_.os + "/" + build_.arch);

  std::string want = assetDigest(*files.archive);
  if (want.size() != 64 && files.checksum) {
    if (std::string field = checksumFromAsset(cancel, *files.checksum); field.size() == 64) want = field;
  }
  if (want.size() != 64) return fail("не удалось получить контрольную сумму релиза");

  if (auto made = makePrivateDir(toolsDir()); !made) return std::unexpected(made.error());
  // The part file lets the next start remove it after a kill; it goes when `archive` does.
  auto archive = net::download(cancel, files.archive->URL,
                               {.headers = {{"User-Agent", net::kUserAgent}},
                                .folder = toolsDir(),
                                .stem = "ipatool",
                                .sha256 = want,
                                .maxBytes = kMaxArchive,
                                .progress = [&](std::int64_t done, std::optional<std::int64_t>) {
                                  if (progress) progress(done, files.archive->Size);
                                }});
  if (!archive) return std::unexpected(downloadError(archive.error(), files.archive->URL));

  // Windows cannot replace an executable that runs, and a run that starts halfway through
  // the swap would find no file: the swap waits for the runs of the moment to end.
  ToolLocks::Hold alone;
  if (turns) {
    alone = turns->replace(cancel);
    if (!alone) return fail(*cancel.error());
  }
  if (auto s = install(archive->path()); !s) return std::unexpected(s.error());
  {
    MutexLock lock(mu);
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
