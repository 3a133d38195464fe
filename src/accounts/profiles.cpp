#include <algorithm>
#include <thread>

#include "accounts.h"
#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "ipatool/home.h"
#include "platform/platform.h"

namespace kelvane::accounts {
using ipatool::Account;
using ipatool::Ipatool;
using ipatool::PurchasePage;
using ipatool::Session;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLabel = 40;

nlohmann::ordered_json profileJSON(const Profile& p) {
  nlohmann::ordered_json o;
  o["id"] = p.ID;
  if (!p.Label.empty()) o["label"] = p.Label;
  o["name"] = p.Name;
  o["email"] = p.Email;
  return o;
}

std::string text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool profileIDShape(const std::string& id) {
  return id.size() == 12 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

StoredProfiles readProfiles(const fs::path& file) {
  StoredProfiles out;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return out;
  out.damaged = true;
  auto data = readFileLimited(file, 4 << 20);
  if (!data) return out;
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (!doc.is_object()) return out;
  bool wellFormed = true;
  auto member = [&](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
      wellFormed = false;
      return std::string();
    }
    return it->get<std::string>();
  };
  out.active = member(doc, "active");
  auto list = doc.find("list");
  if (list == doc.end() || !list->is_array()) return out;
  for (const auto& p : *list) {
    if (!p.is_object()) {
      wellFormed = false;
      continue;
    }
    Profile pr{member(p, "id"), member(p, "label"), member(p, "name"), member(p, "email")};
    bool ok = profileIDShape(pr.ID);
    for (const auto& q : out.list) ok = ok && q.ID != pr.ID;
    if (ok) out.list.push_back(std::move(pr));
  }
  out.damaged = !wellFormed;
  return out;
}

// A free name beside "profiles.json" for a damaged copy; an earlier one is never replaced.
fs::path damagedCopyPath(const fs::path& file) {
  std::error_code ec;
  for (int n = 1;; ++n) {
    fs::path p = file;
    p += n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
    if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return p;
  }
}

bool sameEmail(std::string_view a, std::string_view b) { return lowerUnicode(a) == lowerUnicode(b); }

std::string cutLabel(std::string_view label) {
  std::u32string s = decodeUTF8(trimSpace(label));
  if (s.size() > kMaxLabel) s.resize(kMaxLabel);
  return encodeUTF8(s);
}

}  // namespace

std::string newProfileID() {
  unsigned char raw[6] = {};
  if (!platform::randomBytes(raw, sizeof raw)) {
    // The random source does not fail on the systems we run on; a clock-derived id still
    // keeps ids apart within one run.
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& b : raw) b = static_cast<unsigned char>(t), t >>= 8;
  }
  return hexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string encodeProfiles(const std::string& active, const std::vector<Profile>& list) {
  nlohmann::ordered_json doc;
  doc["active"] = active;
  doc["list"] = nlohmann::ordered_json::array();
  for (const auto& p : list) doc["list"].push_back(profileJSON(p));
  return doc.dump(2);
}

Accounts::Accounts(App& app, Ipatool& tool, Limits limits) : app_(app), tool_(tool), limits_(std::move(limits)) {}

Accounts::~Accounts() {
  life_.cancel();
  waitForTasks();
}

fs::path Accounts::profileHome(const std::string& id) const { return tool_.profilesDir() / id; }

Session Accounts::session(const std::string& id) const { return Session{&tool_, profileHome(id), limits_.timings}; }

void Accounts::startTask(std::function<void()> fn) { tasks_.start(std::move(fn)); }

void Accounts::waitForTasks() { tasks_.wait(); }

