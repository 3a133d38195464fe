// The catalog of apps that users want back on their iPhone: the built-in list, the signed
// remote catalog that corrects and extends it, the catalog icons downloaded from the maker's
// service, and the per-account ownership checks. Members marked so are guarded by the App's `mu`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipatool/release.h"
#include "core/app.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/mutex.h"

namespace kelvane {
namespace ipatool {
struct Session;
}
namespace service {
class ServiceClient;
}
namespace accounts {
class Accounts;
}
namespace device {
struct PhoneApp;
}
}  // namespace kelvane

namespace kelvane::catalog {

struct CatalogApp {
  std::int64_t ID = 0;
  std::string Name;
  std::string Bundle;
  std::string Icon;
  bool Removed = false;
  std::string Category;
  std::string IconSHA;

  bool operator==(const CatalogApp&) const = default;
};

// The signed payload of "/catalog".
struct RemoteCatalog {
  std::int64_t At = 0;
  std::vector<CatalogApp> Apps;
  // "ipatool": {"pin": "v2.5.1", "avoid": ["2.6.0"]}: which ipatool release every installed copy
  // takes, in place of the build settings. Documents without it leave the build settings.
  std::optional<ipatool::Steering> Ipatool;
};

inline constexpr std::size_t kMaxRemoteApps = 1000;
inline constexpr std::size_t kMaxNameLength = 80;  // code points, after trimming

// The 20 apps compiled into the program, in display order.
const std::vector<CatalogApp>& builtinCatalog();

// The effective list: `local` corrected, shortened and extended by `remote` (none: a copy of
// `local`). Invalid remote entries are dropped or cleaned one by one; see the tests for every rule.
std::vector<CatalogApp> mergeCatalog(const std::vector<CatalogApp>& local, const RemoteCatalog* remote,
                                     std::string_view artworkDomain);
std::vector<CatalogApp> mergeCatalog(const std::vector<CatalogApp>& local, const RemoteCatalog* remote);

// What mergeCatalog does with one remote entry, for the publishing tool: empty when it is taken
// as it stands, else why it is dropped or what is cleared.
struct EntryNote {
  std::size_t index;
  std::int64_t id;
  std::string note;
};
std::vector<EntryNote> reviewRemoteCatalog(const RemoteCatalog& remote, std::string_view artworkDomain);

[[nodiscard]] Result<RemoteCatalog> decodeRemoteCatalog(std::string_view payload);
[[nodiscard]] Result<RemoteCatalog> verifyCatalog(std::string_view publicKey, std::string_view payload,
                                                  std::string_view sig);
// {"pin": ..., "avoid": [...]}, each key only when set: the payload's "ipatool" object.
nlohmann::ordered_json steeringJSON(const ipatool::Steering& st);

// The downloaded icons: the icon of `id` is "<data>/icons/<id>.png".
std::filesystem::path iconDir(const std::filesystem::path& dataDir);
std::filesystem::path iconPath(const std::filesystem::path& dataDir, std::int64_t id);
// Lower-case hex SHA-256 of the file; empty when it cannot be read.
std::string fileSHA(const std::filesystem::path& path);
// The icon the service sent must be the catalog's (by digest), a PNG, 16..512 pixels a side.
[[nodiscard]] Status checkIcon(std::string_view bytes, std::string_view digest);

// App Store artwork for records without an icon, from Apple's lookup service.
struct ArtworkSlot {
  std::int64_t ID = 0;
  std::string Icon;
};
inline constexpr std::size_t kMaxLookupAnswer = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kLookupLimit{8};
// Two lookups at most (the default storefront, then the Russian one for what it did not
// know), sharing 8 s; any failure leaves the remaining slots as they are.
void attachIcons(const Cancel& cancel, std::vector<ArtworkSlot>& apps);
// attachIcons for the records of a listing that carry `ID` and `Icon` (a purchase page).
template <class Record>
void attachIconsTo(const Cancel& cancel, std::vector<Record>& apps) {
  std::vector<ArtworkSlot> slots;
  slots.reserve(apps.size());
  for (const auto& a : apps) slots.push_back({a.ID, a.Icon});
  attachIcons(cancel, slots);
  for (std::size_t i = 0; i < apps.size(); ++i) apps[i].Icon = std::move(slots[i].Icon);
}
// trackId -> artworkUrl100 for every result with an https URL; empty for anything undecodable.
std::map<std::int64_t, std::string> parseArtwork(std::string_view answer);

// The current version's file size ("fileSizeBytes", a decimal string or a number) of the
// result for `id`; 0 when the answer has none.
std::int64_t parseFileSize(std::string_view answer, std::int64_t id);
// The app's file size from the lookup service (the default storefront, then the Russian one),
// sharing the lookups' 8 s; 0 when neither knows it or a lookup fails. A download's total.
std::int64_t lookupFileSize(const Cancel& cancel, std::int64_t id);
// What the lookup service says of an app's current version: its number and the iOS it needs.
struct StoreVersion {
  std::string Version;
  std::string MinIOS;  // "minimumOsVersion"; empty when the service gave none
  bool operator==(const StoreVersion&) const = default;
};
// trackId -> its current version for every result that names one.
std::map<std::int64_t, StoreVersion> parseStoreVersions(std::string_view answer);
// The current versions of up to kMaxStoreLookup apps, the same two lookups as the artwork's;
// answers are kept for an hour, so the page's rows ask the service once per app. Apps the
// service does not know are missing from the result.
inline constexpr std::size_t kMaxStoreLookup = 50;
std::map<std::int64_t, StoreVersion> storeVersions(const Cancel& cancel, const std::vector<std::int64_t>& ids);

// One ownership answer.
struct CatalogEntry {
  bool Owned = false;
  std::int64_t Checked = 0;  // Unix seconds
  bool Unknown = false;      // the check said nothing about ownership; Owned is then false

