// Installing an IPA onto the attached iPhone: AFC upload into PublicStaging, then the
// installation proxy's Install with the IPA's SINF and purchase record. One installation at
// a time; each runs as an "install" job that the page follows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/app.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/tasks.h"
#include "random_access.h"
#include "watcher.h"

namespace kelvane::device {

inline constexpr const char* kAfcService = "com.apple.afc";

// (stage, percent): connect -1, upload 0..100, install 0..100, done 100.
using InstallProgress = std::function<void(JobStage stage, std::int64_t pct)>;

struct InstallLimits {
  std::chrono::milliseconds readTimeout{180000};   // the phone may stay silent this long
  std::chrono::milliseconds installLimit{900000};  // the whole install phase
};

[[nodiscard]] Status installIPA(RandomAccess& reader, const InstallProgress& progress, const Cancel& c,
                                const InstallLimits& limits = {});

// ASCII letters, digits, "-", "." and "_" kept; every other character becomes one "_".
std::string safeName(std::string_view text);

class Installer {
 public:
  Installer(App& app, Watcher& watcher, InstallLimits limits = {});
  // Waits for the installation tasks it started.
  ~Installer();

  // Adds an "install" job and starts its task; returns at once. `appID` (0: unknown) lets the
  // page offer the app's versions when the phone's iOS is too old for the file.
  JobRef runInstall(const std::filesystem::path& path, std::int64_t appID = 0) EXCLUDES(stateMu, turnMu_);
  // After a download that asked for installing: installs when a usable phone is attached,
  // else leaves a note on the download job.
  void installDownloaded(const JobRef& download, const std::filesystem::path& path) EXCLUDES(stateMu);
  // Returns once no installation task runs (for orderly shutdown in tests).
  void waitForTasks();

 private:
  void install(const JobRef& job, const std::filesystem::path& path, std::uint64_t turn) EXCLUDES(stateMu, turnMu_);

  App& app_;
  Watcher& watcher_;
  InstallLimits limits_;
  Cancel life_;
  // Installations take installMu_ in the order they were asked for: a plain mutex lets any
  // waiter in, so each task first waits for its turn.
  Mutex installMu_;  // one installation at a time; taken before the state lock
  Mutex turnMu_;
  CondVar turnCv_;
  std::uint64_t nextTurn_ GUARDED_BY(turnMu_) = 0;
  std::uint64_t serving_ GUARDED_BY(turnMu_) = 0;
  TaskGroup tasks_;  // last: its tasks use the members above
};

}  // namespace kelvane::device
