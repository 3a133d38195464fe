// An app's versions for the page's version dialog and the search for a version that runs on
// the connected iPhone: the external version ids from list-versions and, per id, the display
// version and release date from get-version-metadata, cached per profile.
#include <algorithm>

#include "accounts.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"

namespace kelvane::accounts {
namespace fs = std::filesystem;

namespace {

// A new version appears now and then; a list this young is used again, so that paging through
// the dialog or a search right after it runs no second list-versions.
constexpr auto kListFresh = std::chrono::minutes(10);
// A cache file beyond this is not ours and is read as empty (a few hundred bytes per version).
constexpr std::uintmax_t kMaxCacheFile = 16u << 20;

}  // namespace

nlohmann::json& Accounts::versionCacheLocked(const std::string& id) {
  auto it = versionCaches_.find(id);
  if (it != versionCaches_.end()) return it->second;
  nlohmann::json cache = nlohmann::json::object();
  if (auto text = readFileLimited(profileHome(id) / kVersionCacheFile, kMaxCacheFile)) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) cache = std::move(parsed);
  }
  return versionCaches_.emplace(id, std::move(cache)).first->second;
}

Result<std::vector<std::string>> Accounts::versionIdsHeld(const std::string& id, std::int64_t appID, const Cancel& c) {
  {
    MutexLock lock(versionsMu_);
    if (auto it = versionLists_.find({id, appID});
        it != versionLists_.end() && std::chrono::steady_clock::now() - it->second.read < kListFresh)
      return it->second.ids;
  }
  auto ids = session(id).listVersions(c, appID);
  if (!ids) return ids;
  MutexLock lock(versionsMu_);
  versionLists_[{id, appID}] = VersionList{*ids, std::chrono::steady_clock::now()};
  return ids;
}

Result<ipatool::VersionMeta> Accounts::versionMetaHeld(const std::string& id, std::int64_t appID,
                                                       const std::string& versionID, const Cancel& c) {
  const std::string app = std::to_string(appID);
  {
    MutexLock lock(versionsMu_);
    const nlohmann::json& cache = versionCacheLocked(id);
    if (auto a = cache.find(app); a != cache.end() && a->is_object())
      if (auto v = a->find(versionID); v != a->end() && v->is_object())
        return ipatool::VersionMeta{versionID, v->value("version", std::string()), v->value("date", std::string())};
  }
  auto meta = session(id).versionMeta(c, appID, versionID);
  if (!meta) return meta;
  std::string text;
  {
    MutexLock lock(versionsMu_);
    nlohmann::json& cache = versionCacheLocked(id);
    if (!cache[app].is_object()) cache[app] = nlohmann::json::object();
    cache[app][versionID] = {{"version", meta->Version}, {"date", meta->Date}};
    text = cache.dump();
  }
  // A cache that cannot be written costs one more run next time, nothing else.
  if (auto st = writeFileAtomic(profileHome(id) / kVersionCacheFile, text); !st)
    logLine("versions " + app + ": " + st.error().text());
  return meta;
}

Result<VersionPage> Accounts::versions(const std::string& id, std::int64_t appID, int page, const Cancel& request) {
  {
    StateLock lock(app_);
    if (!findProfileLocked(id)) return fail(errors::profileNotFound);
  }
  Result<VersionPage> out = fail(errors::cancelled);
  {
    // Answered at once when the profile is busy, as the purchase listing is.
    auto turn = app_.tools.takeNow(id, ToolLocks::Use::listing);
    if (!turn) return fail(busyRefusal(turn.error()));
    const Cancel c = request.withTimeout(std::chrono::seconds(180));
    out = [&]() -> Result<VersionPage> {
      auto ids = versionIdsHeld(id, appID, c);
      if (!ids) return fail(ids.error());
      VersionPage p;
      p.total = static_cast<std::int64_t>(ids->size());
      p.page = std::max(page, 0);
      // Apple lists the ids oldest first; the page shows the newest first.
      std::vector<std::string> newest(ids->rbegin(), ids->rend());
      const std::size_t from = std::min(newest.size(), static_cast<std::size_t>(p.page) * kVersionsPerPage);
      const std::size_t to = std::min(newest.size(), from + kVersionsPerPage);
      for (std::size_t i = from; i < to; ++i) {
        auto meta = versionMetaHeld(id, appID, newest[i], c);
        if (!meta) {
          // The version stays listed without its number; a lost sign-in or the page going
          // away ends the listing.
          if (meta.error().is(errors::sessionGone) || meta.error().is(errors::cancelled) || c.done())
            return fail(meta.error());
          logLine("versions " + std::to_string(appID) + " " + newest[i] + ": " + meta.error().text());
          p.versions.push_back({newest[i], "", ""});
          continue;
        }
        p.versions.push_back(*meta);
      }
      return p;
    }();
  }
  if (!out) sessionLost(id, out.error());
  return out;
}

}  // namespace kelvane::accounts
