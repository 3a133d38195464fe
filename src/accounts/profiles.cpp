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

namespace {

const Profile* findIn(const std::vector<Profile>& list, const std::string& id) {
  for (const auto& p : list)
    if (p.ID == id) return &p;
  return nullptr;
}

}  // namespace

Error busyRefusal(ToolLocks::Use use) {
  switch (use) {
    case ToolLocks::Use::download: return refusal(accountmsg::kWaitForProfileDownload);
    case ToolLocks::Use::signIn: return refusal(accountmsg::kWaitForSignIn);
    case ToolLocks::Use::replace: return refusal(accountmsg::kToolReplacing);
    default: return refusal(accountmsg::kProfileBusy);
  }
}

void Accounts::loadProfiles() {
  // Once at start-up: the list is put together on its own and handed to the state at the end.
  const fs::path file = app_.dataDir / "profiles.json";
  StoredProfiles stored = readProfiles(file);
  std::vector<Profile> list;
  std::string active;
  std::vector<std::string> restored;
  if (stored.damaged) {
    restored = restoreProfiles(file, stored, list, active);
  } else {
    list = std::move(stored.list);
    active = std::move(stored.active);
  }

  // The single-account layout of older versions: its ipatool home becomes one profile.
  std::error_code ec;
  fs::path old = app_.dataDir / "ipatool-home";
  if (list.empty() && fs::symlink_status(old / ".ipatool", ec).type() != fs::file_type::not_found) {
    std::string id = newProfileID();
    if (makePrivateDir(tool_.profilesDir())) {
      fs::rename(old, profileHome(id), ec);
      if (!ec) {
        list = {Profile{.ID = id}};
        active = id;
        MutexLock save(saveMu_);
        if (auto st = writeProfiles(active, list); !st) logLine("profiles: " + st.error().text());
      }
    }
  }

  if (!stored.damaged) removeUnlisted(list);
  if (!findIn(list, active)) active = list.empty() ? "" : list.front().ID;
  // Sign-ins found gone in an earlier run stay gone until the profile signs in again.
  std::set<std::string> expired;
  for (const auto& p : list)
    if (fs::exists(profileHome(p.ID) / ipatool::kSignInExpiredFile, ec)) expired.insert(p.ID);
  {
    StateLock lock(app_);
    profiles_ = std::move(list);
    activeID_ = active;
    acct_.reset();
    acctKnown_ = false;
    expired_ = std::move(expired);
    if (stored.damaged) app_.notices.push_back(accountmsg::kProfilesRestored);
  }

  if (!active.empty())
    if (auto s = ipatool::adoptSharedSession(ipatool::sharedIpatoolDir(), profileHome(active)); !s)
      logLine("ipatool session: " + s.error().text());
  if (stored.damaged) askWhoseSessions(std::move(restored));
}

std::vector<std::string> Accounts::restoreProfiles(const fs::path& file, const StoredProfiles& damaged,
                                                   std::vector<Profile>& list, std::string& active) {
  // The damaged file is kept aside, never written over: the labels and e-mails it may still
  // hold are the user's. The list is rebuilt from the profile folders, each with its session,
  // so that the next sign-in does not write a list that has lost every other account.
  std::error_code ec;
  fs::path aside = damagedCopyPath(file);
  fs::rename(file, aside, ec);
  logLine("profiles: " + platform::utf8(file) + " is damaged; " +
          (ec ? "it could not be kept aside: " + ec.message() : "kept as " + platform::utf8(aside.filename())));
  list.clear();
  for (fs::directory_iterator it(tool_.profilesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    std::string id = platform::utf8(it->path().filename());
    if (!it->is_directory(one) || !profileIDShape(id)) continue;
    Profile p{.ID = id};
    for (const auto& old : damaged.list)
      if (old.ID == id) p = old;
    list.push_back(std::move(p));
  }
  std::sort(list.begin(), list.end(), [](const Profile& a, const Profile& b) { return a.ID < b.ID; });
  active = damaged.active;
  if (!findIn(list, active)) active = list.empty() ? "" : list.front().ID;
  {
    MutexLock save(saveMu_);
    if (auto st = writeProfiles(active, list); !st) logLine("profiles: the restored list is not saved");
  }
  logLine("profiles: restored " + std::to_string(list.size()) + " from their folders");
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.ID);
  return ids;
}

