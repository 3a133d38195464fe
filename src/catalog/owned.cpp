#include <charconv>

#include "accounts/accounts.h"
#include "catalog/catalog.h"
#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "device/phone_apps.h"
#include "ipatool/session.h"

namespace kelvane::catalog {

namespace {

// A catalog.json larger than this is not ours; it counts as unreadable.
constexpr std::uintmax_t kMaxAnswersFile = 16 * 1024 * 1024;

}  // namespace

std::optional<CatalogApp> nextToCheck(const std::vector<CatalogApp>& list, const Answers& answers, std::int64_t now) {
  for (const auto& a : list) {
    auto it = answers.find(a.ID);
    if (it == answers.end()) return a;
    const CatalogEntry& e = it->second;
    if (!e.Owned && !e.Unknown && now - e.Checked > kRecheckNotOwned) return a;
  }
  for (const auto& a : list) {
    auto it = answers.find(a.ID);
    if (it != answers.end() && it->second.Unknown && now - it->second.Checked > kRecheckUnknown) return a;
  }
  return std::nullopt;
}

Result<bool> owns(const ipatool::Session& session, const Cancel& cancel, std::int64_t id) {
  ipatool::IpaRun run = session.runOnce(cancel, {"list-versions", "-i", std::to_string(id)});
  if (!run.err) return true;
  if (run.err->is(kelvane::errors::notOwned)) return false;
  return fail(*run.err);
}

std::string encodeAnswers(const Answers& answers) {
  // nlohmann's object keeps its keys in text order, as the file wants them.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, e] : answers) {
    nlohmann::json v{{"owned", e.Owned}, {"checked", e.Checked}};
    if (e.Unknown) v["unknown"] = true;
    doc[std::to_string(id)] = std::move(v);
  }
  return doc.dump();
}

Answers decodeAnswers(std::string_view text) {
  Answers out;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (const auto& [key, v] : doc.items()) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size() || id <= 0 || !v.is_object()) return {};
    CatalogEntry e;
    auto owned = v.find("owned");
    auto checked = v.find("checked");
    auto unknown = v.find("unknown");
    if (owned != v.end() && !owned->is_boolean()) return {};
    if (checked != v.end() && !checked->is_number_integer()) return {};
    if (unknown != v.end() && !unknown->is_boolean()) return {};
    if (owned != v.end()) e.Owned = owned->get<bool>();
    if (checked != v.end()) e.Checked = checked->get<std::int64_t>();
    if (unknown != v.end()) e.Unknown = unknown->get<bool>();
    out[id] = e;
  }
  return out;
}

