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

// A missing, unreadable or invalid file is no profiles and no active id.
std::pair<std::string, std::vector<Profile>> readProfiles(const fs::path& file) {
  auto data = readFileLimited(file, 4 << 20);
  if (!data) return {};
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (!doc.is_object()) return {};
  std::vector<Profile> list;
  if (auto it = doc.find("list"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      Profile pr{text(p, "id"), text(p, "label"), text(p, "name"), text(p, "email")};
      // An id names a folder: anything but the shape we make is not ours.
      bool ok = pr.ID.size() == 12 && pr.ID.find_first_not_of("0123456789abcdef") == std::string::npos;
      for (const auto& q : list) ok = ok && q.ID != pr.ID;
      if (ok) list.push_back(std::move(pr));
    }
  }
  return {text(doc, "active"), std::move(list)};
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
  auto [active, list] = readProfiles(app_.dataDir / "profiles.json");
  std::lock_guard lock(app_.mu);
  profiles_ = std::move(list);
  activeID_ = std::move(active);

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
        saveProfilesLocked();
      }
    }
  }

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

const Profile* Accounts::findProfileLocked(const std::string& id) const {
  for (const auto& p : profiles_)
    if (p.ID == id) return &p;
  return nullptr;
}

void Accounts::saveProfilesLocked() {
  // A failed write leaves the previous file in place; there is nobody to tell.
  (void)writeFileAtomic(app_.dataDir / "profiles.json", encodeProfiles(activeID_, profiles_), kPrivateFile);
}

void Accounts::activateLocked(const Profile& p) {
  activeID_ = p.ID;
  // Believed signed in until a refresh says otherwise.
  acct_ = Account{p.Name, p.Email};
  acctKnown_ = true;
  saveProfilesLocked();
  if (onActivated) onActivated();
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

void Accounts::rememberLoginLocked(const std::string& id, const Account& account) {
  expired_.erase(id);
  std::string keptLabel;
  for (const auto& p : profiles_) {
    if (!sameEmail(p.Email, account.Email)) continue;
    if (p.ID != id) {
      // The same Apple ID under another profile: this sign-in replaces it.
      keptLabel = p.Label;
      std::string other = p.ID;
      (void)forgetLocked(other);
    }
    break;
  }
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.ID == id; });
  if (it == profiles_.end()) {
    profiles_.push_back(Profile{.ID = id});
    it = profiles_.end() - 1;
  }
  if (it->Label.empty()) it->Label = keptLabel;
  it->Name = account.Name;
  it->Email = account.Email;
  activateLocked(*it);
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
    saveProfilesLocked();
    return;
  }
  acct_.reset();
  // A profile of the old layout that never proved whose it is goes away once ipatool says it
  // holds no sign-in; a refresh that failed for another reason (offline, a time-out) proves
  // nothing, and forgetting would throw a working sign-in away.
  if (it->Email.empty() && info.error().is(errors::sessionGone) && forgetLocked(id)) {
    activeID_.clear();
    saveProfilesLocked();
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
  app_.login = LoginState{};
  activateLocked(*findProfileLocked(id));
  startRefresh();
  return "";
}

std::string Accounts::renameProfile(const std::string& id, const std::string& label) {
  std::lock_guard lock(app_.mu);
  if (auto m = profileOpCheckLocked(id); !m.empty()) return m;
  for (auto& p : profiles_)
    if (p.ID == id) p.Label = cutLabel(label);
  saveProfilesLocked();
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
    if (!profiles_.empty()) {
      activateLocked(profiles_.front());
      startRefresh();
    }
  }
  saveProfilesLocked();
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
