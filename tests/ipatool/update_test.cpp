#include <chrono>
#include <thread>

#include "core/log.h"
#include "ipatool/update.h"
#include "release_fixture.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

class UpdateTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    ASSERT_TRUE(openLog(tmp.path() / "kelvane.log"));
    std::string archive = goodArchive("2.2.0");
    publish("v2.2.0", archive, doubles::sha256Hex(archive));
  }
  std::string log() const { return readAll(tmp.path() / "kelvane.log"); }

  App app{Folders{data, tmp.path() / "out", data / "library"}};
};

TEST_F(UpdateTest, AnOlderManagedCopyIsReplaced) {
  writeExecutable(managed(), versionScript("2.1.9"));
  auto s = updateIpatool(app, tool);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(tool.version(), "ipatool version 2.2.0\n");
  EXPECT_NE(log().find("ipatool updated: 2.1.9 to v2.2.0"), std::string::npos) << log();
}

TEST_F(UpdateTest, NothingIsReplacedWithoutAReasonToUpdate) {
  struct Case {
    const char* what;
    fs::path where;
    std::string script;
  };
  const Case cases[] = {
      {"same version", managed(), versionScript("2.2.0")},
      {"newer version", managed(), versionScript("2.10.0")},
      {"unreadable version", managed(), "#!/bin/sh\necho dev\n"},
      {"copy next to the program", program / "ipatool", versionScript("1.0.0")},
  };
  for (const auto& c : cases) {
    fs::remove_all(data / "tools");
    fs::remove_all(program);
    writeExecutable(c.where, c.script);
    Ipatool fresh(data, program, ToolBuild{"linux", "amd64"});
    ASSERT_TRUE(updateIpatool(app, fresh)) << c.what;
    EXPECT_EQ(readAll(c.where), c.script) << c.what;
    EXPECT_EQ(server.downloads(kArchive), 0) << c.what;
  }
}

TEST_F(UpdateTest, ABusyProgramIsNotDisturbed) {
  writeExecutable(managed(), versionScript("2.1.9"));
  auto job = app.addJob(JobKind::download, "app");
  ASSERT_TRUE(updateIpatool(app, tool));
  EXPECT_EQ(tool.version(), "ipatool version 2.1.9\n");
  app.update(job, [](Job& j) { j.Done = true; });
  {
    std::lock_guard lock(app.mu);
    app.installing = true;
  }
  ASSERT_TRUE(updateIpatool(app, tool));
  EXPECT_EQ(tool.version(), "ipatool version 2.1.9\n");
  EXPECT_EQ(server.downloads(kArchive), 0);
}

TEST_F(UpdateTest, LoopChecksAfterStartAndLogsFailures) {
  writeExecutable(managed(), versionScript("2.1.9"));
  Cancel stop;
  std::thread loop([&] { ipatoolUpdateLoop(app, tool, stop, UpdateTimings{.firstCheck = 50ms, .interval = 1h}); });
  auto until = std::chrono::steady_clock::now() + 120s;
  while (log().find("ipatool updated: ") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  stop.cancel();
  loop.join();  // the six-hour wait ends with the stop token
  EXPECT_EQ(tool.version(), "ipatool version 2.2.0\n");

  server.setRelease("v9.9.9", {});  // newer, but without a build for this system
  Cancel stop2;
  std::thread loop2([&] { ipatoolUpdateLoop(app, tool, stop2, UpdateTimings{.firstCheck = 1ms, .interval = 1h}); });
  until = std::chrono::steady_clock::now() + 120s;
  while (log().find("ipatool update: в релизе v9.9.9 нет сборки") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  stop2.cancel();
  loop2.join();
  EXPECT_NE(log().find("ipatool update: в релизе v9.9.9 нет сборки для linux/amd64"), std::string::npos) << log();
}

}  // namespace
}  // namespace kelvane::ipatool