void Kick::signal() {
  {
    MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void Kick::wait(std::chrono::steady_clock::duration limit, const Cancel& stop) {
  auto reg = stop.onDone([this] { signal(); });
  MutexLock lock(mu_);
  cv_.wait_for(lock, limit, [this]() REQUIRES(mu_) { return pending_; });
  pending_ = false;
}

std::filesystem::path Catalog::catalogPath(const std::string& profileID) const {
  return app_.dataDir / "profiles" / profileID / "catalog.json";
}

Answers& Catalog::catalogEntriesLocked(const std::string& profileID) {
  auto it = owned_.find(profileID);
  if (it != owned_.end()) return it->second;
  Answers loaded;
  if (auto text = readFileLimited(catalogPath(profileID), kMaxAnswersFile)) loaded = decodeAnswers(*text);
  return owned_.emplace(profileID, std::move(loaded)).first->second;
}

void Catalog::loadAnswers(const std::string& profileID) {
  if (profileID.empty()) return;
  {
    StateLock lock(app_);
    if (owned_.contains(profileID)) return;
  }
  Answers loaded;
  if (auto text = readFileLimited(catalogPath(profileID), kMaxAnswersFile)) loaded = decodeAnswers(*text);
  StateLock lock(app_);
  owned_.emplace(profileID, std::move(loaded));  // answers stored meanwhile stay
}

// The answers the state shows: those in the cache only. A profile not read yet shows none and
// has the loop read them, so no poll waits for a disk.
const Answers* Catalog::shownAnswersLocked(const std::string& profileID) {
  static const Answers none;
  if (profileID.empty()) return nullptr;
  auto it = owned_.find(profileID);
  if (it != owned_.end()) return &it->second;
  kick_.signal();
  return &none;
}

bool Catalog::checkNextCatalog(const Cancel& stop) {
  if (!accounts_) return false;
  {
    std::string active;
    {
      StateLock lock(app_);
      active = accounts_->activeIDLocked();
    }
    loadAnswers(active);
  }
  std::string profile;
  CatalogApp pick;
  {
    StateLock lock(app_);
    if (!accounts_->accountLocked()) return false;
    if (retry_ && App::Clock::now() < *retry_) return false;
    std::vector<CatalogApp> candidates = mergedLocked();
    candidates.insert(candidates.end(), phoneExtra_.begin(), phoneExtra_.end());
    profile = accounts_->activeIDLocked();
    auto next = nextToCheck(candidates, catalogEntriesLocked(profile), unixNow());
    if (!next) return false;
    pick = std::move(*next);
  }

  Result<bool> owned = fail(kelvane::errors::cancelled);
  // The check gives way to everything else the profile does: a download, sign-in or listing
  // that wants the profile cuts it short, and it is asked again later. A profile that is busy
  // (a download of an hour) is not waited for here either.
  Cancel giveWay = stop.child();
  {
    auto turn = app_.tools.takeNow(profile, ToolLocks::Use::check, std::chrono::milliseconds(0), giveWay);
    if (!turn) {
      StateLock lock(app_);
      retry_ = App::Clock::now() + timings_.afterCheck;
      return false;
    }
    owned = owns(accounts_->session(profile), giveWay.withTimeout(timings_.checkLimit), pick.ID);
  }
  bool unknown = false;
  if (!owned) {
    // A check cut short by the program's end, or given up for the user's own work, says
    // nothing about the app.
    if (stop.done() || giveWay.done()) return false;
    const Error& err = owned.error();
    logLine("catalog " + std::to_string(pick.ID) + ": " + err.text());
    if (accounts_->sessionLost(profile, err)) {
      StateLock lock(app_);
      retry_ = App::Clock::now() + timings_.afterLostSignIn;
      return false;
    }
    // A check that ran out of its time says nothing of the network: it is stored as unknown, or
    // one app that always hangs would be tried again and again and no app after it ever
    // checked. So is an app this ipatool cannot look at because the store no longer lists it.
    if (err.is(kelvane::errors::network) || err.is(kelvane::errors::storefront) ||
        err.is(kelvane::errors::appleUnanswered)) {
      StateLock lock(app_);
      retry_ = App::Clock::now() + timings_.afterNetwork;
      return false;
    }
    unknown = true;
  }

  std::string text;
  std::optional<CatalogEntry> before;
  {
    StateLock lock(app_);
    Answers& answers = catalogEntriesLocked(profile);
    if (auto it = answers.find(pick.ID); it != answers.end()) before = it->second;
    answers[pick.ID] = CatalogEntry{owned && *owned, unixNow(), unknown};
    text = encodeAnswers(answers);
  }
  // Written aside and renamed: a crash mid-write must not lose every answer. A profile deleted
  // meanwhile has no home any more, and then the write fails instead of bringing it back.
  std::error_code ec;
  if (!std::filesystem::is_directory(catalogPath(profile).parent_path(), ec)) {
    logLine("catalog: profile " + profile + " has no home");
  } else if (auto s = writeFileAtomic(catalogPath(profile), text); !s) {
    // An answer that could not be kept is not shown either: it would be gone after a restart.
    // The checks pause as after a network failure instead of asking again at once.
    logLine("catalog: " + s.error().text());
    StateLock lock(app_);
    Answers& answers = catalogEntriesLocked(profile);
    if (before)
      answers[pick.ID] = *before;
    else
      answers.erase(pick.ID);
    retry_ = App::Clock::now() + timings_.afterNetwork;
    return false;
  }
  return true;
}

void Catalog::catalogLoop(const Cancel& stop) {
  while (!stop.done()) {
    bool checked = checkNextCatalog(stop);
    kick_.wait(checked ? timings_.afterCheck : timings_.idle, stop);
  }
}

void Catalog::wakeCatalogLocked() {
  retry_.reset();
  kick_.signal();
}

void Catalog::setPhoneChecksLocked(const std::vector<device::PhoneApp>& apps) {
  const Answers* answers = nullptr;
  if (accounts_) answers = shownAnswersLocked(accounts_->activeIDLocked());
  std::vector<CatalogApp> taken;
  std::size_t unanswered = 0;
  for (const auto& a : apps) {
    if (a.Mine.value_or(false) || a.ID <= 0) continue;
    bool answered = answers && answers->contains(a.ID);
    if (!answered) {
      if (unanswered >= kMaxPhoneUnanswered) continue;
      ++unanswered;
    }
    taken.push_back(CatalogApp{.ID = a.ID, .Name = a.Name, .Bundle = a.Bundle});
  }
  phoneExtra_ = std::move(taken);
}

CatalogState Catalog::snapshotLocked() {
  CatalogState state;
  state.list = mergedLocked();
  const std::string profile = accounts_ ? accounts_->activeIDLocked() : std::string();
  const Answers* answers = shownAnswersLocked(profile);
  auto count = [&](const CatalogApp& a, std::int64_t& missing) {
    if (!answers) return;
    auto it = answers->find(a.ID);
    if (it == answers->end()) {
      ++missing;
      return;
    }
    if (it->second.Unknown) return;
    auto same = std::find_if(state.owned.begin(), state.owned.end(), [&](const auto& o) { return o.first == a.ID; });
    if (same != state.owned.end())
      same->second = it->second.Owned;
    else
      state.owned.emplace_back(a.ID, it->second.Owned);
  };
  for (auto& a : state.list) {
    count(a, state.left);
    if (iconsReady_.contains(a.ID)) a.Icon = "/icons/" + std::to_string(a.ID) + ".png";
  }
  for (const auto& a : phoneExtra_) count(a, state.phoneLeft);
  return state;
}

}  // namespace kelvane::catalog
