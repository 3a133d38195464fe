// Signing in and downloading through the real program, with the fake ipatool on its PATH.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Each test runs the real program as a child process. PATH holds only a folder with the fake
// ipatool, and the scenario file tells the fake which accounts, apps, delays and failures to act
// out. Tests drive the program through its HTTP API and poll /api/state.
class ProgramFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "bin");
    // The symlink is named ipatool so the program finds the fake by name on PATH.
    fs::create_symlink(FAKE_IPATOOL, tmp.path() / "bin" / "ipatool");
    // Ann needs the code 123456 and Bob needs none. 200000 bytes over 2000 ms keeps a download
    // running long enough to see bytes > 0 and to act on it.
    std::ofstream(tmp.path() / "scenario.json") << json{
        {"accounts",
         {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}, {"code", "123456"}}},
          {"bob@example.com", {{"password", "pw-2"}, {"name", "Bob Ray"}}}}},
        {"owned", {123, 456}},
        {"apps",
         {{{"id", 1}, {"bundleID", "a.one"}, {"name", "One"}, {"version", "1"}, {"purchaseDate", "d"}},
          {{"id", 2}, {"bundleID", "a.two"}, {"name", "Two"}, {"version", "2"}, {"purchaseDate", "d"}}}},
        {"downloadSize", 200000},
        {"downloadMillis", 2000}}.dump();
    app = std::make_unique<RunningApp>(Env{{"PATH", (tmp.path() / "bin").string()},
                                           {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}},
                                       &data);
    // The program's output is printed when it did not start.
    ASSERT_TRUE(app->started()) << app->process->output();
  }

  json call(const std::string& path, const json& body = json::object()) {
    auto r = app->api(path, body.dump());
    // A request with no answer gives a null json. A body that is not JSON gives a discarded value,
    // which the version test uses to recognise a bad request.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Polls the state until `done` holds for it (or a minute passes) and returns the last one.
  json stateUntil(const std::function<bool(const json&)>& done) {
    json s;
    // Polls every 50 ms for at most 60 s. The last state is returned even when `done` never held,
    // so the assertions that follow show it.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      s = call("/api/state");
      if (s.is_object() && done(s)) break;  // a poll without an answer is tried again
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }
  json phaseNot(const std::string& phase) {
    // Typically waits for "working" to end, so the state carries the finished sign-in.
    return stateUntil([&](const json& s) { return s["login"]["phase"] != phase; });
  }
  // Changes the fake ipatool's scenario for its next runs.
  void scenario(const json& changes) {
    // update() replaces whole top-level keys; scenario({{"hang", false}}) thus undoes an earlier
    // hang.
    json s = json::parse(readAll(tmp.path() / "scenario.json"));
    s.update(changes);
    std::ofstream(tmp.path() / "scenario.json") << s.dump();
  }
  static std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Asks for the purchase list on a connection of its own that the page gives up after `wait`.
  void abandonedPurchases(const std::string& profile, std::chrono::milliseconds wait) {
    auto c = app->client();
    // The read timeout ends this request without an answer while the program's handler still runs,
    // like a page that was closed.
    c.set_read_timeout(wait);
    auto r = c.Post("/api/purchases", httplib::Headers{{"X-Token", app->page.token}}, json{{"profile", profile}}.dump(),
                    "application/json");
    EXPECT_FALSE(r) << "the listing hangs";
  }

  // Members are destroyed in reverse order, so the program ends before its temporary folder goes.
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::unique_ptr<RunningApp> app;
};