void Accounts::askWhoseSessions(std::vector<std::string> ids) {
  // Whose each session is, ipatool says; it runs after the start, one profile at a time, each
  // in the profile's own turn.
  startTask([this, ids = std::move(ids)] {
    if (!tool_.ready()) return;
    for (const auto& id : ids) {
      if (life_.done()) return;
      Result<Account> info = fail(errors::cancelled);
      {
        ToolLocks::Hold turn = app_.tools.take(id, ToolLocks::Use::refresh, life_);
        if (!turn) return;
        info = session(id).info(life_.withTimeout(limits_.infoLimit));
      }
      if (!info) continue;
      MutexLock save(saveMu_);
      {
        StateLock lock(app_);
        for (auto& p : profiles_) {
          if (p.ID != id) continue;
          p.Name = info->Name;
          p.Email = info->Email;
          if (id == activeID_) {
            acct_ = *info;
            acctKnown_ = true;
          }
        }
      }
      writeCurrent();
    }
  });
}

void Accounts::removeUnlisted(const std::vector<Profile>& list) {
  // A sign-in that was killed before the list was written leaves a folder with a live session
  // that no profile names and nothing would ever remove.
  std::error_code ec;
  std::vector<fs::path> unlisted;
  for (fs::directory_iterator it(tool_.profilesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    if (it->is_directory(one) && !findIn(list, platform::utf8(it->path().filename()))) unlisted.push_back(it->path());
  }
  for (const auto& dir : unlisted) {
    fs::remove_all(dir, ec);
    logLine("profiles: removed the folder " + platform::utf8(dir.filename()) + " that no profile lists" +
            (ec ? ": " + ec.message() : ""));
  }
}

const Profile* Accounts::findProfileLocked(const std::string& id) const { return findIn(profiles_, id); }

Status Accounts::writeProfiles(const std::string& active, const std::vector<Profile>& list) {
  auto st = writeFileAtomic(app_.dataDir / "profiles.json", encodeProfiles(active, list), kPrivateFile);
  if (!st) logLine("profiles: " + st.error().text());
  return st;
}

void Accounts::writeCurrent() {
  std::vector<Profile> list;
  std::string active;
  {
    StateLock lock(app_);
    list = profiles_;
    active = activeID_;
  }
  (void)writeProfiles(active, list);
}

void Accounts::applyActiveLocked(const Profile& p) {
  activeID_ = p.ID;
  // Believed signed in until a refresh says otherwise.
  acct_ = Account{p.Name, p.Email};
  acctKnown_ = true;
  if (onActivated) onActivated();
}

Status Accounts::activate(const std::string& id) {
  MutexLock save(saveMu_);
  std::vector<Profile> list;
  {
    StateLock lock(app_);
    if (!findProfileLocked(id)) return fail(errors::profileNotFound);
    list = profiles_;
  }
  if (auto st = writeProfiles(id, list); !st) return st;
  StateLock lock(app_);
  if (const Profile* p = findProfileLocked(id)) applyActiveLocked(*p);
  return {};
}

Status Accounts::removeHome(const std::string& id) {
  // The ownership checks write the profile's answers after letting go of their turn, so a file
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
  return {};
}

Status Accounts::rememberLogin(const std::string& id, const Account& account) {
  MutexLock save(saveMu_);
  // The list is written before another profile of the same Apple ID is removed: a sign-in
  // that cannot be kept must not cost the one that was there.
  std::vector<Profile> list;
  std::string replaced;
  {
    StateLock lock(app_);
    expired_.erase(id);
    list = profiles_;
  }
  std::string keptLabel;
  for (const auto& p : list) {
    if (!sameEmail(p.Email, account.Email)) continue;
    if (p.ID != id) {
      // The same Apple ID under another profile: this sign-in replaces it.
      keptLabel = p.Label;
      replaced = p.ID;
    }
    break;
  }
  if (!replaced.empty()) std::erase_if(list, [&](const Profile& p) { return p.ID == replaced; });
  auto it = std::find_if(list.begin(), list.end(), [&](const Profile& p) { return p.ID == id; });
  if (it == list.end()) {
    list.push_back(Profile{.ID = id});
    it = list.end() - 1;
  }
  if (it->Label.empty()) it->Label = keptLabel;
  it->Name = account.Name;
  it->Email = account.Email;
  const Profile signedIn = *it;
  if (auto st = writeProfiles(id, list); !st) return st;
  {
    StateLock lock(app_);
    profiles_ = std::move(list);
    applyActiveLocked(signedIn);
  }
  if (!replaced.empty()) {
    // Unlisted now; a home that ipatool is still busy in goes with the next start.
    if (auto turn = app_.tools.takeNow(replaced, ToolLocks::Use::remove))
      if (auto st = removeHome(replaced); !st) logLine("profiles: " + st.error().text());
  }
  return {};
}

void Accounts::refreshAccount() {
  if (!tool_.ready()) return;
  for (;;) {
    std::string id;
    {
      StateLock lock(app_);
      if (activeID_.empty()) {
        acctKnown_ = true;
        return;
      }
      id = activeID_;
    }
    // A sign-in of this profile (or its removal) cuts the question short: the sign-in answers
    // it, and the question is asked again once that is over.
    Cancel giveWay = life_.child();
    ToolLocks::Hold turn = app_.tools.take(id, ToolLocks::Use::refresh, life_, giveWay);
    if (!turn) return;
    {
      StateLock lock(app_);
      asking_ = App::Clock::now();
    }
    auto info = session(id).info(giveWay.withTimeout(limits_.infoLimit));
    {
      StateLock lock(app_);
      asking_.reset();
      // Given way to a sign-in: the question is asked again only when that did not answer it.
      if (!info && giveWay.done() && !life_.done()) {
        if (acctKnown_) return;
        turn.release();
        continue;
      }
    }
    if (life_.done()) return;

    MutexLock save(saveMu_);
    bool forget = false;
    {
      StateLock lock(app_);
      // The list may have changed while ipatool ran; an answer for another profile is stale.
      auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.ID == id; });
      if (it == profiles_.end() || activeID_ != id) return;
      acctKnown_ = true;
      if (info) {
        acct_ = *info;
        it->Name = info->Name;
        it->Email = info->Email;
      } else {
        acct_.reset();
        // A profile of the old layout that never proved whose it is goes away once ipatool says
        // it holds no sign-in; a refresh that failed for another reason (offline, a time-out)
        // proves nothing, and forgetting would throw a working sign-in away.
        forget = it->Email.empty() && info.error().is(errors::sessionGone);
      }
    }
    if (info) {
      writeCurrent();  // the names are asked for again at the next start
      return;
    }
    if (forget && removeHome(id)) {
      {
        StateLock lock(app_);
        std::erase_if(profiles_, [&](const Profile& p) { return p.ID == id; });
        if (activeID_ == id) activeID_.clear();
      }
      writeCurrent();  // the folder is gone; the next start drops the entry by itself
    }
    return;
  }
}

