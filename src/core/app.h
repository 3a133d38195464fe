// The central record of the running program. Every subsystem reads and changes it under
// `mu`, in short sections that never include device, network, process or slow file work.
// Lock order: a turn of `tools`, then the installer's lock, then mu; never an outer one while
// holding mu.
// No request thread waits behind network, process or long disk work: ipatool's turns are
// taken at once or by jobs (tool_locks.h), and mu is never held across a file write.
//
// For the thread-safety analysis the state lock is `stateMu`, taken with StateLock: each
// subsystem reaches App::mu through a reference of its own (app_.mu in one, app.mu in the
// next), which the analysis would count as as many different locks, and then no subsystem
// could call another's "the caller holds mu" function. The program has one App, so one name
// for its lock loses nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jobs.h"
#include "mutex.h"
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

// The state lock's name in annotations: GUARDED_BY(stateMu), REQUIRES(stateMu).
class CAPABILITY("mutex") StateCapability {};
inline StateCapability stateMu;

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

  Mutex mu;         // the state lock; taken through StateLock
  ToolLocks tools;  // ipatool's turns: one per profile, the executable shared
  Mutex prefsMu;    // one writer of "settings.json" at a time, so the last write is the kept one

  const std::filesystem::path dataDir;
  const std::filesystem::path outDir;
  const std::filesystem::path libDir;

  // Everything below is guarded by mu.
  Prefs prefs GUARDED_BY(stateMu);
  std::vector<JobRef> jobs GUARDED_BY(stateMu);  // oldest first, at most kMaxJobs
  std::int64_t nextID GUARDED_BY(stateMu) = 0;
  bool installing GUARDED_BY(stateMu) = false;
  std::optional<Clock::time_point> lastPing GUARDED_BY(stateMu);
  std::optional<Clock::time_point> closedAt GUARDED_BY(stateMu);
  LoginState login GUARDED_BY(stateMu);
  std::int64_t logins GUARDED_BY(stateMu) = 0;
  // A lasting fault of this run that the page shows at its top (the data folder cannot be
  // written); empty when there is none.
  std::string problem GUARDED_BY(stateMu);
  // What the page tells once (a damaged file was replaced or restored): the state carries
  // them until one state reply has taken them.
  std::vector<std::string> notices GUARDED_BY(stateMu);

  // Jobs. addJob, cancelJob, clearJobs and busy take mu themselves.
  JobRef addJob(JobKind kind, const std::string& title) EXCLUDES(stateMu);
  // Runs `change` on the job under mu.
  void update(const JobRef& job, const std::function<void(Job&)>& change) EXCLUDES(stateMu);
  // Only downloads can be cancelled; anything else succeeds and changes nothing.
  [[nodiscard]] Status cancelJob(std::int64_t id) EXCLUDES(stateMu);
  void clearJobs() EXCLUDES(stateMu);
  bool busy() EXCLUDES(stateMu);

  // The page said goodbye more than 3 s ago and no installation runs.
  bool closedByUser() EXCLUDES(stateMu);

  // Preferences: loadPrefs at start. setPrefs keeps the new ones only once they are on disk
  // (it takes mu itself, after the write); a failed write keeps the old ones and says why.
  void loadPrefs() EXCLUDES(stateMu);
  [[nodiscard]] Status setPrefs(const Prefs& p) EXCLUDES(stateMu);

  // Copies of the jobs, oldest first.
  std::vector<Job> jobsSnapshotLocked() const REQUIRES(stateMu);
};

// Holds the App's state lock for its scope; unlock() and lock() let go of it for a while.
class SCOPED_CAPABILITY StateLock {
 public:
  explicit StateLock(App& app) ACQUIRE(stateMu) : lock_(app.mu) {}
  ~StateLock() RELEASE() {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  MutexLock lock_;
};

// Seconds since 1970-01-01 UTC.
std::int64_t unixNow();

}  // namespace kelvane
