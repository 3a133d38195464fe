// The central record of the running program. Every subsystem reads and changes it under
// `mu`, in short sections that never include device, network, process or slow file work.
// Lock order: a turn of `tools`, then installMu, then mu; never an outer one while holding mu.
// No request thread waits behind network, process or long disk work: ipatool's turns are
// taken at once or by jobs (tool_locks.h), and mu is never held across a file write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jobs.h"
#include "prefs.h"
#include "tool_locks.h"

namespace kelvane {

struct Folders {
  std::filesystem::path dataDir;
  std::filesystem::path outDir;
  std::filesystem::path libDir;
};

// Where the sign-in form stands; the page reads it by the names of loginPhaseName().
enum class LoginPhase { idle, working, needCode, error };
std::string_view loginPhaseName(LoginPhase phase);

struct LoginState {
  LoginPhase Phase = LoginPhase::idle;
  std::string Message;
};

class App {
 public:
  using Clock = std::chrono::steady_clock;

  explicit App(Folders folders);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::mutex mu;         // the state lock
  ToolLocks tools;       // ipatool's turns: one per profile, the executable shared
  std::mutex installMu;  // one installation at a time
  std::mutex prefsMu;    // one writer of "settings.json" at a time, so the last write is the kept one

  const std::filesystem::path dataDir;
  const std::filesystem::path outDir;
  const std::filesystem::path libDir;

  // Everything below is guarded by mu.
  Prefs prefs;
  std::vector<JobRef> jobs;  // oldest first, at most kMaxJobs
  std::int64_t nextID = 0;
  bool installing = false;
  std::optional<Clock::time_point> lastPing;
  std::optional<Clock::time_point> closedAt;
  LoginState login;
  std::int64_t logins = 0;
  std::set<std::int64_t> iconsReady;               // catalog icons verified on disk
  std::map<std::string, std::string> phoneIcons;  // bundle id -> PNG bytes
  // A lasting fault of this run that the page shows at its top (the data folder cannot be
  // written); empty when there is none.
  std::string problem;
  // What the page tells once (a damaged file was replaced or restored): the state carries
  // them until one state reply has taken them.
  std::vector<std::string> notices;

  // Jobs. addJob, cancelJob, clearJobs and busy take mu themselves.
  JobRef addJob(JobKind kind, const std::string& title);
  // Runs `change` on the job under mu; never call it while holding mu.
  void update(const JobRef& job, const std::function<void(Job&)>& change);
  // Only downloads can be cancelled; anything else succeeds and changes nothing.
  [[nodiscard]] Status cancelJob(std::int64_t id);
  void clearJobs();
  bool busy();

  // The page said goodbye more than 3 s ago and no installation runs.
  bool closedByUser();

  // Preferences: loadPrefs at start. setPrefs keeps the new ones only once they are on disk
  // (it takes mu itself, after the write); a failed write keeps the old ones and says why.
  void loadPrefs();
  [[nodiscard]] Status setPrefs(const Prefs& p);

  // Copies of the jobs, oldest first; the caller holds mu.
  std::vector<Job> jobsSnapshotLocked() const;
};

// Seconds since 1970-01-01 UTC.
std::int64_t unixNow();

}  // namespace kelvane