void Accounts::forgetAccountState() {
  StateLock lock(app_);
  acctKnown_ = false;
}

void Accounts::startRefresh() {
  startTask([this] { refreshAccount(); });
}

bool Accounts::sessionLost(const std::string& id, const std::optional<Error>& err) {
  if (!err || !err->is(errors::sessionGone)) return false;
  StateLock lock(app_);
  if (id == activeID_) acct_.reset();
  if (findProfileLocked(id)) expired_.insert(id);
  return true;
}

Result<PurchasePage> Accounts::purchases(const std::string& id, int page, int limit, const Cancel& request) {
  {
    StateLock lock(app_);
    if (!findProfileLocked(id)) return fail(errors::profileNotFound);
  }
  Result<PurchasePage> list = fail(errors::cancelled);
  {
    // Answered at once when the profile is busy: the page says why and may ask again, instead
    // of a request thread parked behind an hour's download.
    auto turn = app_.tools.takeNow(id, ToolLocks::Use::listing);
    if (!turn) return fail(busyRefusal(turn.error()));
    list = session(id).purchases(request.withTimeout(std::chrono::seconds(180)), page, limit);
  }
  if (!list) sessionLost(id, list.error());
  return list;
}

Status Accounts::profileOpCheckLocked(const std::string& id) const {
  if (!findProfileLocked(id)) return refuse(accountmsg::kProfileNotFound);
  if (app_.login.Phase == LoginPhase::working || app_.login.Phase == LoginPhase::needCode)
    return refuse(accountmsg::kWaitForSignIn);
  return {};
}

