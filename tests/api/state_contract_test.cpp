// The state document against its schema (state_schema.json), taken from the real program in
// the states a user passes through: fresh start, a refused sign-in, one waiting for its code,
// signed in, an iPhone attached, a download and an installation running, a failed job, a
// library with files, a setup job, and the library folder removed. Besides the schema, the rules that tie keys
// together.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "device/iphone_sim.h"
#include "device/ipa_builder.h"
#include "support/json_schema.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Keys of the full document that parts of the program still being built do not write yet,
// as (object, key). Such a key is reported when missing instead of failing the test, and is
// checked like every other key once it appears. Everything else the schema requires must be
// there.
const std::set<std::pair<std::string, std::string>> kNotYetWritten{};

json loadSchema() {
  std::ifstream in(fs::path(KELVANE_SOURCE_DIR) / "tests" / "api" / "state_schema.json");
  return json::parse(in);
}

class StateContract : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "bin");
    fs::create_symlink(FAKE_IPATOOL, tmp.path() / "bin" / "ipatool");
    testing::IpaContents game;
    game.bundle = "com.example.game";
    game.name = "Game";
    game.itunes = testing::purchaseRecord("ann@example.com");
    testing::writeIpa(tmp.path() / "game.ipa", game);
    std::ofstream(tmp.path() / "scenario.json") << json{
        {"accounts", {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}, {"code", "123456"}}}}},
        {"owned", {123}},
        {"downloadFrom", (tmp.path() / "game.ipa").string()},
        {"downloadMillis", 1500}}.dump();
    app = std::make_unique<RunningApp>(Env{{"PATH", (tmp.path() / "bin").string()},
                                           {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()},
                                           {"USBMUXD_SOCKET_ADDRESS", sim.address()},
                                           {"KELVANE_TEST_PLATFORM", "contract"}},
                                       &data);
    ASSERT_TRUE(app->started()) << app->process->output();
  }

  json call(const std::string& path, const json& body = json::object()) {
    auto r = app->api(path, body.dump());
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }
  // Polls until `reached` holds (or 60 s pass); the last document either way.
  json stateWhen(const std::function<bool(const json&)>& reached) {
    json s;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      s = call("/api/state");
      if (s.is_object() && reached(s)) break;
      std::this_thread::sleep_for(30ms);
    }
    return s;
  }

  // The document of one state against the schema and the rules between its keys.
  void conforms(const std::string& state, const json& s) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(s.is_object()) << s.dump();
    for (const auto& f : testing::checkSchema(schema, s)) {
      if (!f.missingKey.empty() && kNotYetWritten.contains({f.where, f.missingKey})) {
        notYet.insert(f.where + "/" + f.missingKey);
        continue;
      }
      ADD_FAILURE() << "\"" << f.where << "\" " << f.what;
    }
    if (s.contains("setup") && s["setup"].contains("ipatool")) {
      EXPECT_EQ(s["setup"]["ipatool"], s["ipatool"]["ready"]);
    }
    if (s.contains("setup") && s["setup"].contains("ok") && s["setup"].contains("apple")) {
      bool apple = s["setup"]["apple"] == "running" || s["setup"]["apple"] == "builtin";
      EXPECT_EQ(s["setup"]["ok"], s["ipatool"]["ready"] == true && s["ipatool"]["avoided"] == false && apple);
    }
    EXPECT_EQ(s["setup"]["platform"], "contract");
    if (s["ipatool"]["ready"] == false) {
      EXPECT_EQ(s["account"]["known"], true);
    }
    EXPECT_EQ(s["account"]["loggedIn"], !s["account"]["info"].is_null());
    const json& active = s["profiles"]["active"];
    if (active != "") {
      bool listed = false;
      for (const auto& p : s["profiles"]["list"]) listed = listed || p["id"] == active;
      EXPECT_TRUE(listed) << "the active profile is one of the list";
    }
    bool usable = s["device"]["connected"] == true && !s["device"].contains("problem");
    if (s["device"]["connected"] == false) {
      EXPECT_EQ(s["device"], (json{{"connected", false}, {"problem", s["device"].value("problem", json())}}))
          << "a device that is not attached has nothing but its problem";
    }
    if (!usable) {
      EXPECT_TRUE(s["installed"].is_null()) << "no installed apps without a usable phone";
    }
    std::multiset<std::int64_t> libraryIDs;
    if (s["files"].is_array()) {
      std::int64_t previous = INT64_MAX;
      for (const auto& f : s["files"]) {
        EXPECT_LE(f["modified"].get<std::int64_t>(), previous) << "newest first";
        previous = f["modified"];
        EXPECT_EQ(fs::path(f["path"].get<std::string>()).filename(), f["name"].get<std::string>());
        std::smatch m;
        const std::string name = f["name"];
        if (f.contains("library") && std::regex_search(name, m, std::regex("_([0-9]+)_[^_]+\\.ipa$")))
          libraryIDs.insert(std::stoll(m[1]));
      }
    }
    for (const auto& id : s["downloaded"]) EXPECT_TRUE(libraryIDs.contains(id.get<std::int64_t>())) << id;
    if (!s["account"]["loggedIn"].get<bool>()) {
      EXPECT_EQ(s["downloaded"], json::array());
    }
    EXPECT_EQ(s.dump().find("ann@"), std::string::npos) << "no full e-mail in the document";
    ++checked;
  }

  TempDir tmp;
  fs::path data = tmp.path() / "data";
  testing::IPhoneSim sim;
  std::unique_ptr<RunningApp> app;
  json schema = loadSchema();
  std::set<std::string> notYet;
  int checked = 0;
};

