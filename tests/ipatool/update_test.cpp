/*
 * Tests for updateIpatool and ipatoolUpdateLoop, run against a release server that offers ipatool
 * archives. Each test puts a fake ipatool script either in the managed place (managed()) or beside
 * the program, then runs an update. It checks the version the script reports, the log lines and
 * the server's download count. SetUp always offers v2.2.0 first, so each test starts with one
 * newer release available. Other cases cover a busy App, runs that hold ToolLocks while a swap
 * waits, and Steering pins and avoid lists choosing among several releases.
 */
#include <chrono>
#include <thread>

#include "core/log.h"
#include "ipatool/status.h"
#include "ipatool/update.h"
#include "release_fixture.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// Fixture whose every test sees an open log file and a published v2.2.0 on top of what
// ReleaseFixture prepares.
class UpdateTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    // The log must be open before any update runs, or the "ipatool updated" and failure lines the
    // tests search for are never written.
    ASSERT_TRUE(openLog(tmp.path() / "kelvane.log"));
    std::string archive = goodArchive("2.2.0");
    // The checksum published is the archive's own sha256, so the download verifies and v2.2.0 is a
    // valid newer release.
    publish("v2.2.0", archive, doubles::sha256Hex(archive));
  }
  // Reads the whole log file again on each call, so polling loops see lines written by other
  // threads since the last read.
  std::string log() const { return readAll(tmp.path() / "kelvane.log"); }

  // updateIpatool takes this App to read its jobs, its installing flag and its folders.
  App app{Folders{data, tmp.path() / "out", data / "library"}};
};

TEST_F(UpdateTest, AnOlderManagedCopyIsReplaced) {
  writeExecutable(managed(), versionScript("2.1.9"));
  auto s = updateIpatool(app, tool);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(tool.version(), "ipatool version 2.2.0\n");
  // The log names the old copy by its bare version and the new one by its release tag.
  EXPECT_NE(log().find("ipatool updated: 2.1.9 to v2.2.0"), std::string::npos) << log();
}

TEST_F(UpdateTest, NothingIsReplacedWithoutAReasonToUpdate) {
  struct Case {
    const char* what;
    fs::path where;
    std::string script;
  };
  // Each case is a reason to keep the copy. 2.10.0 must compare as newer than 2.2.0 numerically,
  // not by string order. "dev" cannot be parsed as a version. A copy beside the program is never
  // managed.
  const Case cases[] = {
      {"same version", managed(), versionScript("2.2.0")},
      {"newer version", managed(), versionScript("2.10.0")},
      {"unreadable version", managed(), "#!/bin/sh\necho dev\n"},
      {"copy next to the program", program / "ipatool", versionScript("1.0.0")},
  };
  for (const auto& c : cases) {
    // Both places are cleared so that only this case's copy can be found.
    fs::remove_all(data / "tools");
    fs::remove_all(program);
    writeExecutable(c.where, c.script);
    // A new Ipatool per case, so nothing learned about the previous case's copy carries over.
    Ipatool fresh(data, program, ToolBuild{"linux", "amd64"});
    ASSERT_TRUE(updateIpatool(app, fresh)) << c.what;
    EXPECT_EQ(readAll(c.where), c.script) << c.what;
    // No download at all shows the decision is made before anything is fetched.
    EXPECT_EQ(server.downloads(kArchive), 0) << c.what;
  }
}

TEST_F(UpdateTest, ABusyProgramIsNotDisturbed) {
  writeExecutable(managed(), versionScript("2.1.9"));
  // An unfinished download job is the first reason to leave the tool alone.
  auto job = app.addJob(JobKind::download, "app");
  ASSERT_TRUE(updateIpatool(app, tool));
  EXPECT_EQ(tool.version(), "ipatool version 2.1.9\n");
  // Once the job is done, the installing flag alone must still hold the update back.
  app.update(job, [](Job& j) { j.Done = true; });
  {
    // The flag is set under app.mu, the lock guarding App's shared state.
    std::lock_guard lock(app.mu);
    app.installing = true;
  }
  ASSERT_TRUE(updateIpatool(app, tool));
  EXPECT_EQ(tool.version(), "ipatool version 2.1.9\n");
  // Neither skipped check downloaded anything.
  EXPECT_EQ(server.downloads(kArchive), 0);
}