void Accounts::loadProfiles() {
  const fs::path file = app_.dataDir / "profiles.json";
  StoredProfiles stored = readProfiles(file);
  std::lock_guard lock(app_.mu);
  if (stored.damaged) {
    restoreProfilesLocked(file, stored);
  } else {
    profiles_ = std::move(stored.list);
    activeID_ = std::move(stored.active);
  }

  // The single-account layout of older versions: its ipatool home becomes one profile.
  std::error_code ec;
  fs::path old = app_.dataDir / "ipatool-home";
  if (profiles_.empty() && fs::symlink_status(old / ".ipatool", ec).type() != fs::file_type::not_found) {
    std::string id = newProfileID();
    if (makePrivateDir(tool_.profilesDir())) {
      fs::rename(old, profileHome(id), ec);
      if (!ec) {
        profiles_ = {Profile{.ID = id}};
        activeID_ = id;
        if (auto st = saveProfilesLocked(); !st) logLine("profiles: " + st.error().text());
      }
    }
  }

  if (!stored.damaged) removeUnlistedLocked();
  if (!findProfileLocked(activeID_)) activeID_ = profiles_.empty() ? "" : profiles_.front().ID;
  acct_.reset();
  acctKnown_ = false;
  // Sign-ins found gone in an earlier run stay gone until the profile signs in again.
  expired_.clear();
  for (const auto& p : profiles_)
    if (fs::exists(profileHome(p.ID) / ipatool::kSignInExpiredFile, ec)) expired_.insert(p.ID);

  if (!activeID_.empty())
    if (auto s = ipatool::adoptSharedSession(ipatool::sharedIpatoolDir(), profileHome(activeID_)); !s)
      logLine("ipatool session: " + s.error().text());
}

void Accounts::restoreProfilesLocked(const fs::path& file, const StoredProfiles& damaged) {
  // The damaged file is kept aside, never written over: the labels and e-mails it may still
  // hold are the user's. The list is rebuilt from the profile folders, each with its session,
  // so that the next sign-in does not write a list that has lost every other account.
  std::error_code ec;
  fs::path aside = damagedCopyPath(file);
  fs::rename(file, aside, ec);
  logLine("profiles: " + platform::utf8(file) + " is damaged; " +
          (ec ? "it could not be kept aside: " + ec.message() : "kept as " + platform::utf8(aside.filename())));
  profiles_.clear();
  for (fs::directory_iterator it(tool_.profilesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    std::string id = platform::utf8(it->path().filename());
    if (!it->is_directory(one) || !profileIDShape(id)) continue;
    Profile p{.ID = id};
    for (const auto& old : damaged.list)
      if (old.ID == id) p = old;
    profiles_.push_back(std::move(p));
  }
  std::sort(profiles_.begin(), profiles_.end(), [](const Profile& a, const Profile& b) { return a.ID < b.ID; });
  activeID_ = damaged.active;
  if (!findProfileLocked(activeID_)) activeID_ = profiles_.empty() ? "" : profiles_.front().ID;
  if (auto st = saveProfilesLocked(); !st) logLine("profiles: the restored list is not saved");
  app_.notices.push_back(accountmsg::kProfilesRestored);
  logLine("profiles: restored " + std::to_string(profiles_.size()) + " from their folders");

  // Whose each session is, ipatool says; it runs after the start, one profile at a time.
  std::vector<std::string> ids;
  for (const auto& p : profiles_) ids.push_back(p.ID);
  startTask([this, ids] {
    if (!tool_.ready()) return;
    for (const auto& id : ids) {
      if (life_.done()) return;
      Result<Account> info = fail(errors::cancelled);
      {
        std::lock_guard op(app_.opMu);
        info = session(id).info(life_.withTimeout(limits_.infoLimit));
      }
      if (!info) continue;
      std::lock_guard lock(app_.mu);
      for (auto& p : profiles_) {
        if (p.ID != id) continue;
        p.Name = info->Name;
        p.Email = info->Email;
        if (id == activeID_) {
          acct_ = *info;
          acctKnown_ = true;
        }
        (void)saveProfilesLocked();
      }
    }
  });
}

void Accounts::removeUnlistedLocked() {
  // A sign-in that was killed before the list was written leaves a folder with a live session
  // that no profile names and nothing would ever remove.
  std::error_code ec;
  std::vector<fs::path> unlisted;
  for (fs::directory_iterator it(tool_.profilesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    if (it->is_directory(one) && !findProfileLocked(platform::utf8(it->path().filename()))) unlisted.push_back(it->path());
  }
  for (const auto& dir : unlisted) {
    fs::remove_all(dir, ec);
    logLine("profiles: removed the folder " + platform::utf8(dir.filename()) + " that no profile lists" +
            (ec ? ": " + ec.message() : ""));
  }
}

const Profile* Accounts::findProfileLocked(const std::string& id) const {
  for (const auto& p : profiles_)
    if (p.ID == id) return &p;
  return nullptr;
}

Status Accounts::saveProfilesLocked() {
  auto st = writeFileAtomic(app_.dataDir / "profiles.json", encodeProfiles(activeID_, profiles_), kPrivateFile);
  if (!st) logLine("profiles: " + st.error().text());
  return st;
}

Status Accounts::activateLocked(const Profile& p) {
  std::string before = activeID_;
  activeID_ = p.ID;
  if (auto st = saveProfilesLocked(); !st) {
    activeID_ = before;
    return st;
  }
  // Believed signed in until a refresh says otherwise.
  acct_ = Account{p.Name, p.Email};
  acctKnown_ = true;
  if (onActivated) onActivated();
  return {};
}

Status Accounts::forgetLocked(const std::string& id) {
  // The ownership checks write the profile's answers after letting go of the locks, so a file
  // may appear or vanish while the folder is being removed; another pass then finishes it.
  std::error_code ec;
  for (int pass = 0; pass < 3; ++pass) {
    fs::remove_all(profileHome(id), ec);
    std::error_code gone;
    if (!ec || !fs::exists(profileHome(id), gone)) {
      ec.clear();
      break;
    }
  }
  if (ec) return fail("remove " + platform::utf8(profileHome(id)) + ": " + ec.message());
  std::erase_if(profiles_, [&](const Profile& p) { return p.ID == id; });
  return {};
}

Status Accounts::rememberLoginLocked(const std::string& id, const Account& account) {
  expired_.erase(id);
  // The list is written before another profile of the same Apple ID is removed: a sign-in
  // that cannot be kept must not cost the one that was there.
  const std::vector<Profile> before = profiles_;
  std::string replaced;
  std::string keptLabel;
  for (const auto& p : profiles_) {
    if (!sameEmail(p.Email, account.Email)) continue;
    if (p.ID != id) {
      // The same Apple ID under another profile: this sign-in replaces it.
      keptLabel = p.Label;
      replaced = p.ID;
    }
    break;
  }
  if (!replaced.empty()) std::erase_if(profiles_, [&](const Profile& p) { return p.ID == replaced; });
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.ID == id; });
  if (it == profiles_.end()) {
    profiles_.push_back(Profile{.ID = id});
    it = profiles_.end() - 1;
  }
  if (it->Label.empty()) it->Label = keptLabel;
  it->Name = account.Name;
  it->Email = account.Email;
  if (auto st = activateLocked(*it); !st) {
    profiles_ = before;
    return st;
  }
  if (!replaced.empty()) (void)forgetLocked(replaced);
  return {};
}