TEST_F(StateContract, EveryStateOnAUsersWayMatchesTheSchema) {
  // Fresh: the tool found and the device loop's first look taken.
  conforms("fresh start",
           stateWhen([](const json& s) { return s["ipatool"]["ready"] == true && s["device"].contains("problem"); }));

  ASSERT_EQ(call("/api/login", {{"email", "ann@example.com"}, {"password", "wrong"}}), (json{{"ok", true}}));
  json s = stateWhen([](const json& s) { return s["login"]["phase"] == "error"; });
  ASSERT_EQ(s["login"]["phase"], "error") << s.dump();
  conforms("sign-in refused", s);
  ASSERT_EQ(call("/api/login", {{"email", "ann@example.com"}, {"password", "pw-1"}}), (json{{"ok", true}}));
  conforms("sign-in awaiting its code", stateWhen([](const json& s) { return s["login"]["phase"] == "need_code"; }));
  ASSERT_EQ(call("/api/login", {{"code", "123456"}}), (json{{"ok", true}}));
  s = stateWhen([](const json& s) { return s["account"]["loggedIn"] == true; });
  ASSERT_EQ(s["account"]["loggedIn"], true) << s.dump();
  conforms("signed in", s);

  sim.plug("u1", {{"install_step_delay", 0.3}});
  s = stateWhen([](const json& s) { return s["installed"].is_object(); });
  ASSERT_TRUE(s["installed"].is_object()) << s.dump();
  conforms("iPhone attached", s);

  ASSERT_EQ(call("/api/download", {{"id", 123}, {"name", "Game"}, {"install", true}}), (json{{"ok", true}}));
  s = stateWhen([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["bytes"] > 0; });
  ASSERT_EQ(s["jobs"][0]["stage"], "download") << s.dump();
  conforms("download running", s);
  s = stateWhen([](const json& s) { return s["jobs"].size() == 2 && s["jobs"][1]["stage"] == "install"; });
  ASSERT_EQ(s["jobs"].size(), 2u) << s.dump();
  conforms("installation running", s);

  testing::IpaContents own;
  own.bundle = "com.example.own";
  own.name = "Own";
  fs::create_directories(app->outDir);
  testing::writeIpa(app->outDir / "Own.ipa", own);
  std::ofstream(app->outDir / "broken.ipa") << "not a zip";
  s = stateWhen([](const json& s) { return s["jobs"].size() == 2 && s["jobs"][1]["done"] == true; });
  ASSERT_EQ(s["jobs"][1]["stage"], "done") << s.dump();
  ASSERT_EQ(call("/api/install", {{"path", (app->outDir / "broken.ipa").string()}}), (json{{"ok", true}}));
  s = stateWhen([](const json& s) { return s["jobs"].size() == 3 && s["jobs"][2]["done"] == true; });
  ASSERT_TRUE(s["jobs"][2].contains("error")) << s.dump();
  ASSERT_TRUE(s["files"].is_array() && s["files"].size() == 3) << s.dump();
  EXPECT_EQ(s["downloaded"], json::array({123}));
  conforms("library with files and a failed job", s);

  ASSERT_EQ(call("/api/setup"), (json{{"ok", true}}));
  s = stateWhen([](const json& s) { return s["jobs"].size() == 4 && s["jobs"][3]["done"] == true; });
  ASSERT_EQ(s["jobs"][3]["kind"], "setup") << s.dump();
  conforms("setup job ended", s);

  sim.unplug("u1");
  ASSERT_EQ(call("/api/jobs/clear"), (json{{"ok", true}}));
  fs::remove_all(data / "library");
  s = stateWhen([](const json& s) { return !s.contains("disk"); });
  EXPECT_FALSE(s.contains("disk")) << "no disk figures without the library folder";
  EXPECT_EQ(s["files"].size(), 2u) << s.dump();
  conforms("iPhone gone, jobs cleared, library folder removed", s);

  EXPECT_EQ(checked, 10);
  if (!notYet.empty()) {
    std::string keys;
    for (const auto& k : notYet) keys += " " + k;
    std::cout << "[ NOTE     ] not written yet by this build:" << keys << "\n";
    RecordProperty("not_written_yet", keys);
  }
}

