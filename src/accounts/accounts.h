// Saved Apple ID profiles and the sign-in flow. Each profile keeps its own ipatool home, so
// every account keeps its own sign-in; one profile is active, and the purchase list, downloads
// and ownership marks work for it. What the page reads is guarded by the App's `mu`; changes of
// the list also go one at a time under a lock of their own, across which "profiles.json" is
// written, so that no state poll ever waits for a disk. ipatool runs for a profile take its
// turn (core/tool_locks.h): one profile's download holds up nobody else's work.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/cancel.h"
#include "core/tasks.h"
#include "core/error.h"
#include "core/mutex.h"
#include "ipatool/manager.h"
#include "ipatool/session.h"

namespace kelvane::accounts {

struct Profile {
  std::string ID;
  std::string Label;  // at most 40 code points; empty: none
  std::string Name;
  std::string Email;
};

// "profiles.json" as read. A file that is there but is not what this program writes (cut,
// empty, members of other types) is damaged; `list` then holds what could still be read of it
// (for the labels). Ids of another shape are never ours and are dropped.
struct StoredProfiles {
  std::string active;
  std::vector<Profile> list;
  bool damaged = false;
};

// 12 lower-case hexadecimal characters from 6 random bytes.
std::string newProfileID();
// The content of "profiles.json": two-space indent, no trailing newline.
std::string encodeProfiles(const std::string& active, const std::vector<Profile>& list);

// One page of an app's versions, newest first.
struct VersionPage {
  std::vector<ipatool::VersionMeta> versions;
  std::int64_t total = 0;
  int page = 0;
};
inline constexpr int kVersionsPerPage = 10;
// The file in a profile's folder that keeps the metadata of the versions already read: a
// version's display version and date never change, so entries never expire.
inline constexpr const char* kVersionCacheFile = "versions.json";

struct Limits {
  ipatool::RunTimings timings;
  std::chrono::milliseconds infoLimit = std::chrono::seconds(120);
  std::chrono::milliseconds loginLimit = std::chrono::seconds(5400);
};

// What the page is told of the accounts: a copy taken with app.mu held. Names and e-mails are
// as saved; the page's document masks them.
struct AccountsSnapshot {
  std::optional<ipatool::Account> account;  // the active profile's, while it is signed in
  bool accountKnown = false;                // ipatool answered who is signed in
  // Since when the start's question to ipatool has gone unanswered; nothing when it is not waiting.
  std::optional<App::Clock::time_point> askingSince;
  std::string activeID;
  std::vector<Profile> profiles;
  std::set<std::string> expired;  // profiles whose sign-in ipatool found gone
};

// The refusal of a request that found the profile (or the executable) taken.
Error busyRefusal(ToolLocks::Use use);

class Accounts {
 public:
  Accounts(App& app, ipatool::Ipatool& tool, Limits limits = {});
  // Ends a running sign-in and waits for the threads this object started.
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  std::filesystem::path profileHome(const std::string& id) const;
  // A session of ipatool for the profile's home.
  ipatool::Session session(const std::string& id) const;

  // Once at start-up, before other threads exist.
  void loadProfiles() EXCLUDES(stateMu);

  const Profile* findProfileLocked(const std::string& id) const REQUIRES(stateMu);
  // The changes that the user makes (a sign-in, a switch, a rename) are kept only once
  // "profiles.json" says them, so the page never shows what the next start would not. Each
  // takes the locks it needs; none may be called with mu held.
  [[nodiscard]] Status activate(const std::string& id) EXCLUDES(stateMu, saveMu_);
  [[nodiscard]] Status rememberLogin(const std::string& id, const ipatool::Account& account) EXCLUDES(stateMu, saveMu_);

  // Asks ipatool who is signed in for the active profile (blocking), or on a thread of its own.
  void refreshAccount() EXCLUDES(stateMu, saveMu_);
  void startRefresh();
  // After ipatool was installed: the account is unknown until a refresh says. Takes mu.
  void forgetAccountState() EXCLUDES(stateMu);
  // After a failed ipatool operation for profile `id`: true when the error says the sign-in is
  // gone, and then the profile is marked as one that must sign in again and, when active,
  // signed out. Takes mu.
  bool sessionLost(const std::string& id, const std::optional<Error>& err) EXCLUDES(stateMu);

  // One page of the profile's purchased apps, through its ipatool session; `request` ends the
  // listing early (the page went away). A profile that is busy (its download, its sign-in) is
  // not waited for: the answer says so at once. A failure that says the sign-in is gone signs
  // the profile out. Fails with errors::profileNotFound for an unknown profile.
  [[nodiscard]] Result<ipatool::PurchasePage> purchases(const std::string& id, int page, int limit,
                                                        const Cancel& request) EXCLUDES(stateMu);

  // One page (from 0) of the app's versions, newest first, in the profile's turn (answered at
  // once when the profile is busy): the ids
  // from list-versions (kept for a few minutes, so paging does not list them again) and the
  // metadata of the page's ids, each read once per profile with get-version-metadata and kept
  // in kVersionCacheFile. A failure that says the sign-in is gone signs the profile out.
  [[nodiscard]] Result<VersionPage> versions(const std::string& id, std::int64_t appID, int page, const Cancel& request)
      EXCLUDES(stateMu);
  // The same two readings for a caller that already holds the profile's turn (the download
  // that searches for a fitting version): the ids oldest first, as Apple lists them, and the
  // metadata of one version.
  [[nodiscard]] Result<std::vector<std::string>> versionIdsHeld(const std::string& id, std::int64_t appID,
                                                                const Cancel& c) EXCLUDES(versionsMu_);
  [[nodiscard]] Result<ipatool::VersionMeta> versionMetaHeld(const std::string& id, std::int64_t appID,
                                                             const std::string& versionID, const Cancel& c)
      EXCLUDES(versionsMu_);