void Accounts::refreshAccount() {
  if (!tool_.ready()) return;
  std::lock_guard op(app_.opMu);
  std::string id;
  {
    std::lock_guard lock(app_.mu);
    if (activeID_.empty()) {
      acctKnown_ = true;
      return;
    }
    id = activeID_;
  }
  auto info = session(id).info(life_.withTimeout(limits_.infoLimit));
  std::lock_guard lock(app_.mu);
  // The list may have changed while ipatool ran; an answer for another profile is stale.
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.ID == id; });
  if (it == profiles_.end() || activeID_ != id) return;
  acctKnown_ = true;
  if (info) {
    acct_ = *info;
    it->Name = info->Name;
    it->Email = info->Email;
    (void)saveProfilesLocked();  // the names are asked for again at the next start
    return;
  }
  acct_.reset();
  // A profile of the old layout that never proved whose it is goes away once ipatool says it
  // holds no sign-in; a refresh that failed for another reason (offline, a time-out) proves
  // nothing, and forgetting would throw a working sign-in away.
  if (it->Email.empty() && info.error().is(errors::sessionGone) && forgetLocked(id)) {
    activeID_.clear();
    (void)saveProfilesLocked();  // the folder is gone; the next start drops the entry by itself
  }
}

void Accounts::forgetAccountState() {
  std::lock_guard lock(app_.mu);
  acctKnown_ = false;
}

void Accounts::startRefresh() {
  startTask([this] { refreshAccount(); });
}

bool Accounts::sessionLost(const std::string& id, const std::optional<Error>& err) {
  if (!err || !err->is(errors::sessionGone)) return false;
  std::lock_guard lock(app_.mu);
  if (id == activeID_) acct_.reset();
  if (findProfileLocked(id)) expired_.insert(id);
  return true;
}

