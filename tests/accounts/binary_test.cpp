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

class ProgramFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "bin");
    fs::create_symlink(FAKE_IPATOOL, tmp.path() / "bin" / "ipatool");
    std::ofstream(tmp.path() / "scenario.json")
        << json{{"accounts",
                 {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}, {"code", "123456"}}},
                  {"bob@example.com", {{"password", "pw-2"}, {"name", "Bob Ray"}}}}},
                {"owned", {123, 456}},
                {"apps", {{{"id", 1}, {"bundleID", "a.one"}, {"name", "One"}, {"version", "1"}, {"purchaseDate", "d"}},
                          {{"id", 2}, {"bundleID", "a.two"}, {"name", "Two"}, {"version", "2"}, {"purchaseDate", "d"}}}},
                {"downloadSize", 200000},
                {"downloadMillis", 2000}}
               .dump();
    app = std::make_unique<RunningApp>(Env{{"PATH", (tmp.path() / "bin").string()},
                                           {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}},
                                       &data);
    ASSERT_TRUE(app->started()) << app->process->output();
  }

  json call(const std::string& path, const json& body = json::object()) {
    auto r = app->api(path, body.dump());
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Polls the state until `done` holds for it (or a minute passes) and returns the last one.
  json stateUntil(const std::function<bool(const json&)>& done) {
    json s;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      s = call("/api/state");
      if (s.is_object() && done(s)) break;  // a poll without an answer is tried again
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }
  json phaseNot(const std::string& phase) {
    return stateUntil([&](const json& s) { return s["login"]["phase"] != phase; });
  }
  // Changes the fake ipatool's scenario for its next runs.
  void scenario(const json& changes) {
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
    c.set_read_timeout(wait);
    auto r = c.Post("/api/purchases", httplib::Headers{{"X-Token", app->page.token}}, json{{"profile", profile}}.dump(),
                    "application/json");
    EXPECT_FALSE(r) << "the listing hangs";
  }

  TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::unique_ptr<RunningApp> app;
};

TEST_F(ProgramFlow, TwoFactorSignInThenADownloadForThatAccountOnly) {
  EXPECT_EQ(call("/api/login", {{"email", "new@example.com"}, {"password", "bad"}}), (json{{"ok", true}}));
  json s = phaseNot("working");
  EXPECT_EQ(s["login"]["phase"], "error");
  EXPECT_FALSE(fs::exists(data / "profiles") && !fs::is_empty(data / "profiles"));

  EXPECT_EQ(call("/api/login", {{"email", "ann@example.com"}, {"password", "pw-1"}}), (json{{"ok", true}}));
  s = phaseNot("working");
  EXPECT_EQ(s["login"], (json{{"phase", "need_code"}}));
  EXPECT_EQ(call("/api/login", {{"code", "12345"}}), (json{{"ok", false}, {"error", "Код — 6 цифр"}}));
  EXPECT_EQ(call("/api/profile/switch", {{"id", "x"}}), (json{{"ok", false}, {"error", "Профиль не найден"}}));
  EXPECT_EQ(call("/api/login", {{"code", " 123456 "}}), (json{{"ok", true}}));
  s = phaseNot("working");
  EXPECT_EQ(s["login"], (json{{"phase", "idle"}}));
  EXPECT_EQ(s["logins"], 1);
  EXPECT_EQ(s["account"], (json{{"known", true}, {"loggedIn", true}, {"info", {{"name", "A. L."}, {"email", "an***@example.com"}}}}));
  ASSERT_EQ(s["profiles"]["list"].size(), 1u);
  std::string id = s["profiles"]["active"];
  EXPECT_EQ(s["profiles"]["list"][0], (json{{"id", id}, {"name", "A. L."}, {"email", "an***@example.com"}}));
  EXPECT_EQ(s.dump().find("ann@"), std::string::npos);

  EXPECT_EQ(call("/api/download", {{"id", "123"}}), (json{{"ok", false}, {"error", "Нужен числовой ID приложения"}}));
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "Game"}}), (json{{"ok", true}}));
  s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"].back()["bytes"] > 0; });
  EXPECT_EQ(s["jobs"].back()["stage"], "download");
  EXPECT_EQ(call("/api/profile/delete", {{"id", id}}),
            (json{{"ok", false}, {"error", "Дождитесь окончания скачивания с этого аккаунта"}}));
  s = stateUntil([](const json& s) { return s["jobs"].back()["done"] == true; });
  EXPECT_EQ(s["jobs"].back()["stage"], "done") << s["jobs"].dump();
  ASSERT_FALSE(s["files"].is_null());
  std::string name = s["files"][0]["name"];
  EXPECT_TRUE(name.starts_with("Game_123_") && name.ends_with(".ipa") && name.size() == 21) << name;
  EXPECT_EQ(s["downloaded"], json::array({123}));

  // Signed out, the file belongs to nobody shown.
  EXPECT_EQ(call("/api/profile/delete", {{"id", id}}), (json{{"ok", true}}));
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
  EXPECT_NE(s["jobs"].back().value("error", ""), "") << s["jobs"].dump();
  EXPECT_EQ(readAll(mine), "the user's own file");
  EXPECT_EQ(s["downloaded"], json::array({456}));
}

