/*
 * Builds the app catalog from a built-in list and an optional signed remote document. The document
 * is verified against the service key, decoded strictly into a RemoteCatalog, and adopted only if
 * it is not older than the one held. mergeCatalog cleans its entries with acceptEntry and lays
 * them over the built-in list, while reviewRemoteCatalog reports, per entry, what that merge drops
 * or changes. catalogUpdateLoop first adopts the saved copy, then fetches on a timer and saves
 * each adopted answer.
 */
#include <map>
#include <set>

#include "catalog/catalog.h"
#include "ipatool/version.h"
#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "service/service.h"

namespace kelvane::catalog {

namespace {

using namespace std::chrono_literals;

CatalogApp builtin(std::int64_t id, const char* name, const char* bundle, const char* category) {
  return {.ID = id, .Name = name, .Bundle = bundle, .Category = category};
}

// True only for exactly 64 characters of 0-9 and a-f; upper-case hex is refused.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "https://<one lower-case DNS label>.<artwork domain>/...": only Apple's artwork servers may
// appear in the page as image sources.
bool artworkURL(std::string_view url, std::string_view domain) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  std::size_t label = 0;
  while (label < url.size() &&
         ((url[label] >= 'a' && url[label] <= 'z') || (url[label] >= '0' && url[label] <= '9') || url[label] == '-'))
    ++label;
  if (label == 0) return false;
  url.remove_prefix(label);
  if (!url.starts_with('.')) return false;
  url.remove_prefix(1);
  return url.starts_with(domain) && url.substr(domain.size()).starts_with('/');
}

// Step 2 of the merge for one entry: the cleaned entry, or why it is not taken.
struct Accepted {
  std::optional<CatalogApp> app;
  std::string why;  // dropped: the reason; taken: what was cleared, or empty
};

Accepted acceptEntry(const CatalogApp& in, std::string_view domain) {
  CatalogApp a = in;
  a.Name = trimSpace(a.Name);
  if (a.ID <= 0) return {std::nullopt, "dropped: id is not a positive number"};
  // Removed entries skip the name checks, so a removal needs only a positive id.
  if (!a.Removed) {
    if (a.Name.empty()) return {std::nullopt, "dropped: empty name"};
    if (decodeUTF8(a.Name).size() > kMaxNameLength) return {std::nullopt, "dropped: name longer than 80 characters"};
  }
  std::string why;
  // A bad icon or hash is cleared instead of dropping the entry; when both are cleared the reasons
  // are joined with "; ".
  if (!a.Icon.empty() && !artworkURL(a.Icon, domain)) {
    a.Icon.clear();
    why = "icon cleared: not an https URL on a host of " + std::string(domain);
  }
  if (!a.IconSHA.empty() && !lowerHex64(a.IconSHA)) {
    a.IconSHA.clear();
    why += std::string(why.empty() ? "" : "; ") + "iconSha cleared: not 64 lower-case hex";
  }
  return {std::move(a), std::move(why)};
}

// Each readField overload leaves out untouched and succeeds when the key is missing or null, so
// callers preset defaults; a wrong type fails with the key's name.
Status readField(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

Status readField(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Positive integers beyond int64 are held as unsigned and still count as integers, so they are
  // refused here before get<std::int64_t> could give a different value.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return fail(std::string("\"") + key + "\" is out of range");
  // Floating-point numbers fail here, even 3.0.
  if (!it->is_number_integer()) return fail(std::string("\"") + key + "\" is not an integer");
  out = it->get<std::int64_t>();
  return {};
}

Status readField(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(std::string("\"") + key + "\" is not a boolean");
  out = it->get<bool>();
  return {};
}

// A release tag the program may put into a GitHub address: "v" and three numbers, or the
// numbers alone.
bool releaseTag(std::string_view tag) {
  // One leading 'v' is stripped; the rest passes only when ipatool::versionIn returns it
  // unchanged, and "v" alone is refused.
  std::string_view v = tag.starts_with('v') ? tag.substr(1) : tag;
  return !v.empty() && ipatool::versionIn(v) == v;
}

Result<ipatool::Steering> readSteering(const nlohmann::json& obj) {
  if (!obj.is_object()) return fail("\"ipatool\" is not an object");
  ipatool::Steering st;
  if (auto s = readField(obj, "pin", st.pin); !s) return fail("ipatool " + s.error().text());
  // pin is kept as written, with or without 'v'; avoid entries below are stored without it.
  if (!st.pin.empty() && !releaseTag(st.pin)) return fail("ipatool \"pin\" is not a release tag");
  auto avoid = obj.find("avoid");
  if (avoid == obj.end() || avoid->is_null()) return st;
  if (!avoid->is_array()) return fail("ipatool \"avoid\" is not a list");
  for (const auto& v : *avoid) {
    // One bad element fails the whole steering, and with it the whole catalog document.
    if (!v.is_string() || !releaseTag(v.get<std::string>())) return fail("ipatool \"avoid\" holds a non-version");
    std::string version = v.get<std::string>();
    st.avoid.push_back(version.starts_with('v') ? version.substr(1) : version);
  }
  return st;
}

}  // namespace

const std::vector<CatalogApp>& builtinCatalog() {
  // Built once, on the first call, and shared. An empty bundle here is filled by a remote entry
  // with the same id.
  static const std::vector<CatalogApp> list{
      builtin(417281773, "Авито", "ru.avito.app", "other"),
      builtin(564177498, "ВКонтакте", "com.vk.vkclient", "social"),
      builtin(6447614666, "VK Видео", "com.vk.vkvideo.prod", "social"),
      builtin(511310430, "Почта Mail.ru", "ru.mail.mail", "other"),
      builtin(696551382, "Облако Mail.ru", "ru.mail.cloud", "other"),
      builtin(6739530834, "MAX", "ru.oneme.app", "social"),
      builtin(6749261529, "Финансы Онлайн (Сбер)", "com.digit.budg", "bank"),
      builtin(6499320220, "Бюджет Онлайн-2 (Сбер)", "", "bank"),
      builtin(6446776885, "SBOL (Сбер)", "ru.vlad.work", "bank"),
      builtin(6473541769, "Учёт Онлайн (Сбер)", "", "bank"),
      builtin(455652438, "Тинькофф", "ru.tcsbank.mobileclient", "bank"),
      builtin(6748913132, "EasyCatch Sounder (Т-Банк)", "", "bank"),
      builtin(6751548294, "Clanstrix (Т-Банк)", "", "bank"),
      builtin(6751416092, "U Wheels (Т-Банк)", "", "bank"),
      builtin(6744675945, "Шах и мат (Т-Инвестиции)", "", "bank"),
      builtin(472951966, "ВТБ-Онлайн", "ru.vtb24.mobilebanking.iphone", "bank"),
      builtin(1435905858, "Лента", "", "other"),
      builtin(6755891115, "Цифровой Сейф (Газпромбанк)", "", "bank"),
      builtin(6769745089, "Семейный Онлайн (Сбер)", "", "bank"),
      builtin(1149268260, "К врачу", "ru.swan.kvrachu", "other"),
  };
  return list;
}

std::vector<CatalogApp> mergeCatalog(const std::vector<CatalogApp>& local, const RemoteCatalog* remote,
                                     std::string_view artworkDomain) {
  // Without a remote catalog the local list is returned as a copy, unchanged.
  if (!remote) return local;
  std::map<std::int64_t, CatalogApp> byID;
  for (const auto& entry : remote->Apps) {
    // Once 1000 ids are in, the rest of the document is ignored, repeats of those ids included.
    if (byID.size() >= kMaxRemoteApps) break;
    auto accepted = acceptEntry(entry, artworkDomain);
    // A later valid entry with the same id replaces the earlier one; dropped entries do not count
    // toward the limit.
    if (accepted.app) byID[accepted.app->ID] = std::move(*accepted.app);
  }

  std::vector<CatalogApp> out;
  out.reserve(local.size() + byID.size());
  // Local order is kept: each local app stays, is replaced by its remote version, or disappears
  // when that version is marked removed.
  for (const auto& app : local) {
    auto it = byID.find(app.ID);
    if (it == byID.end()) {
      out.push_back(app);
      continue;
    }
    CatalogApp r = std::move(it->second);
    byID.erase(it);
    if (r.Removed) continue;
    // Remote fields left empty keep the local values, so a remote entry with no bundle keeps the
    // built-in one.
    if (r.Bundle.empty()) r.Bundle = app.Bundle;
    if (r.Category.empty()) r.Category = app.Category;
    out.push_back(std::move(r));
  }
  // Remote-only apps follow in the order of their first appearance, carrying the last duplicate's
  // content; erasing after the push makes later duplicates find nothing, and removed ones are
  // skipped.
  for (const auto& entry : remote->Apps) {
    auto it = byID.find(entry.ID);
    if (it == byID.end() || it->second.Removed) continue;
    out.push_back(std::move(it->second));
    byID.erase(it);
  }
  return out;
}

std::vector<CatalogApp> mergeCatalog(const std::vector<CatalogApp>& local, const RemoteCatalog* remote) {
  return mergeCatalog(local, remote, settings::kArtworkDomain);
}

std::vector<EntryNote> reviewRemoteCatalog(const RemoteCatalog& remote, std::string_view artworkDomain) {
  // Walks the entries with the same limit and acceptEntry as mergeCatalog, noting by index each
  // entry that is dropped, repeats an id, or had a field cleared.
  std::vector<EntryNote> notes;
  std::set<std::int64_t> ids;
  for (std::size_t i = 0; i < remote.Apps.size(); ++i) {
    const auto& entry = remote.Apps[i];
    // ids counts distinct accepted ids, as byID does, so once kMaxRemoteApps of them are in, every
    // later entry is noted as dropped, even a repeat.
    if (ids.size() >= kMaxRemoteApps) {
      notes.push_back({i, entry.ID, "dropped: beyond the first 1000 ids"});
      continue;
    }
    auto accepted = acceptEntry(entry, artworkDomain);
    if (!accepted.app) {
      notes.push_back({i, entry.ID, accepted.why});
      continue;
    }
    if (!ids.insert(entry.ID).second) notes.push_back({i, entry.ID, "replaces an earlier entry with the same id"});
    if (!accepted.why.empty()) notes.push_back({i, entry.ID, accepted.why});
  }
  return notes;
}

Result<RemoteCatalog> decodeRemoteCatalog(std::string_view payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded()) return fail("invalid JSON");
  if (!doc.is_object()) return fail("not an object");
  RemoteCatalog rc;
  // Any field of the wrong type fails the whole document, not just the one entry.
  if (auto s = readField(doc, "at", rc.At); !s) return fail(s.error());
  if (auto steer = doc.find("ipatool"); steer != doc.end() && !steer->is_null()) {
    auto st = readSteering(*steer);
    if (!st) return fail(st.error());
    rc.Ipatool = std::move(*st);
  }
  auto apps = doc.find("apps");
  // A missing or null apps list gives a catalog with no entries, not an error.
  if (apps == doc.end() || apps->is_null()) return rc;
  if (!apps->is_array()) return fail("\"apps\" is not a list");
  rc.Apps.reserve(apps->size());
  for (const auto& item : *apps) {
    if (!item.is_object()) return fail("an app is not an object");
    CatalogApp a;
    // All seven fields are read before the loop checks them; the first failure in this order is
    // the one reported.
    for (Status s : {readField(item, "id", a.ID), readField(item, "name", a.Name), readField(item, "bundle", a.Bundle),
                     readField(item, "icon", a.Icon), readField(item, "removed", a.Removed),
                     readField(item, "category", a.Category), readField(item, "iconSha", a.IconSHA)})
      if (!s) return fail(s.error());
    rc.Apps.push_back(std::move(a));
  }
  return rc;
}

