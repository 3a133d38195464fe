// Self-update through the real program: a copy of it is offered a signed release by a real
// nginx, downloads the new build from a local server, swaps it in and restarts.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "update_fixture.h"
#include "support/local_http_server.h"
#include "support/local_proxies.h"
#include "support/process.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program linked with the test service's key and pin from the environment.
std::string testProgram() { return KELVANE_TEST_SERVICE_BIN; }

// Processes whose executable is `exe` (the copy that a restart started is not our child).
std::vector<pid_t> processesOf(const fs::path& exe) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto target = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe) found.push_back(std::stoi(name));
  }
  return found;
}

class UpdateBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testProgram().empty());
    ASSERT_TRUE(service.ready());
    fs::create_directories(program);
    fs::copy_file(testProgram(), exe);
    oldBytes = readText(exe);
    // The new build: the same program with a marker after its end, so that its digest differs.
    newBytes = oldBytes + "\nnew build marker\n";

    downloads.server.Get("/download/kelvane-linux-x86_64", [this](const httplib::Request&, httplib::Response& res) {
      const int n = ++requests;
      if (n <= failFirst) {
        // The answer announces the whole file and breaks off after 1 MiB: a network failure.
        const std::size_t total = newBytes.size();
        res.set_content_provider(total, "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= (1u << 20)) return false;
                                   return sink.write(newBytes.data() + offset, 1u << 20);
                                 });
        return;
      }
      res.set_content(served.empty() ? newBytes : served, "application/octet-stream");
    });
    downloads.start();
  }

  void TearDown() override {
    for (pid_t pid : processesOf(exe)) ::kill(pid, SIGKILL);
  }

  void publishRelease(const std::string& linuxDigest) {
    nlohmann::ordered_json r{{"at", 1765000000},
                             {"version", "1.6.26"},
                             {"windows_sha256", std::string(64, 'a')},
                             {"linux_sha256", linuxDigest}};
    service.publishSigned("/update", r.dump());
  }

  // The way a maker publishes: the release payload and its envelope made by kelvane-publish
  // from the two executables (the Windows one is a stand-in here; Linux takes only its own).
  void publishReleaseWithTool() {
    const fs::path work = tmp.path() / "publish";
    fs::create_directories(work);
    writeText(work / "Kelvane.exe", "MZ stand-in");
    writeText(work / "kelvane-linux-x86_64", newBytes);
    writeText(work / "signing.pem", service.signing.privatePEM);
    const std::string tool = std::string("'") + KELVANE_PUBLISH_BIN + "'";
    const std::string release = tool + " release 1.6.26 '" + (work / "Kelvane.exe").string() + "' --linux '" +
                                (work / "kelvane-linux-x86_64").string() + "' > '" + (work / "release.json").string() +
                                "'";
    ASSERT_EQ(std::system(release.c_str()), 0);
    auto payload = nlohmann::json::parse(readText(work / "release.json"));
    EXPECT_EQ(payload["linux_sha256"], sha256Hex(newBytes));
    EXPECT_EQ(payload["windows_sha256"], sha256Hex("MZ stand-in"));
    const std::string sign = tool + " sign '" + (work / "signing.pem").string() + "' '" +
                             (work / "release.json").string() + "' > '" + (service.www / "update").string() + "'";
    ASSERT_EQ(std::system(sign.c_str()), 0);
  }

  std::map<std::string, std::string> env() {
    return {{"KELVANE_DATA", (tmp.path() / "data").string()},
            {"KELVANE_OUT", (tmp.path() / "out").string()},
            {"KELVANE_NO_WINDOW", "1"},
            {"KELVANE_PORT", std::to_string(pagePort)},
            {"KELVANE_SERVICE_API", service.nginx->base()},
            {"KELVANE_TEST_SERVICE_KEY", service.signing.publicKeyHex},
            {"KELVANE_TEST_SERVICE_PIN", service.pin},
            {"KELVANE_UPDATE_URL", downloads.url("/download/Kelvane.exe")}};
  }

  // Starts the copy and waits for its offer in the state document.
  void startAndWaitForOffer() {
    app = std::make_unique<Process>(exe.string(), env());
    auto url = app->waitForLine("Kelvane: ", 120s);
    ASSERT_TRUE(url);
    page = parsePageURL(*url);
    ASSERT_EQ(page.port, pagePort);
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      auto doc = state(page);
      if (doc.contains("update")) {
        offer = doc["update"];
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << "no offer in the state";
  }

  nlohmann::json state(const PageAddress& p) {
    httplib::Client c("127.0.0.1", p.port);
    c.set_read_timeout(5s);
    auto r = c.Post("/api/state", httplib::Headers{{"X-Token", p.token}}, "{}", "application/json");
    if (!r || r->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  nlohmann::json press(const PageAddress& p) {
    httplib::Client c("127.0.0.1", p.port);
    auto r = c.Post("/api/update/start", httplib::Headers{{"X-Token", p.token}}, "{}", "application/json");
    if (!r || r->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // Waits until the state shows no download stage; the last "update" object.
  nlohmann::json waitForAttemptEnd() {
    nlohmann::json u;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      u = state(page).value("update", nlohmann::json::object());
      if (u.value("stage", "") != "download") return u;
      std::this_thread::sleep_for(200ms);
    }
    return u;
  }

  std::string log() const { return readText(tmp.path() / "data" / "kelvane.log"); }

  TempDir tmp;
  ServiceFixture service;
  LocalHttpServer downloads;
  fs::path program = tmp.path() / "program";
  fs::path exe = program / "kelvane";
  std::string oldBytes, newBytes, served;
  std::atomic<int> requests{0};
  int failFirst = 0;
  int pagePort = freeLoopbackPort();
  std::unique_ptr<Process> app;
  PageAddress page;
  nlohmann::json offer;
};

TEST_F(UpdateBinaryTest, AFullUpdateReplacesTheProgramAndRestartsIt) {
  ASSERT_NO_FATAL_FAILURE(publishReleaseWithTool());
  failFirst = 1;
  ASSERT_NO_FATAL_FAILURE(startAndWaitForOffer());
  EXPECT_EQ(offer.value("version", ""), "1.6.26");
  EXPECT_EQ(offer.value("auto", false), true);

  EXPECT_EQ(press(page), (nlohmann::json{{"ok", true}, {"error", ""}}));

  // The old process ends by itself once the new executable is in place.
  auto status = app->waitExit(120s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readText(exe), newBytes);
  EXPECT_FALSE(fs::exists(program / "kelvane.new"));
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(countOf(log(), "update download: "), 1) << log();

  // The new process takes over the same page address with a page of its own.
  PageAddress next;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    next = parsePageURL(readText(tmp.path() / "data" / "instance.url"));
    if (next.token != page.token && state(next).contains("version")) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(next.token, page.token) << log();
  EXPECT_EQ(next.port, pagePort);
  EXPECT_EQ(processesOf(exe).size(), 1u);

  // ... and removes the old executable (at once here: nothing holds it open).
  for (auto until = std::chrono::steady_clock::now() + 60s;
       fs::exists(program / "kelvane.old") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(program / "kelvane.old"));
}

TEST_F(UpdateBinaryTest, AMismatchingOrUnwritableUpdateLeavesTheProgramRunning) {
  publishRelease(sha256Hex(newBytes));
  served = newBytes + "tampered";
  ASSERT_NO_FATAL_FAILURE(startAndWaitForOffer());

  EXPECT_EQ(press(page).value("ok", false), true);
  auto u = waitForAttemptEnd();
  EXPECT_EQ(u.value("error", ""), "Файл обновления не прошёл проверку. Скачайте программу с сайта");
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(readText(exe), oldBytes);
  EXPECT_FALSE(fs::exists(program / "kelvane.new"));

  // The ".new" name cannot be written (a folder holds it): no access, and the running file stays.
  served.clear();
  fs::create_directory(program / "kelvane.new");
  std::ofstream(program / "kelvane.new" / "x") << "x";
  EXPECT_EQ(press(page).value("ok", false), true);
  u = waitForAttemptEnd();
  EXPECT_EQ(u.value("error", ""), "Нет доступа к папке программы. Скачайте новую версию с сайта");
  EXPECT_EQ(readText(exe), oldBytes);
  EXPECT_FALSE(app->waitExit(3s));
  EXPECT_NE(log().find("update: create "), std::string::npos) << log();
}

}  // namespace
}  // namespace kelvane