TEST_F(UpdateTest, TheReleaseIsFetchedBesideARunAndOnlyTheSwapWaitsForIt) {
  writeExecutable(managed(), versionScript("2.1.9"));
  // Holds a listing lock for one profile, as a running ipatool would, so the swap must wait for
  // it.
  auto run = app.tools.takeNow("aaaaaaaaaaaa", ToolLocks::Use::listing);  // an ipatool runs
  ASSERT_TRUE(run);
  std::thread update([&] { EXPECT_TRUE(updateIpatool(app, tool)); });
  // Polls for up to 60 s (6000 × 10 ms) until the update thread has fetched the archive.
  for (int i = 0; i < 6000 && server.downloads(kArchive) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.downloads(kArchive), 1) << "the download does not wait for the run";
  EXPECT_EQ(readAll(managed()), versionScript("2.1.9")) << "the running copy stays in place";
  // Another profile's request starts at once while the swap waits.
  EXPECT_TRUE(app.tools.takeNow("bbbbbbbbbbbb", ToolLocks::Use::listing, 0ms));
  // Releasing the run lets the waiting swap go ahead; join then waits for updateIpatool to return.
  run->release();
  update.join();
  EXPECT_EQ(tool.version(), "ipatool version 2.2.0\n");
}

TEST_F(UpdateTest, LoopChecksAfterStartAndLogsFailures) {
  writeExecutable(managed(), versionScript("2.1.9"));
  Cancel stop;
  // The first check comes 50 ms after start and the next only after an hour, so the window holds
  // exactly one check.
  std::thread loop([&] { ipatoolUpdateLoop(app, tool, stop, UpdateTimings{.firstCheck = 50ms, .interval = 1h}); });
  auto until = std::chrono::steady_clock::now() + 120s;
  while (log().find("ipatool updated: ") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  stop.cancel();
  loop.join();  // the six-hour wait ends with the stop token
  EXPECT_EQ(tool.version(), "ipatool version 2.2.0\n");

  // A newer tag with no assets, so the check finds no archive for linux/amd64 and must log that,
  // not fail silently.
  server.setRelease("v9.9.9", {});  // newer, but without a build for this system
  Cancel stop2;
  std::thread loop2([&] { ipatoolUpdateLoop(app, tool, stop2, UpdateTimings{.firstCheck = 1ms, .interval = 1h}); });
  until = std::chrono::steady_clock::now() + 120s;
  // Polls for the Russian log line saying the release has no build.
  while (log().find("ipatool update: в релизе v9.9.9 нет сборки") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  stop2.cancel();
  loop2.join();
  EXPECT_NE(log().find("ipatool update: в релизе v9.9.9 нет сборки для linux/amd64"), std::string::npos) << log();
}

// Several releases on the GitHub stand-in, and the steering that picks one.
TEST_F(UpdateTest, TheSteeringChoosesTheRelease) {
  // v2.4.0 replaces the fixture's v2.2.0 through setRelease, and the other two are added beside
  // it.
  for (const char* v : {"2.4.0", "2.5.1", "2.6.0"}) {
    std::string archive = goodArchive(v);
    std::vector<doubles::ReleaseAsset> assets{
        {std::string("ipatool-") + v + "-linux-amd64.tar.gz", archive, doubles::sha256Hex(archive)}};
    if (std::string(v) == "2.4.0")
      server.setRelease("v2.4.0", assets);
    else
      server.addRelease(std::string("v") + v, assets);
  }
  std::string beta = goodArchive("2.7.0");
  // The trailing true marks v2.7.0 as a pre-release; the first case expects 2.6.0, so it is never
  // chosen by default.
  server.addRelease("v2.7.0", {{"ipatool-2.7.0-linux-amd64.tar.gz", beta, doubles::sha256Hex(beta)}}, true);

  struct Case {
    const char* what;
    // Braced below as {pinned tag, avoided versions}: the pin keeps its "v", the avoided versions
    // are bare.
    Steering steering;
    const char* installed;
    const char* after;
  };
  const Case cases[] = {
      {"the newest release that is not a pre-release", {}, "2.4.0", "2.6.0"},
      {"an avoided release is passed over", {"", {"2.6.0"}}, "2.4.0", "2.5.1"},
      {"a copy on an avoided release moves down", {"", {"2.6.0"}}, "2.6.0", "2.5.1"},
      {"a pin holds every copy to its release, downwards too", {"v2.4.0", {"2.6.0"}}, "2.6.0", "2.4.0"},
      {"a copy on the pinned release stays", {"v2.5.1", {}}, "2.5.1", "2.5.1"},
      {"a newer copy stays without a pin", {"", {"2.5.1"}}, "2.6.0", "2.6.0"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data / "tools");
    writeExecutable(managed(), versionScript(c.installed));
    Ipatool fresh(data, program, ToolBuild{"linux", "amd64"});
    fresh.setSteering(c.steering);
    auto st = updateIpatool(app, fresh);
    ASSERT_TRUE(st) << c.what << ": " << st.error().text();
    EXPECT_EQ(fresh.version(), std::string("ipatool version ") + c.after + "\n") << c.what;
    // knownVersion keeps the bare version, without the tag's "v".
    EXPECT_EQ(fresh.knownVersion(), c.after) << c.what;
  }

  // A copy the user placed is never replaced, even when avoided; the state says so.
  fs::remove_all(data / "tools");
  writeExecutable(program / "ipatool", versionScript("2.6.0"));
  Ipatool placed(data, program, ToolBuild{"linux", "amd64"});
  placed.setSteering({"", {"2.6.0"}});
  ASSERT_TRUE(updateIpatool(app, placed));
  EXPECT_EQ(readAll(program / "ipatool"), versionScript("2.6.0"));
  // No managed copy is created when the user's copy is kept.
  EXPECT_FALSE(fs::exists(managed()));
  IpatoolStatus status = ipatoolStatus(placed);
  EXPECT_EQ(status.version, "2.6.0");
  // An avoided version is reported but still counts as ready.
  EXPECT_TRUE(status.avoided);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.path, (program / "ipatool").string());

  // A pin to a release that does not exist changes nothing and says why.
  Ipatool pinned(data, program, ToolBuild{"linux", "amd64"});
  fs::remove_all(program);
  writeExecutable(managed(), versionScript("2.6.0"));
  pinned.setSteering({"v9.0.0", {}});
  auto missing = updateIpatool(app, pinned);
  ASSERT_FALSE(missing);
  // A pin to a tag the server does not have fails with the server's HTTP 404 and leaves the copy
  // untouched.
  EXPECT_NE(missing.error().text().find("HTTP 404"), std::string::npos) << missing.error().text();
  EXPECT_EQ(readAll(managed()), versionScript("2.6.0"));
}

TEST(Steering, SettingsListsAndChoice) {
  // splitVersions trims spaces, strips a leading "v" and drops empty items, so trailing commas
  // cost nothing.
  EXPECT_EQ(splitVersions(" 2.6.0, v2.6.1,,"), (std::vector<std::string>{"2.6.0", "2.6.1"}));
  EXPECT_EQ(splitVersions(""), std::vector<std::string>{});
  Steering st{"", {"2.6.0"}};
  EXPECT_TRUE(st.avoids("2.6.0"));
  EXPECT_FALSE(st.avoids(""));
  EXPECT_FALSE(st.avoids("2.6.1"));
  // v2.10.0 and v2.11.0 each carry one of the two flags, "nightly" is no version, and v2.6.0 is
  // avoided, which leaves v2.9.0.
  std::vector<GhRelease> releases{{"v2.10.0", true, false, {}},
                                  {"v2.9.0", false, false, {}},
                                  {"nightly", false, false, {}},
                                  {"v2.6.0", false, false, {}},
                                  {"v2.11.0", false, true, {}}};
  auto chosen = chooseRelease(releases, st);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Tag, "v2.9.0");  // drafts, pre-releases and odd tags never count
  // When the only release is avoided, nothing is chosen.
  EXPECT_FALSE(chooseRelease({{"v2.6.0", false, false, {}}}, st));
}

}  // namespace
}  // namespace kelvane::ipatool