TEST_F(ProgramFlow, TwoFactorSignInThenADownloadForThatAccountOnly) {
  // The sign-in is accepted at once and fails later in the worker.
  EXPECT_EQ(call("/api/login", {{"email", "new@example.com"}, {"password", "bad"}}), (json{{"ok", true}}));
  json s = phaseNot("working");
  EXPECT_EQ(s["login"]["phase"], "error");
  // A failed sign-in leaves either no profiles folder or an empty one.
  EXPECT_FALSE(fs::exists(data / "profiles") && !fs::is_empty(data / "profiles"));

  EXPECT_EQ(call("/api/login", {{"email", "ann@example.com"}, {"password", "pw-1"}}), (json{{"ok", true}}));
  s = phaseNot("working");
  EXPECT_EQ(s["login"], (json{{"phase", "need_code"}}));
  EXPECT_EQ(call("/api/login", {{"code", "12345"}}), (json{{"ok", false}, {"error", "Код — 6 цифр"}}));
  EXPECT_EQ(call("/api/profile/switch", {{"id", "x"}}), (json{{"ok", false}, {"error", "Профиль не найден"}}));
  // The code is accepted despite the spaces around it.
  EXPECT_EQ(call("/api/login", {{"code", " 123456 "}}), (json{{"ok", true}}));
  s = phaseNot("working");
  EXPECT_EQ(s["login"], (json{{"phase", "idle"}}));
  EXPECT_EQ(s["logins"], 1);
  EXPECT_EQ(s["account"],
            (json{{"known", true}, {"loggedIn", true}, {"info", {{"name", "A. L."}, {"email", "an***@example.com"}}}}));
  ASSERT_EQ(s["profiles"]["list"].size(), 1u);
  std::string id = s["profiles"]["active"];
  EXPECT_EQ(s["profiles"]["list"][0], (json{{"id", id}, {"name", "A. L."}, {"email", "an***@example.com"}}));
  // Only the masked address is shown; the full email appears nowhere in the state.
  EXPECT_EQ(s.dump().find("ann@"), std::string::npos);

  // The app id must be a JSON number; the string "123" is refused.
  EXPECT_EQ(call("/api/download", {{"id", "123"}}), (json{{"ok", false}, {"error", "Нужен числовой ID приложения"}}));
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "Game"}}), (json{{"ok", true}}));
  // Waiting for bytes > 0 makes sure the download is running when deletion of its profile is
  // tried.
  s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"].back()["bytes"] > 0; });
  EXPECT_EQ(s["jobs"].back()["stage"], "download");
  EXPECT_EQ(call("/api/profile/delete", {{"id", id}}),
            (json{{"ok", false}, {"error", "Дождитесь окончания скачивания с этого аккаунта"}}));
  s = stateUntil([](const json& s) { return s["jobs"].back()["done"] == true; });
  EXPECT_EQ(s["jobs"].back()["stage"], "done") << s["jobs"].dump();
  ASSERT_FALSE(s["files"].is_null());
  std::string name = s["files"][0]["name"];
  // "Game_123_" is 9 characters and ".ipa" is 4, so a name of 21 leaves exactly 8 characters
  // between them.
  EXPECT_TRUE(name.starts_with("Game_123_") && name.ends_with(".ipa") && name.size() == 21) << name;
  EXPECT_EQ(s["downloaded"], json::array({123}));

  // Signed out, the file belongs to nobody shown.
  EXPECT_EQ(call("/api/profile/delete", {{"id", id}}), (json{{"ok", true}}));
  // Read without polling: the deletion has already cleared the downloaded list and the profiles
  // when its call returns.
  s = call("/api/state");
  EXPECT_EQ(s["downloaded"], json::array());
  EXPECT_EQ(s["profiles"], (json{{"active", ""}, {"list", json::array()}}));
  EXPECT_FALSE(fs::exists(data / "profiles" / id));
}

TEST_F(ProgramFlow, DownloadsAsIpatoolTwoSixServesThem) {
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  ASSERT_EQ(phaseNot("working")["login"]["phase"], "idle");
  // An app the App Store no longer lists: 2.6.0's lookup fails, the retry by version works.
  scenario({{"version", "2.6.0"}, {"removed", {456}}, {"downloadMillis", 0}});
  EXPECT_EQ(call("/api/download", {{"id", 456}, {"name", "Gone"}}), (json{{"ok", true}}));
  // The job count must also match, so the previous finished job does not satisfy the wait for the
  // next one.
  auto lastDone = [](std::size_t jobs) {
    return [jobs](const json& st) {
      return st.is_object() && st["jobs"].is_array() && st["jobs"].size() == jobs && st["jobs"].back()["done"] == true;
    };
  };
  json s = stateUntil(lastDone(1));
  ASSERT_TRUE(s.is_object() && s["jobs"].size() == 1) << s.dump();
  EXPECT_EQ(s["jobs"].back()["stage"], "done") << s["jobs"].dump();
  EXPECT_EQ(s["downloaded"], json::array({456}));

  // ipatool naming a file of the user's as its output: the job fails, the file stays as it was.
  const fs::path mine = tmp.path() / "Documents" / "mine.ipa";
  fs::create_directories(mine.parent_path());
  std::ofstream(mine) << "the user's own file";
  scenario({{"output", mine.string()}});
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "Game"}}), (json{{"ok", true}}));
  s = stateUntil(lastDone(2));
  ASSERT_TRUE(s.is_object() && s["jobs"].size() == 2) << s.dump();
  // The job ends with an error, the user's file keeps its bytes and the downloaded list stays as
  // it was.
  EXPECT_NE(s["jobs"].back().value("error", ""), "") << s["jobs"].dump();
  EXPECT_EQ(readAll(mine), "the user's own file");
  EXPECT_EQ(s["downloaded"], json::array({456}));
}

