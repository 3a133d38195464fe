// Installing and the library's files through the real binary and its HTTP API, with the
// simulator as the phone.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/messages.h"
#include "device/iphone_sim.h"
#include "device/ipa_builder.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::IpaContents;
using testing::IPhoneSim;

// Posts JSON to the running binary's API and returns the parsed reply. It returns a null JSON
// value when the request fails or the status is not 200. Parsing without exceptions turns a
// non-JSON body into a discarded value, which the callers' is_object and equality checks reject.
nlohmann::json post(const RunningApp& app, const std::string& path,
                    const nlohmann::json& body = nlohmann::json::object()) {
  auto r = app.api(path, body.dump());
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// Polls /api/state every 20 ms until done accepts an object state or limit passes. It returns the
// last state either way, so callers can assert on it and dump it when it never matched.
nlohmann::json waitState(const RunningApp& app, const std::function<bool(const nlohmann::json&)>& done,
                         std::chrono::seconds limit = 120s) {
  nlohmann::json s;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    s = post(app, "/api/state");
    if (s.is_object() && done(s)) break;
  }
  return s;
}

// True only when there are exactly count jobs and each one has done set. A wrong count, including
// a missing jobs array, gives false.
bool jobsDone(const nlohmann::json& s, std::size_t count) {
  if (!s["jobs"].is_array() || s["jobs"].size() != count) return false;
  for (const auto& j : s["jobs"])
    if (!j["done"].get<bool>()) return false;
  return true;
}

// Contents for one test IPA. The artwork starts with the 8-byte PNG signature, which the icon
// check expects to be served as image/png. The bundle id is written into sinf and artwork, so each
// file's contents differ.
IpaContents app(const std::string& bundle, const std::string& name) {
  IpaContents s;
  s.bundle = bundle;
  s.name = name;
  s.version = "2.5";
  s.sinf = "SINF-" + bundle;
  s.itunes = testing::purchaseRecord("buyer@example.com");
  s.artwork = std::string("\x89PNG\r\n\x1a\n", 8) + "art-" + bundle;
  s.binarySize = 700 * 1024;
  return s;
}

class InstallBinary : public ::testing::Test {
 protected:
  // The binary finds the simulated phone through USBMUXD_SOCKET_ADDRESS. The download and library
  // folders are created because the tests write IPA files into them directly.
  void SetUp() override {
    sim.plug("u1", {{"install_step_delay", 0.03}});
    running = std::make_unique<RunningApp>(Env{{"USBMUXD_SOCKET_ADDRESS", sim.address()}});
    ASSERT_TRUE(running->started()) << running->process->output();
    std::filesystem::create_directories(running->outDir);
    std::filesystem::create_directories(running->dataDir / "library");
    // Usable once the watcher has seen the phone.
    waitState(*running, [](const auto& s) { return s["device"].contains("name"); });
  }
  std::filesystem::path put(const std::filesystem::path& folder, const std::string& name, const IpaContents& contents) {
    auto p = folder / name;
    testing::writeIpa(p, contents);
    return p;
  }
  // The simulator's record of Install requests for u1; each entry holds the staging path, size,
  // hash and client options.
  nlohmann::json installs() { return sim.cmd({{"cmd", "installs"}, {"udid", "u1"}})["installs"]; }

  IPhoneSim sim;
  std::unique_ptr<RunningApp> running;
};

