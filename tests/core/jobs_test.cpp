/*
 * Checks App's job list and RateMeter: addJob numbers jobs from 1 and keeps the newest 30,
 * clearJobs drops finished jobs except setup ones, cancelJob acts only on downloads holding a
 * Cancel, and busy() follows unfinished jobs and the installing flag. The tests read app.jobs and
 * set app.installing under app.mu.
 */
#include <gtest/gtest.h>

#include "core/app.h"

namespace kelvane {
namespace {

class JobsTest : public ::testing::Test {
 protected:
  App app{Folders{"/nonexistent/data", "/nonexistent/out", "/nonexistent/data/library"}};
};

TEST_F(JobsTest, IdsRiseAndTheListKeepsTheNewest30) {
  auto first = app.addJob(JobKind::setup, "Установка компонентов");
  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(first->Pct, -1);
  EXPECT_EQ(first->Stage, JobStage::queued);
  // That makes 31 jobs in all, with IDs 1 to 31; trimming drops only the oldest, leaving 2 to 31.
  for (int i = 0; i < 30; ++i) app.addJob(JobKind::install, "x");
  std::lock_guard lock(app.mu);
  ASSERT_EQ(app.jobs.size(), 30u);
  EXPECT_EQ(app.jobs.front()->ID, 2);
  EXPECT_EQ(app.jobs.back()->ID, 31);
  // The dropped job is still valid for its worker.
  EXPECT_EQ(first->Kind, JobKind::setup);
}

TEST_F(JobsTest, ClearKeepsUnfinishedAndSetupJobsAndIdsKeepRising) {
  auto setup = app.addJob(JobKind::setup, "s");
  auto download = app.addJob(JobKind::download, "d");
  auto install = app.addJob(JobKind::install, "i");
  // Only the finished download is cleared: a finished setup job stays, as does the open install.
  app.update(setup, [](Job& j) { j.Done = true; });
  app.update(download, [](Job& j) { j.Done = true; });
  app.clearJobs();
  {
    std::lock_guard lock(app.mu);
    ASSERT_EQ(app.jobs.size(), 2u);
    EXPECT_EQ(app.jobs[0], setup);
    EXPECT_EQ(app.jobs[1], install);
  }
  // clearJobs does not reset the counter: three IDs were used, so the next is 4.
  EXPECT_EQ(app.addJob(JobKind::install, "j")->ID, 4);
}

TEST_F(JobsTest, CancelOnlyTouchesRunningDownloads) {
  auto install = app.addJob(JobKind::install, "i");
  // A non-download or an unknown ID counts as success and changes nothing.
  EXPECT_TRUE(app.cancelJob(install->ID));
  EXPECT_FALSE(install->Done);
  EXPECT_TRUE(app.cancelJob(999));

  auto noHandle = app.addJob(JobKind::download, "d");
  auto refused = app.cancelJob(noHandle->ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Скачивание уже закончилось, отменить нельзя");

  Cancel token;
  auto running = app.addJob(JobKind::download, "d2");
  app.update(running, [&](Job& j) { j.cancel = token; });
  EXPECT_TRUE(app.cancelJob(running->ID));
  EXPECT_TRUE(token.done());
  EXPECT_TRUE(running->Done);
  EXPECT_TRUE(running->Canceled);
  EXPECT_EQ(running->Stage, JobStage::cancelled);
  app.update(running, [](Job& j) { j.Stage = JobStage::upload; });
  EXPECT_TRUE(app.cancelJob(running->ID));  // already done: nothing changes
  EXPECT_EQ(running->Stage, JobStage::upload);
}

TEST_F(JobsTest, BusyWhileAnyJobRunsOrAnInstallationHoldsTheLock) {
  EXPECT_FALSE(app.busy());
  auto j = app.addJob(JobKind::download, "d");
  EXPECT_TRUE(app.busy());
  app.update(j, [](Job& x) { x.Done = true; });
  EXPECT_FALSE(app.busy());
  {
    std::lock_guard lock(app.mu);
    app.installing = true;
  }
  EXPECT_TRUE(app.busy());
}

TEST(RateMeter, AveragesTheLastSecondsAndStartsAfreshWhenTheCountFalls) {
  using namespace std::chrono_literals;
  const auto t0 = RateMeter::Clock::time_point{} + 100s;
  struct Step {
    std::chrono::milliseconds at;
    std::int64_t bytes;
    std::int64_t speed;
  };
  // 1 MB a second for four seconds, then a pause: within the 5 s window the figure falls,
  // and once the window holds only the pause it is 0.
  const Step steps[] = {
      {0ms, 0, 0},
      {500ms, 500'000, 0},
      {1000ms, 1'000'000, 1'000'000},
      {4000ms, 4'000'000, 1'000'000},
      {6000ms, 4'000'000, 600'000},
      {10000ms, 4'000'000, 0},
      {10500ms, 100, 0},
      {11500ms, 2'100, 2'000},
  };
  RateMeter m;
  // At 6000 ms the 5 s window starts at the 1000 ms sample: (4,000,000 − 1,000,000) / 5 = 600,000.
  // At 10500 ms the count falls to 100, so the meter starts afresh; at 11500 ms it reads (2,100 −
  // 100) / 1 = 2,000.
  for (const auto& s : steps) EXPECT_EQ(m.add(s.bytes, t0 + s.at), s.speed) << s.at.count() << " ms";
}

}  // namespace
}  // namespace kelvane