TEST_F(ProgramFlow, ACancelledDownloadLeavesNothingAndTheQueuedOneThenRuns) {
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  ASSERT_EQ(phaseNot("working")["login"]["phase"], "idle");
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  // The first download must be running before the same app is asked for again.
  json s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["bytes"] > 0; });
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}),
            (json{{"ok", false}, {"error", "Это приложение уже скачивается"}}));
  EXPECT_EQ(call("/api/download", {{"id", 456}, {"name", "Two"}}), (json{{"ok", true}}));
  s = call("/api/state");
  ASSERT_EQ(s["jobs"].size(), 2u);
  // The second app waits behind the running download.
  EXPECT_EQ(s["jobs"][1]["stage"], "queued");
  // The cancel answer carries an empty "error" beside "ok".
  EXPECT_EQ(call("/api/jobs/cancel", {{"id", s["jobs"][0]["id"]}}), (json{{"ok", true}, {"error", ""}}));
  s = stateUntil([](const json& s) { return s["jobs"][1]["done"] == true; });
  EXPECT_EQ(s["jobs"][0]["stage"], "canceled");
  EXPECT_EQ(s["jobs"][1]["stage"], "done");
  EXPECT_EQ(s["downloaded"], json::array({456}));
  std::vector<std::string> left;
  // The walk is recursive: the empty "incoming" folder and the second app's file are the only two
  // entries, so the cancelled download left no part behind.
  for (const auto& e : fs::recursive_directory_iterator(data / "library")) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 2u);  // "incoming" and the second app's file
  EXPECT_TRUE(fs::is_empty(data / "library" / "incoming"));
}

TEST_F(ProgramFlow, APurchaseListingThePageGaveUpOnLetsAQueuedDownloadStartAtOnce) {
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  std::string id = phaseNot("working")["profiles"]["active"];
  scenario({{"hang", "list-purchases"}});  // the ownership checks go on
  // The listing hangs and is abandoned after 1 s; the scenario change only affects later ipatool
  // runs.
  abandonedPurchases(id, 1s);              // the page closed while ipatool hung
  scenario({{"hang", false}});
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  auto asked = std::chrono::steady_clock::now();
  // The queued download must leave "queued" by itself, with no new listing.
  json s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["stage"] != "queued"; });
  EXPECT_NE(s["jobs"][0]["stage"], "queued");
  // Kept, the turn would hold the download for as long as ipatool hangs (stateUntil's minute).
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 45s) << "the listing kept the profile's turn";
}

TEST_F(ProgramFlow, GoodbyeDuringAHangingPurchaseListingEndsTheProcessCleanly) {
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  std::string id = phaseNot("working")["profiles"]["active"];
  scenario({{"hang", "list-purchases"}});
  // The listing's connection stays open: its handler is still running when the process ends.
  std::thread listing([&] {
    auto c = app->client();
    // The 60 s read limit outlasts the goodbye, so only the program's exit can end this request
    // early.
    c.set_read_timeout(60s);
    (void)c.Post("/api/purchases", httplib::Headers{{"X-Token", app->page.token}}, json{{"profile", id}}.dump(),
                 "application/json");
  });
  // The pause gives the listing request time to reach its handler before the goodbye.
  std::this_thread::sleep_for(500ms);
  // /bye carries the page's token in the query, not in a header.
  auto bye = app->client().Post("/bye?t=" + app->page.token, "", "text/plain");
  ASSERT_TRUE(bye);
  // The end waits up to 5 s for ipatool work to end and 3 s for the server, then the sanitizers' exit.
  auto status = app->process->waitExit(120s);
  // Taken before join, so the check below measures how long the listing's connection outlived the
  // process.
  auto ended = std::chrono::steady_clock::now();
  listing.join();
  ASSERT_TRUE(status) << "still running after goodbye";
  EXPECT_EQ(*status, 0) << "a sanitizer report ends the process with another status";
  // The page's connection closes with the process; the hanging ipatool must not hold it.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 30s);  // held, it would last the 60 s read limit
}