TEST_F(InstallBinary, AnIpaInTheDownloadFolderIsListedWithItsAppAndArtwork) {
  auto contents = app("com.example.listed", "Listed");
  put(running->outDir, "Listed.ipa", contents);
  std::ofstream(running->outDir / "broken.ipa") << "not a zip";
  // Both files are written after startup, so the test waits until the state lists two.
  auto s = waitState(*running, [](const auto& s) { return s["files"].is_array() && s["files"].size() == 2; });
  ASSERT_TRUE(s["files"].is_array()) << s.dump();
  nlohmann::json listed, broken;
  // Whichever file is not Listed.ipa is taken to be the broken one.
  for (const auto& f : s["files"]) (f["name"] == "Listed.ipa" ? listed : broken) = f;
  EXPECT_EQ(listed["title"], "Listed");
  EXPECT_EQ(listed["bundle"], "com.example.listed");
  EXPECT_EQ(listed["version"], "2.5");
  // The purchase record's Apple ID reaches the page only in masked form.
  EXPECT_EQ(listed["appleId"], maskEmail("buyer@example.com"));
  EXPECT_NE(listed["appleId"], "buyer@example.com");
  EXPECT_FALSE(listed.contains("library"));
  EXPECT_EQ(broken["name"], "broken.ipa");
  EXPECT_FALSE(broken.contains("title") || broken.contains("bundle")) << "listed with name, size and time only";

  auto cli = running->client();
  // The icon endpoint needs the page token and returns the artwork bytes unchanged. A file with no
  // readable app gives 404.
  auto icon = cli.Get("/file-icon?t=" + running->page.token + "&name=Listed.ipa");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->body, contents.artwork);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  auto none = cli.Get("/file-icon?t=" + running->page.token + "&name=broken.ipa");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

TEST_F(InstallBinary, InstallRunsAJobToDoneAndThePhoneGetsTheFile) {
  auto contents = app("com.example.one", "One");
  auto path = put(running->outDir, "one.ipa", contents);
  auto r = post(*running, "/api/install", {{"path", path.string()}});
  ASSERT_EQ(r, nlohmann::json({{"ok", true}}));
  // A path outside the download folder is refused at once, before any job is added, since one job
  // is expected below.
  EXPECT_EQ(post(*running, "/api/install", {{"path", "/etc/passwd"}}),
            nlohmann::json({{"ok", false}, {"error", "Файл не найден в папке загрузок"}}));

  // The stages as the page sees them, in the order they came; a second install asked for
  // while the phone installs is refused.
  std::vector<std::string> stages;
  nlohmann::json second;
  auto s = waitState(*running, [&](const auto& s) {
    // Each stage is recorded once, when it changes between polls. A 20 ms poll can miss short
    // stages, so only their order is checked below.
    if (s["jobs"].size() == 1 && (stages.empty() || stages.back() != s["jobs"][0]["stage"])) {
      stages.push_back(s["jobs"][0]["stage"]);
      // A second request posted while the first job is at the install stage must be refused.
      if (stages.back() == "install") second = post(*running, "/api/install", {{"path", path.string()}});
    }
    return jobsDone(s, 1);
  });
  EXPECT_EQ(second, nlohmann::json({{"ok", false}, {"error", "Дождитесь окончания текущей установки"}}));
  ASSERT_TRUE(jobsDone(s, 1)) << s.dump();
  const auto& job = s["jobs"][0];
  EXPECT_EQ(job["kind"], "install");
  EXPECT_EQ(job["stage"], "done");
  EXPECT_EQ(job["pct"], 100);
  EXPECT_EQ(job["title"], "One");
  EXPECT_EQ(job["file"], path.string());
  EXPECT_EQ(job["account"], maskEmail("buyer@example.com"));
  EXPECT_FALSE(job.contains("error"));
  // Each seen stage must be found at or after the previous stage's position in this list. Stages
  // may be skipped, but they never go back.
  const std::vector<std::string> order{"queued", "connect", "upload", "install", "done"};
  std::size_t at = 0;
  for (const auto& st : stages) {
    auto it = std::find(order.begin() + static_cast<long>(at), order.end(), st);
    ASSERT_NE(it, order.end()) << "stage " << st << " out of order";
    at = static_cast<std::size_t>(it - order.begin());
  }
  // The install stage must have been seen. Otherwise the second request was never sent, and the
  // refusal check above proved nothing.
  EXPECT_NE(std::find(stages.begin(), stages.end(), "install"), stages.end());

  auto got = installs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["sha256"], testing::sha256Hex(testing::fileBytes(path)));
  EXPECT_TRUE(got[0]["ClientOptions"].contains("ApplicationSINF"));
  EXPECT_TRUE(got[0]["ClientOptions"].contains("iTunesMetadata"));
}

