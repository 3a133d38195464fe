#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ipatool/child_run.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

platform::ChildSpec shell(const std::string& script) {
  platform::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.abandonAfter = 300ms;
  return spec;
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

  platform::ChildSpec missing;
  missing.program = "/no/such/ipatool";
  auto none = runChild(missing, Cancel());
  ASSERT_TRUE(none.failure);
  EXPECT_NE(none.failure->text().find("/no/such/ipatool"), std::string::npos);
}

TEST(ChildProcess, OutputBeyondTheLimitIsReadAndDropped) {
  auto spec = shell("head -c 3000000 /dev/zero");
  spec.outLimit = 1000;
  auto run = runChild(spec, Cancel());
  EXPECT_FALSE(run.failure);  // the child was not blocked on a full pipe
  EXPECT_EQ(run.output.out.size(), 1000u);
  EXPECT_TRUE(run.output.outTruncated);
}

TEST(ChildProcess, StreamsHeldOpenByAGrandchildAreAbandoned) {
  auto started = std::chrono::steady_clock::now();
  auto run = runChild(shell("sleep 30 & echo started"), Cancel());
  EXPECT_EQ(run.output.out, "started\n");
  EXPECT_FALSE(run.failure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ChildProcess, CancellationKillsTheChildAndWhatItStarted) {
  Cancel cancel;
  std::thread([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  }).detach();
  auto started = std::chrono::steady_clock::now();
  auto spec = shell("echo before; sleep 30 & sleep 30");
  spec.abandonAfter = 10s;  // a surviving grandchild would hold the streams this long
  auto run = runChild(spec, cancel);
  EXPECT_EQ(run.output.out, "before\n");
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->text(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the grandchild went too
}

}  // namespace
}  // namespace kelvane