namespace {
// A failed write of "profiles.json", refused in the words the page shows; the write's own
// failure stays attached for the log.
std::unexpected<Error> notSavedRefusal(const Error& err) {
  return fail(Error::ofKind(errors::refused, datamsg::notSaved(err), err));
}
}  // namespace

Status Accounts::switchProfile(const std::string& id) {
  {
    StateLock lock(app_);
    if (auto st = profileOpCheckLocked(id); !st) return st;
  }
  if (auto st = activate(id); !st)
    return st.error().is(errors::profileNotFound) ? refuse(accountmsg::kProfileNotFound) : notSavedRefusal(st.error());
  {
    StateLock lock(app_);
    app_.login = LoginState{};
  }
  startRefresh();
  return {};
}

Status Accounts::renameProfile(const std::string& id, const std::string& label) {
  MutexLock save(saveMu_);
  std::vector<Profile> list;
  std::string active;
  {
    StateLock lock(app_);
    if (auto st = profileOpCheckLocked(id); !st) return st;
    list = profiles_;
    active = activeID_;
  }
  for (auto& p : list)
    if (p.ID == id) p.Label = cutLabel(label);
  if (auto st = writeProfiles(active, list); !st) return notSavedRefusal(st.error());
  StateLock lock(app_);
  profiles_ = std::move(list);
  return {};
}

Status Accounts::deleteProfile(const std::string& id) {
  auto refusalLocked = [&]() REQUIRES(stateMu) -> Status {
    if (auto st = profileOpCheckLocked(id); !st) return st;
    for (const auto& j : app_.jobs)
      if (j->Profile == id && !j->Done) return refuse(accountmsg::kWaitForProfileDownload);
    return {};
  };
  {
    StateLock lock(app_);
    if (auto st = refusalLocked(); !st) return st;
  }
  // ipatool may be working in the profile's home right now: the home goes in the profile's
  // own turn. A listing or a download is not waited for but refused at once; a refresh or an
  // ownership check gives way.
  auto turn = app_.tools.takeNow(id, ToolLocks::Use::remove);
  if (!turn) return fail(busyRefusal(turn.error()));
  MutexLock save(saveMu_);
  {
    StateLock lock(app_);
    if (auto st = refusalLocked(); !st) return st;
  }
  if (auto s = removeHome(id); !s) return s;
  std::optional<Profile> next;
  {
    StateLock lock(app_);
    bool wasActive = id == activeID_;
    std::erase_if(profiles_, [&](const Profile& p) { return p.ID == id; });
    if (wasActive) {
      activeID_.clear();
      acct_.reset();
      if (!profiles_.empty()) next = profiles_.front();
    }
    if (next) applyActiveLocked(*next);
  }
  // The folder is gone already; an entry the file still lists is dropped at the next start.
  writeCurrent();
  if (next) startRefresh();
  return {};
}

std::optional<Profile> Accounts::signedInProfile() {
  StateLock lock(app_);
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

AccountsSnapshot Accounts::snapshotLocked() const {
  return AccountsSnapshot{.account = acct_,
                          .accountKnown = acctKnown_,
                          .askingSince = asking_,
                          .activeID = activeID_,
                          .profiles = profiles_,
                          .expired = expired_};
}

}  // namespace kelvane::accounts