TEST_F(InstallBinary, GoodbyeDuringAnInstallationEndsTheProcessCleanlyOnceItIsDone) {
  // Slower steps keep the installation running long enough for the goodbye to arrive during it.
  sim.phone("u1", {{"install_step_delay", 0.2}});
  auto path = put(running->outDir, "slow.ipa", app("com.example.slow", "Slow"));
  ASSERT_EQ(post(*running, "/api/install", {{"path", path.string()}}), nlohmann::json({{"ok", true}}));
  waitState(*running, [](const auto& s) { return s["jobs"].size() == 1 && s["jobs"][0]["stage"] == "install"; });
  auto bye = running->client().Post("/bye?t=" + running->page.token, "", "text/plain");
  ASSERT_TRUE(bye);
  // After goodbye the process must finish the running installation and then exit by itself.
  auto status = running->process->waitExit(120s);
  ASSERT_TRUE(status) << "still running after goodbye";
  EXPECT_EQ(*status, 0) << "a sanitizer report ends the process with another status";
  EXPECT_EQ(installs().size(), 1u) << "the installation finished first";
}

TEST_F(InstallBinary, InstallManyQueuesThreeThatRunInOrder) {
  std::vector<std::string> paths;
  for (const char* b : {"com.example.a", "com.example.b", "com.example.c"})
    paths.push_back(put(running->outDir, std::string(b) + ".ipa", app(b, b)).string());
  // One request queues all three jobs, and they are visible in the very next state.
  auto r = post(*running, "/api/install-many", {{"paths", paths}});
  ASSERT_EQ(r, nlohmann::json({{"ok", true}, {"count", 3}}));
  auto first = post(*running, "/api/state");
  ASSERT_EQ(first["jobs"].size(), 3u) << "three jobs at once";
  auto s = waitState(
      *running, [](const auto& s) { return jobsDone(s, 3); }, 180s);
  ASSERT_TRUE(jobsDone(s, 3)) << s.dump();
  for (const auto& j : s["jobs"]) EXPECT_EQ(j["stage"], "done") << j.dump();
  auto got = installs();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(got[i]["PackagePath"], "PublicStaging/" + std::string("com.example.") + char('a' + i) + ".ipa");
}

