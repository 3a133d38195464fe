// The setup job and the cached Apple state, with a local GitHub stand-in for the ipatool
// download and a scripted Apple component.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/messages.h"
#include "doubles/release_server/release_server.h"
#include "ipatool/tool_files.h"
#include "platform/process.h"
#include "setup/setup.h"
#include "support/temp_dir.h"

namespace kelvane::setup {
namespace {

using ipatool::ToolBuild;
using ipatool::versionScript;
using ipatool::writeExecutable;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An Apple component whose state and steps the test decides; it counts what was asked.
struct ScriptedApple {
  // Read through an atomic on every measurement, so a test may change it between calls, as the
  // stages test does after the job has ended.
  std::atomic<AppleState> state{AppleState::running};
  // Bumped by the lambdas from ops() before they delegate, so failing calls count too; tests
  // compare them with the number of measurements, installs and starts they expect.
  std::atomic<int> measured{0}, installs{0}, starts{0};
  // Succeeds with no progress unless a test replaces it, to script progress reports or a failure.
  std::function<Status(const Cancel&, const DriverProgress&)> install = [](const Cancel&, const DriverProgress&) {
    return Status();
  };
  std::function<Status(const Cancel&)> start = [](const Cancel&) { return Status(); };

  // Each lambda captures this, so this ScriptedApple must outlive every Setup built from the
  // returned ops.
  AppleOps ops() {
    AppleOps o;
    o.state = [this] {
      ++measured;
      return state.load();
    };
    // The folder argument is dropped; the scripted install sees only the cancel token and the
    // progress callback.
    o.install = [this](const Cancel& c, const fs::path&, const DriverProgress& p) {
      ++installs;
      return install(c, p);
    };
    o.start = [this](const Cancel& c) {
      ++starts;
      return start(c);
    };
    return o;
  }
};

// Points the GitHub API and the ipatool owner at the local release server, clears the proxy
// variables and the Apple override, and puts an empty temporary folder first and alone on PATH, so
// only programs a test writes there are found.
class SetupJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELVANE_GITHUB_API", server.apiBase().c_str(), 1);
    ::setenv("KELVANE_IPATOOL_OWNER", server.owner().c_str(), 1);
    ::unsetenv("KELVANE_TEST_APPLE");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    // getenv may return null; the restore then sets PATH to an empty string.
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(pathDir);
    ::setenv("PATH", pathDir.c_str(), 1);
  }
  // KELVANE_TEST_APPLE is cleared again because one test sets it.
  void TearDown() override {
    ::setenv("PATH", savedPath.c_str(), 1);
    ::unsetenv("KELVANE_TEST_APPLE");
  }

  // Gives the job an ipatool reporting 2.1.4 on PATH; the tests that call this publish no release
  // on the server.
  void toolOnPath() { writeExecutable(pathDir / "ipatool", versionScript("2.1.4")); }
  // The archive name and inner binary use linux-amd64 to match the ToolBuild of the fixture's
  // Ipatool; the digest is the archive's sha256. The archive is returned so a test can compare its
  // size with the job's byte count.
  std::string publishTool() {
    std::string archive = doubles::makeTarGz({{"bin/ipatool-2.2.0-linux-amd64", versionScript("2.2.0")}});
    server.setRelease("v2.2.0",
                      {{"ipatool-2.2.0-linux-amd64.tar.gz", archive, "sha256:" + doubles::sha256Hex(archive)}});
    return archive;
  }
  // Copies the setup jobs under app.mu, so the copies can be read after the lock is released while
  // the worker thread keeps updating the originals.
  std::vector<Job> setupJobs() {
    std::lock_guard lock(app.mu);
    std::vector<Job> out;
    for (const auto& j : app.jobs)
      if (j->Kind == JobKind::setup) out.push_back(*j);
    return out;
  }
  // Flags anything but exactly one setup job, and returns an empty Job when there is none, so the
  // caller's checks fail instead of reading past an empty vector.
  Job onlyJob() {
    auto jobs = setupJobs();
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? Job{} : jobs.front();
  }

  // Members are built in declaration order: pathDir and app need tmp, and tool needs app.dataDir,
  // so tmp must come before them and app before tool.
  std::string savedPath;
  doubles::ReleaseServer server;
  TempDir tmp;
  fs::path pathDir = tmp.path() / "path";
  App app{Folders{tmp.path() / "data", tmp.path() / "out", tmp.path() / "data" / "library"}};
  ipatool::Ipatool tool{app.dataDir, tmp.path() / "program", ipatool::ToolBuild{"linux", "amd64"}};
  ScriptedApple apple;
};

