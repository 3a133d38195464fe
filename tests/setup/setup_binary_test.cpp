// The setup as the page sees it through the running program: the state document's "setup"
// object and the "/api/setup" button.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "ipatool/tool_files.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using ipatool::versionScript;
using ipatool::writeExecutable;

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json state(const RunningApp& app) {
  auto r = app.api("/api/state");
  return r ? json::parse(r->body, nullptr, false) : json();
}

TEST(SetupBinary, TheSetupObjectAndItsReadiness) {
  TempDir tmp;
  fs::path pathDir = tmp.path() / "path";
  writeExecutable(pathDir / "ipatool", versionScript("2.1.4"));
  struct Case {
    const char* apple;
    bool ok;
  };
  for (const Case& c : {Case{"builtin", true}, Case{"running", true}, Case{"stopped", false}, Case{"missing", false}}) {
    RunningApp app(
        Env{{"PATH", pathDir.string()}, {"KELVANE_TEST_APPLE", c.apple}, {"KELVANE_TEST_PLATFORM", "windows"}});
    ASSERT_TRUE(app.started()) << app.process->output();
    EXPECT_EQ(state(app)["setup"],
              (json{{"ipatool", true}, {"apple", c.apple}, {"ok", c.ok}, {"platform", "windows"}}));
  }
  // Without ipatool nothing is ready, whatever Apple's side says.
  RunningApp app(Env{{"PATH", (tmp.path() / "empty").string()}, {"KELVANE_TEST_APPLE", "builtin"}});
  ASSERT_TRUE(app.started()) << app.process->output();
  EXPECT_EQ(state(app)["setup"],
            (json{{"ipatool", false}, {"apple", "builtin"}, {"ok", false}, {"platform", "linux"}}));
}

TEST(SetupBinary, TheButtonRunsOneJobToTheEnd) {
  TempDir tmp;
  fs::path pathDir = tmp.path() / "path";
  writeExecutable(pathDir / "ipatool", versionScript("2.1.4"));
  writeExecutable(pathDir / "usbmuxd", "#!/bin/sh\n");  // installed, started by udev on a plug
  RunningApp app(Env{{"PATH", pathDir.string()}, {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (tmp.path() / "none").string()}});
  ASSERT_TRUE(app.started()) << app.process->output();
  EXPECT_EQ(state(app)["setup"]["apple"], "builtin");
  auto r = app.api("/api/setup");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body, nullptr, false), json({{"ok", true}}));
  json jobs;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    jobs = state(app)["jobs"];
    if (!jobs.empty() && jobs.back()["done"] == true) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0]["kind"], "setup");
  EXPECT_EQ(jobs[0]["title"], "Установка компонентов");
  EXPECT_EQ(jobs[0]["stage"], "done");
  EXPECT_EQ(jobs[0]["pct"], 100);
  EXPECT_FALSE(jobs[0].contains("error"));
  // With a phone unplugged, the installed daemon has no socket: that is "no iPhone".
  EXPECT_EQ(state(app)["device"]["problem"], "no_device");
}

}  // namespace
}  // namespace kelvane