TEST_F(ProgramFlow, PurchasesPageByPageAndTheAccountIsConfirmedAfterARestart) {
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  json s = phaseNot("working");
  std::string id = s["profiles"]["active"];
  EXPECT_EQ(call("/api/purchases", {{"profile", "nobody"}}), (json{{"ok", false}, {"error", "Профиль не найден"}}));
  // Page -3 is answered as page 1, and limit 500 takes both apps. Pages count from 1, as page 2 at
  // limit 1 holding app 2 shows.
  json page = call("/api/purchases", {{"profile", id}, {"page", -3}, {"limit", 500}});
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["apps"].size(), 2u);
  EXPECT_EQ(page["apps"][1],
            (json{{"id", 2}, {"bundleID", "a.two"}, {"name", "Two"}, {"version", "2"}, {"purchaseDate", "d"}}));
  EXPECT_EQ(call("/api/purchases", {{"profile", id}, {"page", 2}, {"limit", 1}})["apps"][0]["id"], 2);

  app.reset();
  // A new program on the same data folder has to find the saved profile and its sign-in again.
  app = std::make_unique<RunningApp>(
      Env{{"PATH", (tmp.path() / "bin").string()}, {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}},
      &data);
  ASSERT_TRUE(app->started());
  // The account's state is known only after the check at start has run, hence the polling.
  s = stateUntil([](const json& s) { return s["account"]["known"] == true; });
  EXPECT_EQ(s["account"]["loggedIn"], true);
  EXPECT_EQ(s["profiles"]["active"], id);

  // A sign-in that ipatool no longer has: the purchase list says so and the page offers to sign in.
  fs::remove(data / "profiles" / id / ".ipatool" / "account");
  // With the fake's account file gone, the listing refuses and the state drops to signed out.
  page = call("/api/purchases", {{"profile", id}});
  EXPECT_EQ(page, (json{{"ok", false}, {"error", "Нужно войти в Apple ID заново."}}));
  EXPECT_EQ(call("/api/state")["account"]["loggedIn"], false);
}