TEST_F(SetupJob, StagesThroughTheIpatoolDownloadAndTheDriverInstall) {
  std::string archive = publishTool();
  apple.state = AppleState::missing;
  std::vector<Job> seen;
  // Copies the first job under the lock, recording the job as it stands at the moment a callback
  // runs.
  auto snapshot = [&] {
    std::lock_guard lock(app.mu);
    seen.push_back(*app.jobs.front());
  };
  // The first snapshot is taken before any progress call, so it shows the state the job sets on
  // entering the install: apple download, percent -1, bytes 0. The service report is never
  // snapshotted; its 2000 bytes show up only in the finished job.
  apple.install = [&](const Cancel&, const DriverProgress& progress) {
    snapshot();
    progress(DriverStep::download, 0, 0);
    progress(DriverStep::download, 50, 1000);
    snapshot();
    progress(DriverStep::verify, -1, 2000);
    snapshot();
    progress(DriverStep::service, -1, 2000);
    return Status();
  };
  int fetched = 0;
  // The fourth argument runs once ipatool has been fetched and before the install, so its snapshot
  // shows the ipatool stage at 100 percent with the archive's size as bytes.
  kelvane::setup::Setup setup(app, tool, apple.ops(), [&] {
    ++fetched;
    snapshot();
  });
  // The first measurement, taken before the job runs.
  EXPECT_EQ(setup.appleState(), AppleState::missing);
  setup.runSetup();
  setup.waitForTasks();

  // Four snapshots: one from the fetch callback, three from inside the install.
  ASSERT_EQ(seen.size(), 4u);
  const auto size = static_cast<std::int64_t>(archive.size());
  EXPECT_EQ(std::tie(seen[0].Stage, seen[0].Pct, seen[0].Bytes),
            std::make_tuple(JobStage::ipatool, std::int64_t{100}, size));
  EXPECT_EQ(std::tie(seen[1].Stage, seen[1].Pct, seen[1].Bytes),
            std::make_tuple(JobStage::appleDownload, std::int64_t{-1}, std::int64_t{0}));
  EXPECT_EQ(std::tie(seen[2].Stage, seen[2].Pct, seen[2].Bytes),
            std::make_tuple(JobStage::appleDownload, std::int64_t{50}, std::int64_t{1000}));
  EXPECT_EQ(std::tie(seen[3].Stage, seen[3].Pct, seen[3].Bytes),
            std::make_tuple(JobStage::appleVerify, std::int64_t{-1}, std::int64_t{2000}));
  EXPECT_EQ(fetched, 1);
  // The downloaded ipatool is now the managed one.
  EXPECT_TRUE(tool.managed());

  Job done = onlyJob();
  EXPECT_EQ(done.Title, "Установка компонентов");
  EXPECT_TRUE(done.Done);
  EXPECT_EQ(done.Error, "");
  // The finished job keeps the last reported byte count and sets percent to 100.
  EXPECT_EQ(std::tie(done.Stage, done.Pct, done.Bytes),
            std::make_tuple(JobStage::done, std::int64_t{100}, std::int64_t{2000}));
  // One measurement for the first snapshot, one by the job itself (never the cache), and the
  // job cleared the cache, so the next snapshot measures at once.
  EXPECT_EQ(apple.measured, 2);
  // The new state is seen at once, with a third measurement, because the job emptied the cache.
  apple.state = AppleState::running;
  EXPECT_EQ(setup.appleState(), AppleState::running);
  EXPECT_EQ(apple.measured, 3);
}

TEST_F(SetupJob, AFailedIpatoolFetchLeavesTheAppleComponentAlone) {
  // The latest-release lookup answers 500, so the ipatool step fails first.
  server.setLatestStatus(500);
  apple.state = AppleState::missing;
  int fetched = 0;
  kelvane::setup::Setup setup(app, tool, apple.ops(), [&] { ++fetched; });
  setup.runSetup();
  setup.waitForTasks();
  Job j = onlyJob();
  EXPECT_TRUE(j.Done);
  EXPECT_EQ(jobStageName(j.Stage), "ipatool");
  // The cause, here containing 500, sits between the fixed opening and closing text.
  EXPECT_TRUE(j.Error.starts_with("Не удалось скачать ipatool с GitHub (")) << j.Error;
  EXPECT_TRUE(j.Error.ends_with("). Проверьте интернет или VPN и нажмите «Попробовать снова».")) << j.Error;
  EXPECT_NE(j.Error.find("500"), std::string::npos) << j.Error;
  EXPECT_EQ(fetched, 0);
  // Not even a measurement: runSetup stops at the ipatool failure, and appleState was never
  // called.
  EXPECT_EQ(apple.measured + apple.installs + apple.starts, 0);
}