  // The page's profile operations: a refusal (errors::refused, worded for the page) or a failure.
  [[nodiscard]] Status switchProfile(const std::string& id) EXCLUDES(stateMu, saveMu_);
  [[nodiscard]] Status renameProfile(const std::string& id, const std::string& label) EXCLUDES(stateMu, saveMu_);
  [[nodiscard]] Status deleteProfile(const std::string& id) EXCLUDES(stateMu, saveMu_);

  // The sign-in: start (refused when it cannot start), and cancel.
  [[nodiscard]] Status startLogin(std::string email, std::string password, std::string code) EXCLUDES(stateMu);
  void cancelLogin() EXCLUDES(stateMu);

  // The active profile, when its account is signed in (a copy, for work outside mu). Takes mu.
  std::optional<Profile> signedInProfile() EXCLUDES(stateMu);
  // The e-mail of the active profile when `id` is the active id (empty with no profile); nothing
  // otherwise.
  std::optional<std::string> activeProfileEmailLocked(const std::string& id) const REQUIRES(stateMu);

  AccountsSnapshot snapshotLocked() const REQUIRES(stateMu);

  // Called with mu held after a profile became active, so that ownership marks follow it; a
  // lambda given here says REQUIRES(stateMu).
  std::function<void()> onActivated;

  // For tests and shutdown: returns once no thread of this object runs.
  void waitForTasks();

  // Read with mu held.
  const std::vector<Profile>& profilesLocked() const REQUIRES(stateMu) { return profiles_; }
  const std::string& activeIDLocked() const REQUIRES(stateMu) { return activeID_; }
  const std::optional<ipatool::Account>& accountLocked() const REQUIRES(stateMu) { return acct_; }
  bool accountKnownLocked() const REQUIRES(stateMu) { return acctKnown_; }
  bool pendingLocked() const REQUIRES(stateMu) { return pending_.has_value(); }

 private:
  struct Pending {
    std::string id;
    std::string email;
    std::string password;
    int attempts = 0;
  };

  void startTask(std::function<void()> fn);
  void runLoginLocked(const std::string& email, const std::string& password, const std::string& code) REQUIRES(stateMu);
  // `password` is the task's own copy, blanked before it returns.
  void loginWorker(const std::string& id, const std::string& email, std::string& password, const std::string& code,
                   const Cancel& stop) EXCLUDES(stateMu);
  std::vector<std::string> restoreProfiles(const std::filesystem::path& file, const StoredProfiles& damaged,
                                           std::vector<Profile>& list, std::string& active) EXCLUDES(saveMu_);
  void askWhoseSessions(std::vector<std::string> ids);
  void removeUnlisted(const std::vector<Profile>& list);
  // Writes "profiles.json" (never with mu held).
  [[nodiscard]] Status writeProfiles(const std::string& active, const std::vector<Profile>& list) REQUIRES(saveMu_)
      EXCLUDES(stateMu);
  // Writes the list as it stands; for changes that need not be undone (names ipatool told).
  void writeCurrent() REQUIRES(saveMu_) EXCLUDES(stateMu);
  void applyActiveLocked(const Profile& p) REQUIRES(stateMu);
  // Removes the profile's home; its turn or the end of its sign-in keeps ipatool out of it.
  [[nodiscard]] Status removeHome(const std::string& id);
  // The id whose home goes once mu is let go (empty: none).
  [[nodiscard]] std::string dropPendingLocked() REQUIRES(stateMu);
  void removeHomeUnlessListed(const std::string& id) EXCLUDES(stateMu);
  Status profileOpCheckLocked(const std::string& id) const REQUIRES(stateMu);

  App& app_;
  ipatool::Ipatool& tool_;
  Limits limits_;
  Cancel life_;

  // Guarded by app_.mu.
  std::vector<Profile> profiles_ GUARDED_BY(stateMu);
  std::string activeID_ GUARDED_BY(stateMu);
  std::optional<ipatool::Account> acct_ GUARDED_BY(stateMu);
  bool acctKnown_ GUARDED_BY(stateMu) = false;
  std::optional<Cancel> loginStop_ GUARDED_BY(stateMu);
  std::optional<Pending> pending_ GUARDED_BY(stateMu);
  // Profiles whose sign-in ipatool found gone, until they sign in.
  std::set<std::string> expired_ GUARDED_BY(stateMu);
  // Since when the start's refresh has waited for ipatool's answer; the state says so after
  // a few seconds rather than showing an unknown account with no word why.
  std::optional<App::Clock::time_point> asking_ GUARDED_BY(stateMu);

  // Version lists and metadata, guarded by versionsMu_ (never held while ipatool runs).
  struct VersionList {
    std::vector<std::string> ids;
    std::chrono::steady_clock::time_point read;
  };
  nlohmann::json& versionCacheLocked(const std::string& id) REQUIRES(versionsMu_);
  Mutex versionsMu_;
  std::map<std::pair<std::string, std::int64_t>, VersionList> versionLists_ GUARDED_BY(versionsMu_);
  // Profile id -> the file's content.
  std::map<std::string, nlohmann::json> versionCaches_ GUARDED_BY(versionsMu_);

  // One change of the profile list at a time, from its reading under mu to its write; taken
  // before mu.
  Mutex saveMu_;
  TaskGroup tasks_;
};

}  // namespace kelvane::accounts