Result<RemoteCatalog> verifyCatalog(std::string_view publicKey, std::string_view payload, std::string_view sig) {
  // The signature is checked first, so decodeRemoteCatalog only ever parses verified bytes.
  auto bytes = service::verifySigned(publicKey, payload, sig);
  if (!bytes) return fail(bytes.error());
  return decodeRemoteCatalog(*bytes);
}

nlohmann::ordered_json steeringJSON(const ipatool::Steering& st) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (!st.pin.empty()) o["pin"] = st.pin;
  if (!st.avoid.empty()) o["avoid"] = st.avoid;
  return o;
}

Catalog::Catalog(App& app, service::ServiceClient& service, accounts::Accounts* accounts, OwnershipTimings timings)
    : app_(app), service_(service), accounts_(accounts), timings_(timings) {}

std::filesystem::path Catalog::catalogRemotePath() const { return app_.dataDir / "catalog-remote.json"; }

// Recomputed on every call, not cached; a null remote_ gives the built-in list.
std::vector<CatalogApp> Catalog::mergedLocked() const { return mergeCatalog(builtinCatalog(), remote_.get()); }

Status Catalog::useRemoteCatalog(std::string_view bytes) {
  auto env = service::decodeEnvelope(bytes);
  if (!env) return fail(env.error());
  auto rc = verifyCatalog(service_.pub(), env->payload, env->sig);
  if (!rc) return fail(rc.error());
  // Verification and decoding happen before the lock; only the age check and the swap run under
  // it.
  auto adopted = std::make_shared<const RemoteCatalog>(std::move(*rc));
  {
    StateLock lock(app_);
    // At orders catalogs: an older one is refused, an equal one replaces the held one.
    if (remote_ && adopted->At < remote_->At) return fail("older than the saved one");
    remote_ = adopted;
  }
  // Called outside the lock; a catalog without steering passes on the steering from settings.
  if (onSteering) onSteering(adopted->Ipatool.value_or(ipatool::steeringFromSettings()));
  return {};
}