TEST_F(SetupJob, EachAppleStateAndOutcome) {
  toolOnPath();
  const Status ok;
  // The same failed Status is given to install and start; only the call the state needs is made.
  const Status failed = std::unexpected(Error(setupmsg::kServiceDidNotStart));
  struct Case {
    AppleState state;
    Status outcome;
    std::string stage, error;
    int installs, starts;
  };
  const Case cases[] = {
      {AppleState::running, ok, "done", "", 0, 0},
      {AppleState::builtin, ok, "done", "", 0, 0},
      {AppleState::stopped, ok, "done", "", 0, 1},
      {AppleState::stopped, failed, "apple-service", setupmsg::kServiceDidNotStart, 0, 1},
      {AppleState::missing, ok, "done", "", 1, 0},
      {AppleState::missing, std::unexpected(Error(setupmsg::kElevationRefused)), "apple-download",
       setupmsg::kElevationRefused, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(appleStateText(c.state)) + " " + c.stage);
    // A fresh App and ScriptedApple per case, so the job list and the counters start empty; the
    // folders are shared with the fixture's app.
    App fresh{Folders{tmp.path() / "data", tmp.path() / "out", tmp.path() / "data" / "library"}};
    ScriptedApple a;
    a.state = c.state;
    // Capturing c by reference holds because each Setup ends within its iteration.
    a.install = [&](const Cancel&, const DriverProgress&) { return c.outcome; };
    a.start = [&](const Cancel&) { return c.outcome; };
    kelvane::setup::Setup setup(fresh, tool, a.ops());
    setup.runSetup();
    setup.waitForTasks();
    std::lock_guard lock(fresh.mu);
    ASSERT_EQ(fresh.jobs.size(), 1u);
    const Job& j = *fresh.jobs.front();
    EXPECT_TRUE(j.Done);
    EXPECT_EQ(jobStageName(j.Stage), c.stage);
    EXPECT_EQ(j.Error, c.error);
    // Percent 100 on success and -1 on failure, where the stage stays at the step that failed.
    EXPECT_EQ(j.Pct, c.error.empty() ? 100 : -1);
    EXPECT_EQ(a.installs, c.installs);
    EXPECT_EQ(a.starts, c.starts);
  }
}

TEST_F(SetupJob, TwoQuickPressesMakeOneJobThatARunningDownloadDoesNotHoldUp) {
  toolOnPath();
  apple.state = AppleState::missing;
  Cancel installerEnds;
  std::atomic<bool> installing{false};
  apple.install = [&](const Cancel&, const DriverProgress&) {
    installing = true;
    installerEnds.wait();
    return Status();
  };
  kelvane::setup::Setup setup(app, tool, apple.ops());
  {
    // Holds a download turn for the whole block, as a running download would.
    auto turn = app.tools.takeNow("0123456789ab", ToolLocks::Use::download);  // a download is running
    ASSERT_TRUE(turn);
    // Two presses at the same moment; the check below shows they make one job.
    std::thread a([&] { setup.runSetup(); }), b([&] { setup.runSetup(); });
    a.join();
    b.join();
    // The installer runs while the download holds its turn.
    for (int i = 0; i < 6000 && !installing; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(installing.load());
    // A third press during the running job adds no job.
    setup.runSetup();
    EXPECT_EQ(setupJobs().size(), 1u);
    // Ends the wait inside the scripted install, which then returns success.
    installerEnds.cancel();
    setup.waitForTasks();
    EXPECT_TRUE(onlyJob().Done);
  }
  // Once it has ended, the button starts a fresh job.
  apple.state = AppleState::running;
  setup.runSetup();
  setup.waitForTasks();
  auto jobs = setupJobs();
  ASSERT_EQ(jobs.size(), 2u);
  // Job IDs go up by one from job to job.
  EXPECT_EQ(jobs[1].ID, jobs[0].ID + 1);
  EXPECT_TRUE(jobs[1].Done);
}

TEST_F(SetupJob, TheTimeLimitCancelsTheRunningStep) {
  toolOnPath();
  apple.state = AppleState::missing;
  // sleepFor returns false when the token is cancelled; the install then fails with the token's
  // own error.
  apple.install = [](const Cancel& c, const DriverProgress&) -> Status {
    if (c.sleepFor(60s)) return {};
    return std::unexpected(*c.error());
  };
  // The fetch callback is empty, and the whole job gets 300 ms.
  kelvane::setup::Setup setup(app, tool, apple.ops(), {}, SetupLimits{.total = 300ms});
  auto started = std::chrono::steady_clock::now();
  setup.runSetup();
  setup.waitForTasks();
  // Well under the 60 s sleep, so the cancellation cut the step short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  Job j = onlyJob();
  EXPECT_TRUE(j.Done);
  EXPECT_EQ(jobStageName(j.Stage), "apple-download");
  EXPECT_EQ(j.Error, Error(errors::timedOut).text());
}

// 8 threads × 50 calls all see running.
TEST_F(SetupJob, ThePollStormMeasuresOncePerCachePeriod) {
  kelvane::setup::Setup setup(app, tool, apple.ops());
  std::vector<std::thread> pollers;
  for (int t = 0; t < 8; ++t)
    pollers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(setup.appleState(), AppleState::running);
    });
  for (auto& p : pollers) p.join();
  // The first pollers may all find the cache empty at the same moment; no later one measures.
  EXPECT_GE(apple.measured, 1);
  // At most one measurement per thread, so 8 at most.
  EXPECT_LE(apple.measured, 8);
  int afterStorm = apple.measured;
  for (int i = 0; i < 100; ++i) (void)setup.appleState();
  EXPECT_EQ(apple.measured, afterStorm);

  // A second long: the two calls in a row fall within it even on a busy machine.
  kelvane::setup::Setup shortCache(app, tool, apple.ops(), {}, SetupLimits{.cacheFor = 1s});
  int before = apple.measured;
  (void)shortCache.appleState();
  (void)shortCache.appleState();
  EXPECT_EQ(apple.measured, before + 1);
  // 1.1 s passes the one-second period, so the next call measures again.
  std::this_thread::sleep_for(1100ms);
  (void)shortCache.appleState();
  EXPECT_EQ(apple.measured, before + 2);
}