  bool operator==(const CatalogEntry&) const = default;
};
using Answers = std::map<std::int64_t, CatalogEntry>;

inline constexpr std::int64_t kRecheckNotOwned = 7 * 24 * 3600;  // seconds
inline constexpr std::int64_t kRecheckUnknown = 6 * 3600;
inline constexpr std::size_t kMaxPhoneUnanswered = 60;

// The next app to ask about: first one never answered or not owned and checked more than 7 days
// ago, else one with an unknown answer older than 6 hours. Owned apps are never asked again.
std::optional<CatalogApp> nextToCheck(const std::vector<CatalogApp>& list, const Answers& answers, std::int64_t now);
// Whether the session's account owns the app: ipatool's list-versions succeeds only then.
[[nodiscard]] Result<bool> owns(const ipatool::Session& session, const Cancel& cancel, std::int64_t id);
// "catalog.json": the answers by decimal id, keys in ascending text order.
std::string encodeAnswers(const Answers& answers);
// Anything unreadable counts as no answers.
Answers decodeAnswers(std::string_view text);

// What the page is told of the catalog: a copy taken with app.mu held.
struct CatalogState {
  // The merged list; a ready icon is named by the program's own address.
  std::vector<CatalogApp> list;
  // The active profile's known answers (id, owned), in the order of the list and then of the
  // phone's apps; an app in both comes once, with the phone's answer.
  std::vector<std::pair<std::int64_t, bool>> owned;
  std::int64_t left = 0;       // catalog apps not yet asked about
  std::int64_t phoneLeft = 0;  // the phone's apps not yet asked about
};

// A wake-up signal with room for one pending wake-up.
class Kick {
 public:
  void signal() EXCLUDES(mu_);
  // Waits up to `limit` for a signal (consuming it) or the end of `stop`.
  void wait(std::chrono::steady_clock::duration limit, const Cancel& stop) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

struct OwnershipTimings {
  std::chrono::milliseconds checkLimit = std::chrono::seconds(60);
  std::chrono::milliseconds afterCheck = std::chrono::seconds(1);
  std::chrono::milliseconds idle = std::chrono::seconds(10);
  std::chrono::milliseconds afterLostSignIn = std::chrono::seconds(300);
  std::chrono::milliseconds afterNetwork = std::chrono::seconds(30);
};

class Catalog {
 public:
  // Without `accounts` there are no ownership checks.
  Catalog(App& app, service::ServiceClient& service, accounts::Accounts* accounts = nullptr,
          OwnershipTimings timings = {});
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Remote catalog.
  std::filesystem::path catalogRemotePath() const;
  // Called with the adopted catalog's ipatool steering (the build settings' when it has none),
  // outside mu.
  std::function<void(const ipatool::Steering&)> onSteering;
  // Adopts a signed envelope unless it is older than the adopted one.
  [[nodiscard]] Status useRemoteCatalog(std::string_view bytes) EXCLUDES(stateMu);
  // One refresh from the service; the answer is saved once adopted.
  [[nodiscard]] Status fetchCatalog(const Cancel& cancel);
  // The saved catalog, then a fetch every 6 hours (10 minutes after a failure), each followed
  // by an icon sync. Runs until `stop`.
  void catalogUpdateLoop(const Cancel& stop);
  // mergeCatalog of the built-in list and the adopted catalog.
  std::vector<CatalogApp> mergedLocked() const REQUIRES(stateMu);

