/*
 * Verifies catalog icons and queries the lookup service. syncIcons copies the merged list under
 * the state lock, hashes each icon file on disk, fetches mismatched ones through fetchIcon outside
 * the lock, and then replaces the ready set under the lock again. fetchIcon accepts an icon only
 * after checkIcon has matched its digest and PNG size. The lookup functions ask the default
 * storefront first, then with "&country=ru" only for what is still unanswered, and both lookups
 * share one 8 s limit. storeVersions keeps its answers in a process-wide cache for an hour.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <charconv>
#include <algorithm>
#include <fstream>
#include <set>

#include "catalog/catalog.h"
#include "catalog/png.h"
#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "service/service.h"

namespace kelvane::catalog {

namespace {

// Hashes bytes already in memory and returns 64 lower-case hex characters, the form that checkIcon
// compares directly against the catalog's digest.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

std::filesystem::path iconDir(const std::filesystem::path& dataDir) { return dataDir / "icons"; }

std::filesystem::path iconPath(const std::filesystem::path& dataDir, std::int64_t id) {
  return iconDir(dataDir) / (std::to_string(id) + ".png");
}

// Streams the file in 64 KiB pieces so an icon is never read whole. Reaching the end of the file
// sets failbit and ends the loop, and only badbit counts as a read error. The empty result never
// equals a non-empty IconSHA, so syncIcons fetches the icon again.
std::string fileSHA(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The digest is checked first, so bytes that are not the catalog's never reach the PNG parser. The
// size bounds are inclusive: 16x16 and 512x512 pass, while 15x20 or 513x100 fail.
Status checkIcon(std::string_view bytes, std::string_view digest) {
  if (sha256Hex(bytes) != digest) return fail("icon does not match the catalog");
  auto h = decodePngHeader(bytes);
  if (!h) return fail(Error::prefixed("icon is not a PNG: ", h.error()));
  if (h->width < 16 || h->width > 512 || h->height < 16 || h->height > 512)
    return fail("icon size " + std::to_string(h->width) + "x" + std::to_string(h->height));
  return {};
}

// Parsing throws nothing; malformed JSON, a non-object document or a missing "results" array gives
// an empty map. Results lacking an integer trackId or a string artwork URL are skipped, and when
// the same trackId appears twice the later one wins.
std::map<std::int64_t, std::string> parseArtwork(std::string_view answer) {
  std::map<std::int64_t, std::string> out;
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto results = doc.find("results");
  if (results == doc.end() || !results->is_array()) return out;
  for (const auto& r : *results) {
    if (!r.is_object()) continue;
    auto id = r.find("trackId");
    auto art = r.find("artworkUrl100");
    if (id == r.end() || !id->is_number_integer() || art == r.end() || !art->is_string()) continue;
    const auto& url = art->get_ref<const std::string&>();
    if (url.size() > 7 && url.starts_with("https://")) out[id->get<std::int64_t>()] = url;
  }
  return out;
}

// Only the first result whose trackId equals `id` decides; if it has no "fileSizeBytes", 0 is
// returned without looking at later results. A string must parse as a whole, so "1234" gives 1234
// while "12a" or "" give 0. Floats, other types and values of zero or below also give 0.
std::int64_t parseFileSize(std::string_view answer, std::int64_t id) {
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  auto results = doc.find("results");
  if (results == doc.end() || !results->is_array()) return 0;
  for (const auto& r : *results) {
    if (!r.is_object()) continue;
    auto track = r.find("trackId");
    if (track == r.end() || !track->is_number_integer() || track->get<std::int64_t>() != id) continue;
    auto size = r.find("fileSizeBytes");
    if (size == r.end()) return 0;
    std::int64_t n = 0;
    if (size->is_number_integer()) {
      n = size->get<std::int64_t>();
    } else if (size->is_string()) {
      const auto& text = size->get_ref<const std::string&>();
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size()) n = 0;
    }
    return n > 0 ? n : 0;
  }
  return 0;
}

// Ids of zero or below are never asked about. A failed request or read returns 0 at once without
// trying the other storefront, and the second storefront is asked only when the first gave no
// size.
std::int64_t lookupFileSize(const Cancel& cancel, std::int64_t id) {
  if (id <= 0) return 0;
  const Cancel limit = cancel.withTimeout(kLookupLimit);
  const std::string base = settings::fromEnv("KELVANE_LOOKUP_API", settings::kLookupAPI);
  // The empty suffix queries the default storefront.
  for (std::string_view country : {"", "&country=ru"}) {
    auto r = net::httpGet(limit, base + "/lookup?entity=software" + std::string(country) + "&id=" + std::to_string(id));
    if (!r) return 0;
    auto body = (*r)->readUpTo(kMaxLookupAnswer);
    if (!body) return 0;
    if (std::int64_t n = parseFileSize(*body, id); n > 0) return n;
  }
  return 0;
}

std::map<std::int64_t, StoreVersion> parseStoreVersions(std::string_view answer) {
  std::map<std::int64_t, StoreVersion> out;
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto results = doc.find("results");
  if (results == doc.end() || !results->is_array()) return out;
  for (const auto& r : *results) {
    if (!r.is_object()) continue;
    auto id = r.find("trackId");
    if (id == r.end() || !id->is_number_integer()) continue;
    StoreVersion v;
    if (auto it = r.find("version"); it != r.end() && it->is_string()) v.Version = it->get<std::string>();
    if (auto it = r.find("minimumOsVersion"); it != r.end() && it->is_string()) v.MinIOS = it->get<std::string>();
    if (!v.Version.empty() || !v.MinIOS.empty()) out[id->get<std::int64_t>()] = v;
  }
  return out;
}

namespace {
// Answers of the lookup service by app id, with the time they came; an id the service did not
// know is kept too (empty), so that it is not asked again within the hour.
struct StoreCache {
  Mutex mu;
  std::map<std::int64_t, std::pair<StoreVersion, std::chrono::steady_clock::time_point>> byID GUARDED_BY(mu);
};
// Allocated and never freed, so the cache is not destroyed at exit while request threads may still
// use it.
StoreCache& storeCache() {
  static StoreCache* cache = new StoreCache;  // used by request threads until the process ends
  return *cache;
}
constexpr auto kStoreFresh = std::chrono::hours(1);
}  // namespace

// Under the lock, ids below 1 and repeated ids are skipped, and at most 50 ids are taken, counting
// fresh cached ones and ones to ask. For example, 60 distinct uncached ids put the first 50 into
// `wanted` and drop the rest. A fresh cache entry that is empty means the service did not know the
// id, so that id is left out of `out` and not asked about.
std::map<std::int64_t, StoreVersion> storeVersions(const Cancel& cancel, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, StoreVersion> out;
  std::vector<std::int64_t> wanted;
  const auto now = std::chrono::steady_clock::now();
  {
    StoreCache& c = storeCache();
    MutexLock lock(c.mu);
    for (auto id : ids) {
      if (id < 1 || out.contains(id) || wanted.size() + out.size() >= kMaxStoreLookup) continue;
      if (auto it = c.byID.find(id); it != c.byID.end() && now - it->second.second < kStoreFresh) {
        if (!(it->second.first == StoreVersion{})) out[id] = it->second.first;
      } else if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) {
        wanted.push_back(id);
      }
    }
  }
  if (wanted.empty()) return out;
  const Cancel limit = cancel.withTimeout(kLookupLimit);
  const std::string base = settings::fromEnv("KELVANE_LOOKUP_API", settings::kLookupAPI);
  std::map<std::int64_t, StoreVersion> found;
  bool answered = false;
  // The second pass names only the wanted ids the first answer lacked, and it is skipped when the
  // first answer covered them all.
  for (std::string_view country : {"", "&country=ru"}) {
    std::string list;
    for (auto id : wanted)
      if (!found.contains(id)) list += (list.empty() ? "" : ",") + std::to_string(id);
    if (list.empty()) break;
    auto r = net::httpGet(limit, base + "/lookup?entity=software" + std::string(country) + "&id=" + list);
    if (!r) break;
    auto body = (*r)->readUpTo(kMaxLookupAnswer);
    if (!body) break;
    answered = true;
    for (auto& [id, v] : parseStoreVersions(*body)) found.emplace(id, v);
  }
  // Once one lookup has answered, every wanted id is cached with this call's time. If the first
  // lookup answered and the second failed, the ids the first missed are stored as unknown for the
  // hour.
  if (!answered) return out;  // a failed lookup is asked again next time
  StoreCache& c = storeCache();
  MutexLock lock(c.mu);
  for (auto id : wanted) {
    auto it = found.find(id);
    c.byID[id] = {it == found.end() ? StoreVersion{} : it->second, now};
    if (it != found.end()) out[id] = it->second;
  }
  return out;
}

// Only slots with an empty Icon and a positive ID are sent. The second lookup therefore asks only
// for those still empty after the first. The first failure returns and leaves later slots
// untouched.
void attachIcons(const Cancel& cancel, std::vector<ArtworkSlot>& apps) {
  const Cancel limit = cancel.withTimeout(kLookupLimit);
  const std::string base = settings::fromEnv("KELVANE_LOOKUP_API", settings::kLookupAPI);
  for (std::string_view country : {"", "&country=ru"}) {
    std::string ids;
    for (const auto& a : apps)
      if (a.Icon.empty() && a.ID > 0) ids += (ids.empty() ? "" : ",") + std::to_string(a.ID);
    if (ids.empty()) return;
    auto r = net::httpGet(limit, base + "/lookup?entity=software" + std::string(country) + "&id=" + ids);
    if (!r) return;
    auto body = (*r)->readUpTo(kMaxLookupAnswer);
    if (!body) return;
    auto art = parseArtwork(*body);
    for (auto& a : apps)
      if (a.Icon.empty())
        if (auto it = art.find(a.ID); it != art.end()) a.Icon = it->second;
  }
}

// The icon is checked before the folder is made and the file written, so a rejected download
// leaves any existing file as it was.
Status Catalog::fetchIcon(const Cancel& cancel, std::int64_t id, const std::string& digest) {
  auto bytes = service_.send(cancel, "GET", "/icon/" + std::to_string(id));
  if (!bytes) return fail(bytes.error());
  if (auto s = checkIcon(*bytes, digest); !s) return s;
  if (auto s = makePrivateDir(iconDir(app_.dataDir)); !s) return s;
  // Written aside and renamed, so that a served icon is always a whole file.
  return writeFileAtomic(iconPath(app_.dataDir, id), *bytes, kPrivateFile);
}

// The list is copied under the lock, and the hashing and downloads run without it, so the state
// poll is not blocked by disk or network. Because the set is replaced whole, an icon whose app
// left the catalog, or whose digest changed and could not be fetched, stops being listed as ready.
void Catalog::syncIcons(const Cancel& cancel) {
  std::vector<CatalogApp> list;
  {
    StateLock lock(app_);
    list = mergedLocked();
  }
  std::set<std::int64_t> ready;
  for (const auto& a : list) {
    // Entries without a digest are never ready, because their file cannot be verified.
    if (a.IconSHA.empty()) continue;
    if (fileSHA(iconPath(app_.dataDir, a.ID)) == a.IconSHA) {
      ready.insert(a.ID);
      continue;
    }
    // After cancellation the loop still hashes the remaining files rather than breaking, so icons
    // already correct on disk stay published; only the downloads are skipped.
    if (cancel.done()) continue;
    if (auto s = fetchIcon(cancel, a.ID, a.IconSHA); s)
      ready.insert(a.ID);
    else
      logLine("icon " + std::to_string(a.ID) + ": " + s.error().text());
  }
  StateLock lock(app_);
  setIconsReadyLocked(std::move(ready));
}

}  // namespace kelvane::catalog