TEST_F(SetupJob, TheTestVariableReplacesTheMeasuredState) {
  apple.state = AppleState::missing;
  ::setenv("KELVANE_TEST_APPLE", "builtin", 1);
  kelvane::setup::Setup setup(app, tool, apple.ops());
  EXPECT_EQ(setup.appleState(), AppleState::builtin);
  // The override replaces the result but not the measurement.
  EXPECT_EQ(apple.measured, 1);  // measured all the same
  EXPECT_TRUE(appleStateReady(setup.appleState()));
  EXPECT_FALSE(appleStateReady(AppleState::stopped));
  EXPECT_FALSE(appleStateReady(AppleState::missing));

  // A text that names no state is no state: the measurement stands.
  ::setenv("KELVANE_TEST_APPLE", "Builtin", 1);
  kelvane::setup::Setup other(app, tool, apple.ops());
  EXPECT_EQ(other.appleState(), AppleState::missing);
}

// Every state's page name maps back to the same state; an empty name maps to none.
TEST(AppleStateNames, EachStateIsFoundByTheNameThePageReads) {
  for (AppleState s : {AppleState::running, AppleState::stopped, AppleState::missing, AppleState::builtin})
    EXPECT_EQ(appleStateNamed(appleStateText(s)), s) << appleStateText(s);
  EXPECT_FALSE(appleStateNamed("").has_value());
}

// usbmuxd on Linux: started by udev when a phone is plugged in, so an installed daemon without
// a socket is ready; only a missing executable is "missing", and the job names the package.
TEST_F(SetupJob, LinuxUsbmuxdIsBuiltinWhenInstalledOrAnswering) {
  // The missing case cannot be shown on a machine whose own usbmuxd is found.
  if (platform::systemProgram("usbmuxd")) GTEST_SKIP() << "usbmuxd is installed on this machine";
  const fs::path sock = tmp.path() / "usbmuxd.sock";
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sock.string()).c_str(), 1);
  AppleOps ops = linuxAppleOps();
  EXPECT_EQ(ops.state(), AppleState::missing);

  toolOnPath();
  {
    kelvane::setup::Setup setup(app, tool, linuxAppleOps());
    setup.runSetup();
    setup.waitForTasks();
    Job j = onlyJob();
    EXPECT_TRUE(j.Done);
    // The job stops at queued with the message naming the package; nothing is installed.
    EXPECT_EQ(jobStageName(j.Stage), "queued");
    EXPECT_EQ(j.Error, setupmsg::kUsbmuxdMissing);
    EXPECT_NE(j.Error.find("пакет usbmuxd"), std::string::npos);
  }

  // An executable on PATH is enough for builtin, with no socket answering.
  writeExecutable(pathDir / "usbmuxd", "#!/bin/sh\n");
  EXPECT_EQ(ops.state(), AppleState::builtin);
  // Removed so the next check rests on the socket alone.
  fs::remove(pathDir / "usbmuxd");

  // A daemon that answers, with no executable in sight (started some other way).
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr{} zeroed the struct, and copying at most size - 1 bytes keeps the last byte zero.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // A listening socket at the configured address counts as a running daemon.
  EXPECT_TRUE(usbmuxdUp());
  EXPECT_EQ(ops.state(), AppleState::builtin);
  ::close(fd);
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

}  // namespace
}  // namespace kelvane::setup
