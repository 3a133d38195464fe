#include "setup/setup.h"

#include "core/log.h"
#include "core/messages.h"
#include "platform/platform.h"

namespace kelvane::setup {

namespace {
// The job stage of a step that the driver installer reports.
JobStage appleStage(DriverStep step) {
  switch (step) {
    case DriverStep::download: return JobStage::appleDownload;
    case DriverStep::verify: return JobStage::appleVerify;
    case DriverStep::extract: return JobStage::appleExtract;
    case DriverStep::install: return JobStage::appleInstall;
    case DriverStep::service: return JobStage::appleService;
  }
  return JobStage::appleService;
}
}  // namespace

Setup::Setup(App& app, ipatool::Ipatool& tool, AppleOps ops, std::function<void()> toolFetched, SetupLimits limits)
    : app_(app), tool_(tool), ops_(std::move(ops)), toolFetched_(std::move(toolFetched)), limits_(limits) {}

Setup::~Setup() {
  life_.cancel();
  tasks_.wait();
}

AppleState Setup::appleState() {
  {
    StateLock lock(app_);
    if (appleCached_ && App::Clock::now() - appleChecked_ < limits_.cacheFor) return *appleCached_;
  }
  // Measured without the lock: sc.exe may take seconds. Two polls that find the cache stale at
  // once both measure; the later store wins.
  AppleState state = ops_.state();
  if (auto forced = appleStateNamed(platform::getEnv("KELVANE_TEST_APPLE"))) state = *forced;
  StateLock lock(app_);
  appleCached_ = state;
  appleChecked_ = App::Clock::now();
  return state;
}

void Setup::runSetup() {
  MutexLock start(startMu_);
  {
    StateLock lock(app_);
    for (const auto& j : app_.jobs)
      if (j->Kind == JobKind::setup && !j->Done) return;
  }
  JobRef job = app_.addJob(JobKind::setup, setupmsg::kJobTitle);
  tasks_.start([this, job] { work(job); });
}

void Setup::fail(const JobRef& job, const std::string& message) {
  logLine("setup: " + message);
  app_.update(job, [&](Job& j) {
    j.Done = true;
    j.Error = withoutURLs(message);
  });
}

void Setup::work(const JobRef& job) {
  // Nothing is held while the release, the driver or its installer is fetched and run, nor
  // while the elevation prompt waits for the user: only ipatool's swap holds the executable.
  const Cancel cancel = life_.withTimeout(limits_.total);

  // A copy on the maker's avoid list is replaced by the release the steering chooses.
  if (!tool_.ready() || tool_.steering().avoids(tool_.knownVersion())) {
    app_.update(job, [](Job& j) {
      j.Stage = JobStage::ipatool;
      j.Pct = -1;
      j.Bytes = 0;
    });
    RateMeter meter;
    auto tag = tool_.fetch(
        cancel,
        [&](std::int64_t done, std::int64_t total) {
          std::int64_t speed = meter.add(done, RateMeter::Clock::now());
          app_.update(job, [&](Job& j) {
            j.Bytes = done;
            j.Speed = speed;
            if (total > 0) {
              j.Total = total;
              j.Pct = done * 100 / total;
            }
          });
        },
        &app_.tools);
    if (!tag) return fail(job, setupmsg::ipatoolFetchFailed(tag.error()));
    if (toolFetched_) toolFetched_();
  }

  // Measured afresh: the cache may be up to cacheFor old.
  switch (ops_.state()) {
    case AppleState::missing: {
      if (!ops_.install) return fail(job, ops_.missingMessage);
      app_.update(job, [](Job& j) {
        j.Stage = JobStage::appleDownload;
        j.Pct = -1;
        j.Bytes = 0;
      });
      RateMeter meter;
      auto st = ops_.install(cancel, app_.dataDir, [&](DriverStep step, std::int64_t pct, std::int64_t bytes) {
        JobStage stage = appleStage(step);
        std::int64_t speed = stage == JobStage::appleDownload ? meter.add(bytes, RateMeter::Clock::now()) : 0;
        app_.update(job, [&](Job& j) {
          j.Stage = stage;
          j.Pct = pct;
          j.Bytes = bytes;
          j.Speed = speed;
        });
      });
      if (!st) return fail(job, st.error().text());
      break;
    }
    case AppleState::stopped: {
      if (!ops_.start) return fail(job, ops_.missingMessage);
      app_.update(job, [](Job& j) {
        j.Stage = JobStage::appleService;
        j.Pct = -1;
      });
      auto st = ops_.start(cancel);
      if (!st) return fail(job, st.error().text());
      break;
    }
    case AppleState::running:
    case AppleState::builtin: break;
  }

  {
    StateLock lock(app_);
    appleCached_.reset();  // the next state document measures again
  }
  app_.update(job, [](Job& j) {
    j.Stage = JobStage::done;
    j.Pct = 100;
    j.Speed = 0;
    j.Done = true;
  });
}

}  // namespace kelvane::setup