TEST_F(ProgramFlow, ACancelledDownloadLeavesNothingAndTheQueuedOneThenRuns) {
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  ASSERT_EQ(phaseNot("working")["login"]["phase"], "idle");
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  json s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["bytes"] > 0; });
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}),
            (json{{"ok", false}, {"error", "Это приложение уже скачивается"}}));
  EXPECT_EQ(call("/api/download", {{"id", 456}, {"name", "Two"}}), (json{{"ok", true}}));
  s = call("/api/state");
  ASSERT_EQ(s["jobs"].size(), 2u);
  EXPECT_EQ(s["jobs"][1]["stage"], "queued");
  EXPECT_EQ(call("/api/jobs/cancel", {{"id", s["jobs"][0]["id"]}}), (json{{"ok", true}, {"error", ""}}));
  s = stateUntil([](const json& s) { return s["jobs"][1]["done"] == true; });
  EXPECT_EQ(s["jobs"][0]["stage"], "canceled");
  EXPECT_EQ(s["jobs"][1]["stage"], "done");
  EXPECT_EQ(s["downloaded"], json::array({456}));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(data / "library")) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 2u);  // "incoming" and the second app's file
  EXPECT_TRUE(fs::is_empty(data / "library" / "incoming"));
}

TEST_F(ProgramFlow, APurchaseListingThePageGaveUpOnLetsAQueuedDownloadStartAtOnce) {
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  std::string id = phaseNot("working")["profiles"]["active"];
  scenario({{"hang", "list-purchases"}});  // the ownership checks go on
  abandonedPurchases(id, 1s);  // the page closed while ipatool hung
  scenario({{"hang", false}});
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  auto asked = std::chrono::steady_clock::now();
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
    c.set_read_timeout(60s);
    (void)c.Post("/api/purchases", httplib::Headers{{"X-Token", app->page.token}}, json{{"profile", id}}.dump(),
                 "application/json");
  });
  std::this_thread::sleep_for(500ms);
  auto bye = app->client().Post("/bye?t=" + app->page.token, "", "text/plain");
  ASSERT_TRUE(bye);
  // The end waits up to 5 s for ipatool work to end and 3 s for the server, then the sanitizers' exit.
  auto status = app->process->waitExit(120s);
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
  json page = call("/api/purchases", {{"profile", id}, {"page", -3}, {"limit", 500}});
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["apps"].size(), 2u);
  EXPECT_EQ(page["apps"][1], (json{{"id", 2}, {"bundleID", "a.two"}, {"name", "Two"}, {"version", "2"}, {"purchaseDate", "d"}}));
  EXPECT_EQ(call("/api/purchases", {{"profile", id}, {"page", 2}, {"limit", 1}})["apps"][0]["id"], 2);

  app.reset();
  app = std::make_unique<RunningApp>(Env{{"PATH", (tmp.path() / "bin").string()},
                                         {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}},
                                     &data);
  ASSERT_TRUE(app->started());
  s = stateUntil([](const json& s) { return s["account"]["known"] == true; });
  EXPECT_EQ(s["account"]["loggedIn"], true);
  EXPECT_EQ(s["profiles"]["active"], id);

  // A sign-in that ipatool no longer has: the purchase list says so and the page offers to sign in.
  fs::remove(data / "profiles" / id / ".ipatool" / "account");
  page = call("/api/purchases", {{"profile", id}});
  EXPECT_EQ(page, (json{{"ok", false}, {"error", "Нужно войти в Apple ID заново."}}));
  EXPECT_EQ(call("/api/state")["account"]["loggedIn"], false);
}

}  // namespace
}  // namespace kelvane