  CatalogState snapshotLocked() REQUIRES(stateMu);

  // Icons: brings the icon folder in step with the catalog and publishes the ready ids.
  void syncIcons(const Cancel& cancel) EXCLUDES(stateMu);
  [[nodiscard]] Status fetchIcon(const Cancel& cancel, std::int64_t id, const std::string& digest);
  // The catalog icons verified on disk, which "/icons/<id>.png" serves; replaced whole by each sync.
  const std::set<std::int64_t>& iconsReadyLocked() const REQUIRES(stateMu) { return iconsReady_; }
  void setIconsReadyLocked(std::set<std::int64_t> ready) REQUIRES(stateMu) { iconsReady_ = std::move(ready); }

  // Ownership checks.
  std::filesystem::path catalogPath(const std::string& profileID) const;
  // The profile's answers, read from its catalog.json on first use.
  Answers& catalogEntriesLocked(const std::string& profileID) REQUIRES(stateMu);
  // Reads the profile's answers into the cache, the file outside mu (takes mu itself), so that
  // the state poll only ever finds them there.
  void loadAnswers(const std::string& profileID) EXCLUDES(stateMu);
  // One check for the signed-in account; true when an answer was stored.
  bool checkNextCatalog(const Cancel& stop) EXCLUDES(stateMu);
  // Checks one app at a time: 1 s after a check, 10 s when idle, at once when woken.
  void catalogLoop(const Cancel& stop) EXCLUDES(stateMu);
  // A profile became the active one: back-off cleared, the loop woken.
  void wakeCatalogLocked() REQUIRES(stateMu);
  // Apps of the phone's last listing that are checked besides the catalog.
  void setPhoneChecksLocked(const std::vector<device::PhoneApp>& apps) REQUIRES(stateMu);
  // When the attached iPhone changes: its apps are no longer checked.
  void clearPhoneChecksLocked() REQUIRES(stateMu) { phoneExtra_.clear(); }
  std::vector<CatalogApp> phoneExtraLocked() const REQUIRES(stateMu) { return phoneExtra_; }

 private:
  const Answers* shownAnswersLocked(const std::string& profileID) REQUIRES(stateMu);

  App& app_;
  service::ServiceClient& service_;
  accounts::Accounts* accounts_;
  OwnershipTimings timings_;
  Kick kick_;  // wakes catalogLoop

  std::shared_ptr<const RemoteCatalog> remote_ GUARDED_BY(stateMu);  // replaced whole, never changed
  std::map<std::string, Answers> owned_ GUARDED_BY(stateMu);         // by profile id
  std::optional<App::Clock::time_point> retry_ GUARDED_BY(stateMu);  // no check before then
  std::vector<CatalogApp> phoneExtra_ GUARDED_BY(stateMu);
  std::set<std::int64_t> iconsReady_ GUARDED_BY(stateMu);
};

}  // namespace kelvane::catalog