// Versions page by page, newest first; the metadata of a page is read once per profile and
// kept across restarts, and a page already read runs no ipatool at all.
TEST_F(ProgramFlow, VersionsPageByPageFromACacheThatOutlivesTheProgram) {
  json ids = json::array(), info = json::object();
  for (int i = 1; i <= 12; ++i) {
    // Ids 900001..900012 pair with versions 3.1..3.12; i = 3 gives "3.3" dated
    // "2021-02-03T07:00:00Z".
    std::string id = std::to_string(900000 + i);
    ids.push_back(id);
    info[id] = {{"version", "3." + std::to_string(i)},
                {"date", "2021-02-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "T07:00:00Z"}};
  }
  const fs::path record = tmp.path() / "runs.jsonl";
  scenario({{"versions", {{"123", ids}}}, {"versionInfo", info}, {"record", record.string()}});
  // Runs of one command for app 123 so far.
  auto runs = [&](const std::string& command) {
    // Counts the recorded fake runs whose arguments hold both the command and "123".
    int n = 0;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      json args = json::parse(line)["args"];
      bool hit = false, app = false;
      // The comma joins both updates into one statement per argument.
      for (const auto& a : args) hit = hit || a == command, app = app || a == "123";
      n += hit && app;
    }
    return n;
  };

  EXPECT_EQ(call("/api/versions", {{"id", 123}, {"page", 0}}),
            (json{{"ok", false}, {"error", "Сначала войдите в Apple ID"}}));
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  phaseNot("working");

  json first = call("/api/versions", {{"id", 123}, {"page", 0}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["total"], 12);
  EXPECT_EQ(first["page"], 0);
  ASSERT_EQ(first["versions"].size(), 10u);
  // The newest version comes first, and the date is cut to its day.
  EXPECT_EQ(first["versions"][0], (json{{"id", "900012"}, {"version", "3.12"}, {"date", "2021-02-12"}}));
  EXPECT_EQ(first["versions"][9]["id"], "900003");
  // One listing and metadata for only the 10 versions on page 0: 900012 down to 900003.
  EXPECT_EQ(runs("list-versions"), 1);
  EXPECT_EQ(runs("get-version-metadata"), 10);

  EXPECT_EQ(call("/api/versions", {{"id", 123}, {"page", 0}}), first);
  // 1 + 10 = 11 runs: the repeated page ran nothing.
  EXPECT_EQ(runs("list-versions") + runs("get-version-metadata"), 11) << "a page already read ran ipatool";
  json second = call("/api/versions", {{"id", 123}, {"page", 1}});
  ASSERT_EQ(second["versions"].size(), 2u);
  EXPECT_EQ(second["versions"][1], (json{{"id", "900001"}, {"version", "3.1"}, {"date", "2021-02-01"}}));
  // Page 1 read metadata only for its 2 versions, 10 + 2 = 12, and reused the one listing.
  EXPECT_EQ(runs("get-version-metadata"), 12);
  EXPECT_EQ(runs("list-versions"), 1);

  app.reset();
  app = std::make_unique<RunningApp>(
      Env{{"PATH", (tmp.path() / "bin").string()}, {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}},
      &data);
  ASSERT_TRUE(app->started());
  stateUntil([](const json& s) { return s["account"]["loggedIn"] == true; });
  EXPECT_EQ(call("/api/versions", {{"id", 123}, {"page", 0}}), first);
  EXPECT_EQ(runs("get-version-metadata"), 12) << "the metadata comes from the profile's cache file";
  // The metadata comes from the cache after a restart, but the listing runs once more.
  EXPECT_EQ(runs("list-versions"), 2);

  // A chosen version replaces the app's file in the library; the current one could not.
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  auto fileOf123 = [](const json& s) {
    json f;
    for (const auto& x : s["files"].is_array() ? s["files"] : json::array())
      if (x.value("library", false) && x["name"].get<std::string>().find("_123_") != std::string::npos) f = x;
    return f;
  };
  // A download without a version takes the newest, 3.12.
  json s = stateUntil([&](const json& s) { return fileOf123(s).is_object() && fileOf123(s)["version"] == "3.12"; });
  EXPECT_EQ(fileOf123(s)["version"], "3.12");
  // The current version is already in the library, so asking for it again is refused.
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}})["ok"], false);
  EXPECT_TRUE(call("/api/download", {{"id", 123}, {"name", "One"}, {"version", "9x"}}).is_discarded())
      << "a version that is no external id is a bad request";
  // The external id 900004 is version 3.4, and its file replaces the 3.12 one.
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}, {"version", "900004"}}), (json{{"ok", true}}));
  s = stateUntil([&](const json& s) { return fileOf123(s).is_object() && fileOf123(s)["version"] == "3.4"; });
  EXPECT_EQ(fileOf123(s)["version"], "3.4");
  int files123 = 0;
  // Exactly one library file for app 123 is left after the replacement.
  for (const auto& x : s["files"]) files123 += x["name"].get<std::string>().find("_123_") != std::string::npos;
  EXPECT_EQ(files123, 1);
}

// A failed download starts again from its task with what it was asked for, in its place.
TEST_F(ProgramFlow, AFailedDownloadIsRepeatedFromItsTask) {
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  phaseNot("working");
  // The fake fails only the first download, so the retry succeeds.
  scenario({{"fail", {{"download", {{"error", "license is required"}, {"times", 1}}}}}, {"downloadMillis", 0}});
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}, {"version", "800002"}}), (json{{"ok", true}}));
  json s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["done"] == true; });
  ASSERT_TRUE(s["jobs"][0].contains("error")) << s.dump();
  const auto failed = s["jobs"][0]["id"];
  EXPECT_EQ(s["jobs"][0]["appId"], 123);
  // An unknown task id is refused with the same words as a task whose file or profile is gone.
  EXPECT_EQ(call("/api/jobs/retry", {{"id", 999}}),
            (json{{"ok", false}, {"error", "Эту задачу нельзя повторить: её файла или профиля больше нет."}}));
  EXPECT_EQ(call("/api/jobs/retry", {{"id", failed}}), (json{{"ok", true}}));
  s = stateUntil([](const json& s) { return s["jobs"].size() == 1 && s["jobs"][0]["done"] == true; });
  ASSERT_EQ(s["jobs"].size(), 1u) << "the new job takes the failed one's place";
  EXPECT_NE(s["jobs"][0]["id"], failed);
  EXPECT_EQ(s["jobs"][0]["stage"], "done") << s.dump();
  json file;
  // Keeps the last file listed.
  for (const auto& f : s["files"]) file = f;
  EXPECT_EQ(file["appId"], 123);
  EXPECT_EQ(file["mine"], true);
}

}  // namespace
}  // namespace kelvane
