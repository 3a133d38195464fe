// A release download that breaks off leaves nothing in "tools": a connection dropped half-way
// through the archive, and a cancellation while it arrives. Runs on both systems; on Windows a
// file can only be removed once it is closed.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "ipatool/manager.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace kelvane::ipatool {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 4 << 20 is 4194304 bytes; the server breaks off at half of that, 2097152 bytes.
constexpr std::size_t kArchiveSize = 4 << 20;

class FetchCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsetting the proxy variables keeps the client's requests going straight to the local
    // server.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) platform::unsetEnv(name);
    // The asset name is built from the host's own os and arch, so the fetch picks this asset on
    // either system.
    const std::string archive = "ipatool-2.2.0-" + build.os + "-" + build.arch + ".tar.gz";
    server.Get("/repos/kelvane-test/ipatool/releases",
               [this, archive](const httplib::Request&, httplib::Response& res) {
                 nlohmann::json doc{{"tag_name", "v2.2.0"},
                                    {"assets",
                                     {{{"name", archive},
                                       {"browser_download_url", base + "/download/" + archive},
                                       {"digest", "sha256:" + std::string(64, 'a')},
                                       {"size", kArchiveSize}}}}};
                 res.set_content(nlohmann::json::array({doc}).dump(), "application/json");
               });
    server.Get("/download/" + archive, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kArchiveSize, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Half the archive, then the connection drops (or the client
                                 // gives up while the rest is awaited).
                                 if (offset >= kArchiveSize / 2) {
                                   if (stall) std::this_thread::sleep_for(100ms);
                                   return stall.load();
                                 }
                                 // The first half goes out in 64 KiB pieces, so the client reports
                                 // progress along the way.
                                 std::string piece(64 << 10, 'x');
                                 sink.write(piece.data(), piece.size());
                                 return true;
                               });
    });
    // An OS-chosen port on loopback, so parallel runs do not collide; a port of 0 or less means
    // the bind failed.
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    base = "http://127.0.0.1:" + std::to_string(port);
    // These variables send the release lookup to this server and owner instead of the public API.
    platform::setEnv("KELVANE_GITHUB_API", base);
    platform::setEnv("KELVANE_IPATOOL_OWNER", "kelvane-test");
    serving = std::thread([this] { server.listen_after_bind(); });
  }
  // stall is cleared first so a provider stuck in its wait returns false and the server can stop
  // before the join.
  void TearDown() override {
    stall = false;
    server.stop();
    serving.join();
    platform::unsetEnv("KELVANE_GITHUB_API");
    platform::unsetEnv("KELVANE_IPATOOL_OWNER");
  }

  // What the download left in "tools".
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors end the listing quietly, so a missing tools folder counts as empty.
    for (fs::directory_iterator it(tool.toolsDir(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(platform::utf8(it->path().filename()));
    return out;
  }

  ToolBuild build = hostBuild();
  TempDir tmp;
  Ipatool tool{tmp.path() / "data", std::nullopt, build};
  httplib::Server server;
  std::thread serving;
  std::string base;
  std::atomic<bool> stall = false;
};

TEST_F(FetchCleanup, AConnectionDroppedHalfWayLeavesNoFile) {
  std::atomic<std::int64_t> received = 0;
  // The timeout ends the fetch if the dropped connection is never noticed; received above 0 shows
  // the archive had started arriving.
  auto got = tool.fetch(Cancel().withTimeout(60s), [&](std::int64_t done, std::int64_t) { received = done; });
  ASSERT_FALSE(got);
  EXPECT_GT(received, 0) << "part of the archive had arrived";
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(FetchCleanup, ACancelWhileTheArchiveArrivesLeavesNoFile) {
  stall = true;
  Cancel cancel;
  std::atomic<std::int64_t> received = 0;
  std::thread canceller([&] {
    while (received < static_cast<std::int64_t>(kArchiveSize / 4)) std::this_thread::sleep_for(10ms);
    cancel.cancel();
  });
  auto got = tool.fetch(cancel, [&](std::int64_t done, std::int64_t) { received = done; });
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane::ipatool
