// The prerequisites of talking to Apple and to the iPhone: the ipatool executable and Apple's
// side of the device link. Keeps a cheap cached answer about Apple's side for the state
// document, and runs the setup as one job that fetches ipatool when it is missing and then
// installs the driver or starts the service, reporting each stage to the page.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/cancel.h"
#include "core/mutex.h"
#include "core/tasks.h"
#include "ipatool/manager.h"
#include "setup/apple.h"

namespace kelvane::setup {

struct SetupLimits {
  // Covers the whole job, driver installation included; whatever runs then is cancelled.
  std::chrono::milliseconds total{std::chrono::minutes(45)};
  // How long a measured Apple state is reused (a measurement may run sc.exe for seconds).
  std::chrono::milliseconds cacheFor{std::chrono::seconds(4)};
};

class Setup {
 public:
  // `toolFetched` runs after ipatool was fetched: the account must be looked at again.
  Setup(App& app, ipatool::Ipatool& tool, AppleOps ops, std::function<void()> toolFetched = {},
        SetupLimits limits = {});
  // Cancels a running job and waits for it.
  ~Setup();
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // Measured at most once per cacheFor (KELVANE_TEST_APPLE, when it names a state, replaces
  // the measurement); takes mu for the cache only.
  AppleState appleState() EXCLUDES(stateMu);

  // Starts the setup job unless one is unfinished; returns at once.
  void runSetup() EXCLUDES(startMu_, stateMu);

  // For tests: returns once no job of this object runs.
  void waitForTasks() { tasks_.wait(); }

 private:
  void work(const JobRef& job) EXCLUDES(stateMu);
  void fail(const JobRef& job, const std::string& message) EXCLUDES(stateMu);

  App& app_;
  ipatool::Ipatool& tool_;
  AppleOps ops_;
  std::function<void()> toolFetched_;
  SetupLimits limits_;
  Cancel life_;
  Mutex startMu_;  // one check-and-add at a time, so two quick presses make one job

  // Nothing: not measured yet, or measured again on the next ask.
  std::optional<AppleState> appleCached_ GUARDED_BY(stateMu);
  App::Clock::time_point appleChecked_ GUARDED_BY(stateMu){};

  TaskGroup tasks_;
};

}  // namespace kelvane::setup
