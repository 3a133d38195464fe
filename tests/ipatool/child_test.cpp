#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ipatool/child_run.h"
#include "support/temp_dir.h"

namespace kelvane::ipatool {
namespace {

using namespace std::chrono_literals;

platform::ChildLaunch shell(const std::string& script) {
  platform::ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  // Streams are only abandoned when something the child started holds them; a grandchild that
  // survived would hold them this long, far past the bounds below.
  launch.abandonAfter = 120s;
  return launch;
}

TEST(ChildProcess, CapturesBothStreamsApartAndTheExit) {
  auto run = runChild(shell("echo out; echo err >&2; exit 3"), Cancel());
  EXPECT_EQ(run.output.out, "out\n");
  EXPECT_EQ(run.output.err, "err\n");
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->text(), "exit status 3");

  auto withEnv = shell("printf '%s' \"$KEEP\"; pwd");
  withEnv.env = std::vector<std::string>{"KEEP=kept", "PATH=/usr/bin:/bin"};
  withEnv.workDir = "/tmp";
  auto ok = runChild(withEnv, Cancel());
  EXPECT_FALSE(ok.failure);
  EXPECT_EQ(ok.output.out, "kept/tmp\n");

  platform::ChildLaunch missing;
  missing.program = "/no/such/ipatool";
  auto none = runChild(missing, Cancel());
  ASSERT_TRUE(none.failure);
  EXPECT_NE(none.failure->text().find("/no/such/ipatool"), std::string::npos);
}

TEST(ChildProcess, TakesNoDescriptorOfThisProcessButItsStreams) {
  // As the HTTP server's accepted connections are: not close-on-exec.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  std::string fd = std::to_string(fds[1]);
  auto run = runChild(shell("if [ -e /proc/$$/fd/" + fd + " ]; then echo kept; else echo closed; fi"), Cancel());
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(run.failure);
  EXPECT_EQ(run.output.out, "closed\n");
}

TEST(ChildProcess, OutputBeyondTheLimitIsReadAndDropped) {
  auto launch = shell("head -c 3000000 /dev/zero");
  launch.outLimit = 1000;
  auto run = runChild(launch, Cancel());
  EXPECT_FALSE(run.failure);  // the child was not blocked on a full pipe
  EXPECT_EQ(run.output.out.size(), 1000u);
  EXPECT_TRUE(run.output.outTruncated);
}

TEST(ChildProcess, StreamsHeldOpenByAGrandchildAreAbandoned) {
  auto started = std::chrono::steady_clock::now();
  auto launch = shell("sleep 30 & echo started");
  launch.abandonAfter = 1s;
  auto run = runChild(launch, Cancel());
  EXPECT_EQ(run.output.out, "started\n");
  EXPECT_FALSE(run.failure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the grandchild's 30 s
}

TEST(ChildProcess, CancellationKillsTheChildAndWhatItStarted) {
  TempDir tmp;
  const auto marker = tmp.path() / "started";
  Cancel cancel;
  // Cancelled once the child has written its line and started its grandchild, however long
  // the start takes.
  std::thread canceller([cancel, marker] {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto run = runChild(shell("echo before; sleep 30 & touch '" + marker.string() + "'; sleep 30"), cancel);
  canceller.join();
  EXPECT_EQ(run.output.out, "before\n");
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->text(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // the grandchild went too
}

TEST(ChildProcess, EndChildrenKillsWhatStillRunsAndWhatItStarted) {
  auto child = platform::startChild(shell("sleep 30 & sleep 30"));
  ASSERT_TRUE(child) << child.error();
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  platform::endChildren();
  auto out = (*child)->collect();
  EXPECT_EQ(out.failure, "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // the grandchild held no stream
}

}  // namespace
}  // namespace kelvane::ipatool
