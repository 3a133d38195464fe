// The new executable's download: through each client in turn, into a file that is only there
// once it matches the signed digest.
#include <algorithm>

#include "core/log.h"
#include "core/update_errors.h"
#include "net/download.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "service/update.h"

namespace kelvane::service {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// The download's failures as the update words them; the transfer's own stay as they are. The
// page says only "no access" of a file that cannot be made, so the log keeps the reason.
Error updateError(const Error& e) {
  const auto* f = e.find<net::DownloadFailure>();
  if (!f) return e;
  switch (f->fault) {
    case net::DownloadFault::create: logLine("update: " + e.text()); return kelvane::errors::updateNoAccess;
    case net::DownloadFault::tooLarge:
    case net::DownloadFault::digest: return kelvane::errors::updateMismatch;
    case net::DownloadFault::status:
    case net::DownloadFault::write:
    case net::DownloadFault::close: break;
  }
  return e;
}

}  // namespace

Status fetchOnce(const net::HttpClient& client, const Cancel& cancel, const std::string& url,
                 const std::string& userAgent, const fs::path& file, std::string_view sha256,
                 const PercentFunc& progress) {
  int lastPct = -1;
  auto got = net::download(cancel, url,
                           {.client = &client,
                            .headers = {{"User-Agent", userAgent}},
                            .folder = file.parent_path(),
                            .stem = platform::utf8(file.filename()),
                            .mode = kExecutable,
                            .sha256 = std::string(sha256),
                            .maxBytes = kMaxExecutable,
                            .progress = [&](std::int64_t done, std::optional<std::int64_t> length) {
                              if (!progress || !length || *length <= 0) return;
                              int pct = static_cast<int>(std::min<std::int64_t>(done * 100 / *length, 100));
                              if (pct != lastPct) progress(pct);
                              lastPct = pct;
                            }});
  if (!got) return std::unexpected(updateError(got.error()));
  if (auto kept = got->keep(file); !kept) {
    logLine("update: create " + platform::utf8(file) + ": " + kept.error().text());
    return fail(kelvane::errors::updateNoAccess);
  }
  return {};
}

Status fetchVerified(const std::vector<const net::HttpClient*>& clients, const Cancel& cancel, const std::string& url,
                     const std::string& userAgent, const fs::path& file, std::string_view sha256,
                     const PercentFunc& progress) {
  for (const net::HttpClient* client : clients) {
    auto st = fetchOnce(*client, cancel, url, userAgent, file, sha256, progress);
    if (st) return st;
    if (st.error().is(kelvane::errors::updateMismatch) || st.error().is(kelvane::errors::updateNoAccess)) return st;
    logLine("update download: " + st.error().text());
  }
  return fail(kelvane::errors::updateUnreachable);
}

}  // namespace kelvane::service
