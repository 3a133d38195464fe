/*
 * Tests the main loop's quit rules: when a tick or a browser exit ends the run, and that a goodbye
 * counts only after a delay and never during an installation. It also checks that quit cancels
 * download jobs, waits for the ipatool turn they hold to be let go, and shuts the HTTP server down
 * once with a three-second limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/run.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, TickQuitRules) {
  struct Case {
    TickFacts facts;
    bool quit;
  } cases[] = {
      {{10s, std::nullopt, false}, false},
      {{599s, std::nullopt, false}, false},
      {{601s, std::nullopt, false}, true},  // the page never loaded
      {{2000s, 89s, false}, false},         // pings keep it alive past 600 s
      {{2000s, 91s, false}, true},          // pings stopped
      {{5s, 1s, true}, true},               // goodbye
  };
  // By these cases, a run without pings quits somewhere between 599 s and 601 s, a ping age
  // between 89 s and 91 s is the cut-off, and a goodbye quits at once.
  for (const auto& c : cases) EXPECT_EQ(tickWantsQuit(c.facts), c.quit);
  EXPECT_FALSE(browserExitEndsRun(2s));
  EXPECT_TRUE(browserExitEndsRun(9s));
}

TEST(MainLoop, GoodbyeWaitsForAnInstallation) {
  App app(Folders{"/nonexistent", "/nonexistent/out", "/nonexistent/lib"});
  {
    std::lock_guard lock(app.mu);
    app.closedAt = App::Clock::now() - 4s;
    app.installing = true;
  }
  // A goodbye four seconds old still waits while an installation runs. Once it ends, the same
  // goodbye closes the app, but a two-second-old one does not yet.
  EXPECT_FALSE(app.closedByUser());
  {
    std::lock_guard lock(app.mu);
    app.installing = false;
  }
  EXPECT_TRUE(app.closedByUser());
  {
    std::lock_guard lock(app.mu);
    app.closedAt = App::Clock::now() - 2s;
  }
  EXPECT_FALSE(app.closedByUser());
}

// Server double that counts shutdown calls and keeps the last limit; listen succeeds with 1 and
// start does nothing.
class RecordingServer : public HttpServer {
 public:
  Result<int> listen(const std::string&) override { return 1; }
  void start() override {}
  void shutdown(std::chrono::milliseconds limit) override {
    shutdowns++;
    lastLimit = limit;
  }
  std::atomic<int> shutdowns{0};
  std::chrono::milliseconds lastLimit{0};
};

TEST(MainLoop, QuitCancelsDownloadsOnlyAndWaitsForIpatoolWorkToEnd) {
  App app(Folders{"/nonexistent", "/nonexistent/out", "/nonexistent/lib"});
  Cancel token;
  auto download = app.addJob(JobKind::download, "d");
  app.update(download, [&](Job& j) { j.cancel = token; });
  auto install = app.addJob(JobKind::install, "i");

  // A running ipatool operation lets go of its turn shortly after its cancellation.
  std::atomic<bool> released{false};
  auto turn = app.tools.takeNow("aaaaaaaaaaaa", ToolLocks::Use::download);
  ASSERT_TRUE(turn);
  std::thread holder([&, hold = std::move(*turn)]() mutable {
    token.wait();
    std::this_thread::sleep_for(100ms);
    released = true;
    hold.release();
  });
  RecordingServer server;
  quit(app, server);
  holder.join();

  // The holder sets released only after a 100 ms pause that follows the cancel, so this holds only
  // if quit waited for the turn.
  EXPECT_TRUE(released.load()) << "quit returned before the operation let go";
  EXPECT_TRUE(download->Done);
  EXPECT_TRUE(download->Canceled);
  EXPECT_EQ(download->Stage, JobStage::cancelled);
  EXPECT_FALSE(install->Done);
  EXPECT_EQ(server.shutdowns.load(), 1);
  EXPECT_EQ(server.lastLimit, 3000ms);
}

}  // namespace
}  // namespace kelvane