Status Catalog::fetchCatalog(const Cancel& cancel) {
  auto bytes = service_.send(cancel, "GET", "/catalog");
  if (!bytes) return fail(bytes.error());
  if (auto s = useRemoteCatalog(*bytes); !s) return s;
  // Saved only after adoption, so a refused answer never replaces the file; a failed save still
  // leaves the new catalog in use.
  return writeFileAtomic(catalogRemotePath(), *bytes);
}

void Catalog::catalogUpdateLoop(const Cancel& stop) {
  // The saved catalog is a signed envelope like any answer, so a damaged or forged file is
  // refused here just the same; the icons are brought in step either way.
  auto saved = readFileLimited(catalogRemotePath(), service::kMaxAnswer);
  if (saved) {
    if (auto s = useRemoteCatalog(*saved); !s) logLine("catalog: " + s.error().text());
    syncIcons(stop);
  } else {
    // A missing file is normal and is not logged; only an existing but unreadable one is.
    std::error_code ec;
    if (std::filesystem::exists(catalogRemotePath(), ec)) logLine("catalog: " + saved.error().text());
  }
  // Without a service the built-in list (and a saved catalog) is all there is.
  if (!service_.configured()) return;
  while (!stop.done()) {
    if (auto s = fetchCatalog(stop); !s) {
      if (stop.done()) return;
      logLine("catalog: " + s.error().text());
      // A failed fetch is retried after 600 s (ten minutes); after a success the next fetch waits
      // 21600 s (six hours).
      stop.sleepFor(600s);
      continue;
    }
    syncIcons(stop);
    stop.sleepFor(21600s);
  }
}

}  // namespace kelvane::catalog