Result<PurchasePage> Accounts::purchases(const std::string& id, int page, int limit, const Cancel& request) {
  {
    std::lock_guard lock(app_.mu);
    if (!findProfileLocked(id)) return fail(errors::profileNotFound);
  }
  Result<PurchasePage> list = fail(errors::cancelled);
  {
    std::lock_guard op(app_.opMu);
    list = session(id).purchases(request.withTimeout(std::chrono::seconds(180)), page, limit);
  }
  if (!list) sessionLost(id, list.error());
  return list;
}

std::string Accounts::profileOpCheckLocked(const std::string& id) const {
  if (!findProfileLocked(id)) return accountmsg::kProfileNotFound;
  if (app_.login.Phase == LoginPhase::working || app_.login.Phase == LoginPhase::needCode) return accountmsg::kWaitForSignIn;
  return "";
}

std::string Accounts::switchProfile(const std::string& id) {
  std::lock_guard lock(app_.mu);
  if (auto m = profileOpCheckLocked(id); !m.empty()) return m;
  if (auto st = activateLocked(*findProfileLocked(id)); !st) return datamsg::notSaved(st.error());
  app_.login = LoginState{};
  startRefresh();
  return "";
}

std::string Accounts::renameProfile(const std::string& id, const std::string& label) {
  std::lock_guard lock(app_.mu);
  if (auto m = profileOpCheckLocked(id); !m.empty()) return m;
  const std::vector<Profile> before = profiles_;
  for (auto& p : profiles_)
    if (p.ID == id) p.Label = cutLabel(label);
  if (auto st = saveProfilesLocked(); !st) {
    profiles_ = before;
    return datamsg::notSaved(st.error());
  }
  return "";
}

std::string Accounts::deleteProfile(const std::string& id) {
  auto refusalLocked = [&]() -> std::string {
    if (auto m = profileOpCheckLocked(id); !m.empty()) return m;
    for (const auto& j : app_.jobs)
      if (j->Profile == id && !j->Done) return accountmsg::kWaitForProfileDownload;
    return "";
  };
  // A download of this profile holds the operation lock for as long as it runs: that is
  // refused at once rather than waited for.
  {
    std::lock_guard lock(app_.mu);
    if (auto m = refusalLocked(); !m.empty()) return m;
  }
  // ipatool may be working in the profile's home right now (a purchase listing, a refresh, an
  // ownership check): the home goes only once no ipatool runs, as with every other user of it.
  std::lock_guard op(app_.opMu);
  std::lock_guard lock(app_.mu);
  if (auto m = refusalLocked(); !m.empty()) return m;
  bool wasActive = id == activeID_;
  if (auto s = forgetLocked(id); !s) return friendly(s.error());
  if (wasActive) {
    activeID_.clear();
    acct_.reset();
    if (!profiles_.empty() && activateLocked(profiles_.front())) startRefresh();
  }
  // The folder is gone already; an entry the file still lists is dropped at the next start.
  (void)saveProfilesLocked();
  return "";
}

std::optional<Profile> Accounts::signedInProfile() {
  std::lock_guard lock(app_.mu);
  const Profile* p = findProfileLocked(activeID_);
  if (!p || !acct_) return std::nullopt;
  return *p;
}

std::optional<std::string> Accounts::activeProfileEmailLocked(const std::string& id) const {
  // The page names the active profile as it last saw it; with no profile that is the empty id.
  if (id != activeID_) return std::nullopt;
  const Profile* p = findProfileLocked(id);
  return p ? p->Email : std::string();
}

std::string Accounts::addStateKeys(std::map<std::string, nlohmann::ordered_json>& doc, bool toolReady) const {
  nlohmann::ordered_json info;  // null while nobody is signed in
  if (acct_) info = nlohmann::ordered_json{{"name", maskName(acct_->Name)}, {"email", maskEmail(acct_->Email)}};
  doc["account"] = nlohmann::ordered_json{{"known", acctKnown_ || !toolReady}, {"loggedIn", acct_.has_value()},
                                          {"info", std::move(info)}};
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : profiles_) {
    Profile shown = p;
    shown.Name = maskName(p.Name);
    shown.Email = maskEmail(p.Email);
    auto o = profileJSON(shown);
    if (expired_.contains(p.ID)) o["signInExpired"] = true;
    list.push_back(std::move(o));
  }
  doc["profiles"] = nlohmann::ordered_json{{"active", activeID_}, {"list", std::move(list)}};
  return acct_ ? acct_->Email : std::string();
}

}  // namespace kelvane::accounts