// The schema itself: a document that follows it passes, and each kind of fault it is there to
// catch is reported where it is.
TEST(StateSchema, ReportsEachKindOfFaultWhereItIs) {
  const json schema = loadSchema();
  const json good = json::parse(R"({
    "version": "1.6.25", "ipatool": {"ready": true, "path": "/bin/ipatool", "version": "2.6.0", "avoided": false},
    "setup": {"ipatool": true, "apple": "running", "ok": true, "platform": "windows"},
    "account": {"known": true, "loggedIn": true, "info": {"name": "A. L.", "email": "an***@example.com"}},
    "profiles": {"active": "0123456789ab", "list": [{"id": "0123456789ab", "name": "A. L.", "email": "an***@example.com"}]},
    "login": {"phase": "idle"}, "logins": 1, "dir": "/home/u/Downloads/Kelvane",
    "jobs": [{"id": 1, "kind": "download", "title": "Game", "stage": "download", "pct": -1, "bytes": 10,
              "done": false, "account": "an***@example.com", "started": 1700000000}],
    "catalog": {"list": [{"id": 417281773, "name": "Авито", "bundle": "ru.avito.app", "category": "other"}],
                "owned": {"417281773": true}, "left": 0, "phoneLeft": 0},
    "device": {"connected": true, "udid": "u1", "name": "iPhone"}, "deviceSession": 2,
    "installed": {"ru.avito.app": "1.0"},
    "files": [{"name": "Game_1_ab12cd34.ipa", "path": "/d/library/Game_1_ab12cd34.ipa", "size": 5,
               "modified": 1700000000, "title": "Game", "library": true}],
    "downloaded": [1], "disk": {"free": 1, "total": 2},
    "update": {"version": "1.7.0", "auto": true, "pct": 0}
  })");
  EXPECT_TRUE(testing::checkSchema(schema, good).empty()) << testing::checkSchema(schema, good)[0].what;

  struct Case {
    const char* fault;
    const char* pointer;  // the value changed ("" for the document)
    json value;           // null with remove: the key is taken away
    bool remove;
    const char* where;  // where the fault must be reported
  } cases[] = {
      {"a required key missing", "/deviceSession", nullptr, true, ""},
      {"a key the document does not have", "/extra", 1, false, "/extra"},
      {"an empty message that must be left out", "/login/message", "", false, "/login/message"},
      {"a false flag that must be left out", "/files/0/library", false, false, "/files/0/library"},
      {"no files as an empty list instead of null", "/files", json::array(), false, "/files"},
      {"a job without its start time", "/jobs/0/started", nullptr, true, "/jobs/0"},
      {"a percentage out of range", "/jobs/0/pct", 101, false, "/jobs/0/pct"},
      {"a full e-mail", "/account/info/email", "ann@example.com", false, "/account/info/email"},
      {"a number as text", "/deviceSession", "2", false, "/deviceSession"},
      {"an unknown problem code", "/device/problem", "broken", false, "/device/problem"},
      {"a catalog id that is not a number", "/catalog/owned/x1", true, false, "/catalog/owned/x1"},
      {"an update stage of another name", "/update/stage", "", false, "/update/stage"},
  };
  for (const auto& c : cases) {
    json doc = good;
    json::json_pointer at(c.pointer);
    if (c.remove) {
      doc[at.parent_pointer()].erase(at.back());
    } else {
      doc[at] = c.value;
    }
    auto faults = testing::checkSchema(schema, doc);
    bool there = std::any_of(faults.begin(), faults.end(), [&](const auto& f) { return f.where == c.where; });
    EXPECT_TRUE(there) << c.fault << ": " << faults.size() << " faults, none at " << c.where;
  }
}

// Every endpoint the page calls is routed: with the token, a path without a handler is answered
// 403 like any unknown path, a routed one never is. The program runs with nothing but the fake
// ipatool on its PATH, so the endpoints that open a folder or a web page start nothing.
TEST_F(StateContract, EveryEndpointOfThePageIsRouted) {
  const char* paths[] = {"/api/state",          "/api/ping",           "/api/settings",       "/api/update/site",
                         "/api/update/start",   "/api/setup",          "/api/login",          "/api/login/cancel",
                         "/api/profile/switch", "/api/profile/rename", "/api/profile/delete", "/api/phone-apps",
                         "/api/purchases",      "/api/download",       "/api/install",        "/api/install-many",
                         "/api/jobs/cancel",    "/api/jobs/clear",     "/api/open-folder",    "/api/delete-file",
                         "/api/library-export", "/api/library-import", "/api/drop",           "/api/clear-library"};
  for (const std::string path : paths) {
    auto r = app->api(path, "{}");
    ASSERT_TRUE(r) << path;
    EXPECT_TRUE(r->status == 200 || r->status == 400) << path << " " << r->status;
  }
  auto cli = app->client();
  auto unknown =
      cli.Post("/api/no-such-endpoint", httplib::Headers{{"X-Token", app->page.token}}, "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 403) << "an unknown path is what a missing route looks like";
  // The drop endpoint takes the file as the body of a POST only.
  auto get = cli.Get("/api/drop?name=a.ipa", httplib::Headers{{"X-Token", app->page.token}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "method\n");
}

}  // namespace
}  // namespace kelvane