TEST_F(InstallBinary, DeleteAndClearFollowTheLibraryRules) {
  const auto lib = running->dataDir / "library";
  auto own = put(running->outDir, "mine.ipa", app("com.example.mine", "Mine"));
  auto kept = put(lib, "Game_123_ab12cd34.ipa", app("com.example.game", "Game"));
  put(lib, "Other_7_ab12cd34.ipa", app("com.example.other", "Other"));
  std::ofstream(lib / "notes.txt") << "stays";
  std::ofstream(running->outDir / "notes.txt") << "not an ipa";
  std::filesystem::create_directories(lib / "incoming");

  const nlohmann::json refused{{"ok", false}, {"error", "Можно удалять только файлы из папки загрузок"}};
  // Each of these is refused: a file outside the download folder, a non-IPA file inside it, a
  // system file, and a path that climbs out of the download folder through ..
  for (auto p : {running->dataDir / "x.ipa", running->outDir / "notes.txt", std::filesystem::path("/etc/passwd"),
                 running->outDir / "sub" / ".." / ".." / "x.ipa"})
    EXPECT_EQ(post(*running, "/api/delete-file", {{"path", p.string()}}), refused) << p;
  EXPECT_TRUE(std::filesystem::exists(running->outDir / "notes.txt"));
  EXPECT_EQ(post(*running, "/api/delete-file", {{"path", own.string()}}),
            nlohmann::json({{"ok", true}, {"error", ""}}));
  EXPECT_FALSE(std::filesystem::exists(own));

  // While an installation runs the library stays.
  sim.phone("u1", {{"install_step_delay", 0.3}});
  ASSERT_EQ(post(*running, "/api/install", {{"path", kept.string()}}), nlohmann::json({{"ok", true}}));
  waitState(*running, [](const auto& s) { return s["jobs"].size() == 1 && s["jobs"][0]["stage"] == "install"; });
  // Clearing the library is refused while a job is running, and nothing is removed.
  EXPECT_EQ(post(*running, "/api/clear-library"),
            nlohmann::json({{"ok", false}, {"removed", 0}, {"error", "Дождитесь окончания скачивания и установки"}}));
  EXPECT_TRUE(std::filesystem::exists(kept));
  ASSERT_TRUE(jobsDone(waitState(
                           *running, [](const auto& s) { return jobsDone(s, 1); }, 120s),
                       1));

  // Afterwards only the two IPA files in the library are removed; the text file and the incoming
  // folder stay.
  EXPECT_EQ(post(*running, "/api/clear-library"), nlohmann::json({{"ok", true}, {"removed", 2}, {"error", ""}}));
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::exists(lib / "notes.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(lib / "incoming"));
}

// A file that needs a newer iOS than the phone has is refused before a byte goes to the
// phone, with the versions in the message and the app id for the page's version choice; one
// that the phone's iOS meets installs.
TEST_F(InstallBinary, AFileForANewerIOSIsRefusedBeforeTheUpload) {
  // The phone reports iOS 15.4. One file needs 16.0, and the other needs exactly 15.4.
  sim.phone("u1", {{"values", {{"ProductVersion", "15.4"}}}});
  const auto lib = running->dataDir / "library";
  auto tooNew = app("com.example.game", "Game");
  tooNew.minIOS = "16.0";
  auto refused = put(lib, "Game_123_ab12cd34.ipa", tooNew);
  auto fits = app("com.example.old", "Old");
  fits.minIOS = "15.4";
  auto installed = put(lib, "Old_77_ab12cd34.ipa", fits);
  // The listing shows each file's minimum iOS as read from the package.
  auto listed = waitState(*running, [](const auto& s) { return s["files"].is_array() && s["files"].size() == 2; });
  for (const auto& f : listed["files"])
    EXPECT_EQ(f["minIos"], f["name"] == "Game_123_ab12cd34.ipa" ? "16.0" : "15.4") << f.dump();

  ASSERT_EQ(post(*running, "/api/install", {{"path", refused.string()}}), nlohmann::json({{"ok", true}}));
  auto s = waitState(*running, [](const auto& s) { return jobsDone(s, 1); });
  ASSERT_TRUE(jobsDone(s, 1)) << s.dump();
  const auto& job = s["jobs"][0];
  EXPECT_EQ(job["error"], jobmsg::needsNewerIOS("Game", "16.0", "15.4"));
  EXPECT_EQ(job["error"],
            "Этой версии Game нужна iOS 16.0 или новее, а на iPhone iOS 15.4. Выберите более раннюю версию.");
  EXPECT_EQ(job["minIos"], "16.0");
  // The app id is the number in the middle of the library file name Game_123_ab12cd34.ipa.
  EXPECT_EQ(job["appId"], 123);
  auto stats = sim.cmd({{"cmd", "stats"}})["stats"];
  // No AFC byte count is recorded, so the refusal came before the upload started.
  EXPECT_FALSE(stats.contains("afc:bytes")) << "bytes reached the phone: " << stats.dump();
  EXPECT_TRUE(installs().empty());

  ASSERT_EQ(post(*running, "/api/install", {{"path", installed.string()}}), nlohmann::json({{"ok", true}}));
  s = waitState(*running, [](const auto& s) { return jobsDone(s, 2); });
  ASSERT_TRUE(jobsDone(s, 2)) << s.dump();
  EXPECT_EQ(s["jobs"][1]["stage"], "done") << s.dump();
  // A file the phone can take leaves no minIos in its job, and the phone then holds all of its
  // bytes.
  EXPECT_FALSE(s["jobs"][1].contains("minIos"));
  EXPECT_EQ(sim.cmd({{"cmd", "stats"}})["stats"]["afc:bytes"], std::filesystem::file_size(installed));
}

}  // namespace
}  // namespace kelvane
