// The running program's view of ipatool: the state document's "ipatool" and "setup"."ipatool"
// keys, and the background update of the managed copy shortly after start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "doubles/release_server/release_server.h"
#include "support/running_app.h"
#include "tool_files.h"

namespace kelvane::ipatool {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A failed request gives a null json. A body that does not parse gives a discarded value instead
// of throwing, so the comparisons that follow fail with the dump shown.
json state(const RunningApp& app) {
  auto r = app.api("/api/state");
  return r ? json::parse(r->body, nullptr, false) : json();
}

// The first app sits in its own scope, so it stops before the second starts on the same PATH
// folder.
TEST(IpatoolWiring, ReadyOnlyWithACopySomewhere) {
  TempDir tmp;
  fs::path pathDir = tmp.path() / "path";
  fs::create_directories(pathDir);
  {
    RunningApp app(Env{{"PATH", pathDir.string()}});
    ASSERT_TRUE(app.started()) << app.process->output();
    json s = state(app);
    EXPECT_EQ(s["ipatool"], (json{{"path", ""}, {"ready", false}, {"version", ""}, {"avoided", false}})) << s.dump();
    EXPECT_EQ(s["setup"]["ipatool"], false);
  }
  writeExecutable(pathDir / "ipatool", versionScript("2.1.4"));
  RunningApp app(Env{{"PATH", pathDir.string()}});
  ASSERT_TRUE(app.started()) << app.process->output();
  json s = state(app);
  EXPECT_EQ(s["ipatool"]["path"], (pathDir / "ipatool").string()) << s.dump();
  EXPECT_EQ(s["ipatool"]["ready"], true);
  EXPECT_EQ(s["setup"]["ipatool"], true);
  // Its version is read once soon after the start, for the page.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       s["ipatool"]["version"] != "2.1.4" && std::chrono::steady_clock::now() < until;) {
    // The version appears only after the background read, so the state is polled for up to 60 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = state(app);
  }
  EXPECT_EQ(s["ipatool"],
            (json{{"path", (pathDir / "ipatool").string()}, {"ready", true}, {"version", "2.1.4"}, {"avoided", false}}))
      << s.dump();
}

// The app is pointed at the local release server through KELVANE_GITHUB_API and
// KELVANE_IPATOOL_OWNER. PATH names an empty folder, so only data/tools/ipatool is found.
TEST(IpatoolWiring, AnOlderManagedCopyIsReplacedSoonAfterStart) {
  doubles::ReleaseServer server;
  std::string archive = doubles::makeTarGz({{"bin/ipatool-2.2.0-linux-amd64", versionScript("2.2.0")}});
  // The digest here carries a "sha256:" prefix, a form the update also accepts.
  server.setRelease("v2.2.0", {{"ipatool-2.2.0-linux-amd64.tar.gz", archive, "sha256:" + doubles::sha256Hex(archive)}});
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  writeExecutable(data / "tools" / "ipatool", versionScript("2.1.9"));
  RunningApp app(Env{{"PATH", (tmp.path() / "empty").string()},
                     {"KELVANE_GITHUB_API", server.apiBase()},
                     {"KELVANE_IPATOOL_OWNER", server.owner()}},
                 &data);
  ASSERT_TRUE(app.started()) << app.process->output();
  // Polls the log every 200 ms, for at most 60 s, until the start-up update reports.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (readAll(data / "kelvane.log").find("ipatool updated: ") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_NE(readAll(data / "kelvane.log").find("ipatool updated: 2.1.9 to v2.2.0"), std::string::npos);
  EXPECT_EQ(readAll(data / "tools" / "ipatool"), versionScript("2.2.0"));
}

}  // namespace
}  // namespace kelvane::ipatool
