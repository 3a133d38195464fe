// The catalog through the real program: the built-in list when no service is configured, a
// catalog and an icon published with kelvane-publish on a real nginx (through the test build of
// the program, given the test service's key and pin), and the ownership checks with the fake
// ipatool.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "device/iphone_sim.h"
#include "png_maker.h"
#include "publish.h"
#include "support/local_http_server.h"
#include "support/local_nginx.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

fs::path source(const std::string& rel) { return fs::path(KELVANE_SOURCE_DIR) / rel; }
fs::path built(const std::string& name) { return fs::path(KELVANE_TOOLS_DIR) / name; }

class CatalogProgram : public ::testing::Test {
 protected:
  void start(Env env = {}) {
    app = std::make_unique<RunningApp>(std::move(env), &data);
    ASSERT_TRUE(app->started()) << app->process->output();
  }
  json call(const std::string& path, const json& body = json::object()) {
    auto r = app->api(path, body.dump());
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json stateUntil(const std::function<bool(const json&)>& done, std::chrono::seconds limit = 60s) {
    json s;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      s = call("/api/state");
      if (s.is_object() && done(s)) break;  // a poll without an answer is tried again
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }
  std::string log() const { return readFile(data / "kelvane.log"); }
  // The fake ipatool's ownership checks so far, as the recorded "-i" arguments.
  std::vector<std::string> checkedIDs() const {
    std::vector<std::string> ids;
    std::ifstream in(tmp.path() / "runs.jsonl");
    for (std::string line; std::getline(in, line);) {
      json run = json::parse(line, nullptr, false);
      if (!run.is_object() || run["args"].empty()) continue;
      const json& args = run["args"];
      for (std::size_t i = 0; i + 2 < args.size(); ++i)
        if (args[i] == "list-versions" && args[i + 1] == "-i") ids.push_back(args[i + 2]);
    }
    return ids;
  }
  std::string signIn(const std::string& email, const std::string& password) {
    EXPECT_EQ(call("/api/login", {{"email", email}, {"password", password}}), (json{{"ok", true}}));
    json s = stateUntil([](const json& st) { return st["login"]["phase"] != "working"; });
    EXPECT_EQ(s["login"]["phase"], "idle");
    return s["profiles"]["active"];
  }

  TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::unique_ptr<RunningApp> app;
};

TEST_F(CatalogProgram, WithoutAServiceTheBuiltInListIsServed) {
  start();
  json s = call("/api/state");
  ASSERT_TRUE(s.contains("catalog")) << s.dump();
  const json& c = s["catalog"];
  ASSERT_EQ(c["list"].size(), 20u);
  EXPECT_EQ(c["list"][0],
            (json{{"id", 417281773}, {"name", "Авито"}, {"bundle", "ru.avito.app"}, {"category", "other"}}));
  EXPECT_EQ(c["owned"], json::object());
  EXPECT_EQ(c["left"], 0);
  EXPECT_EQ(c["phoneLeft"], 0);
  std::string text = log();
  // Said once at start-up, however often the loops come round (the update loop says it in its own words).
  const std::string line = "service: no service is configured; the built-in catalog is used alone";
  auto at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(at, text.rfind(line)) << text;
  EXPECT_FALSE(fs::exists(data / "catalog-remote.json"));
  // Embedded icons for built-in apps, nothing for the others.
  auto client = app->client();
  auto icon = client.Get("/icons/564177498.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_TRUE(icon->body.starts_with("\x89PNG"));
  auto none = client.Get("/icons/1149268260.png");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

TEST_F(CatalogProgram, APublishedCatalogAndIconReachTheState) {
  // The folder a service operator fills with kelvane-publish, on nginx with the TLS key that
  // the test build of the program pins.
  const fs::path www = tmp.path() / "www";
  fs::create_directories(www / "icon");
  const std::string icon = makePng(64, 64);
  std::ofstream(www / "icon" / "9000001", std::ios::binary) << icon;
  std::ofstream(tmp.path() / "catalog.json")
      << json{{"at", 1},
              {"apps",
               {{{"id", 564177498}, {"name", "VK Renamed"}},
                {{"id", 417281773}, {"removed", true}},
                {{"id", 9000001}, {"name", "Added"}, {"category", "ai"}, {"iconSha", sha(icon)}}}}}
             .dump();
  // The maker holds every copy off a broken ipatool release through the catalog.
  const std::string sign =
      built("kelvane-publish").string() + " sign '" + source("tests/service/keys/signing.pem").string() + "' '" +
      (tmp.path() / "catalog.json").string() + "' --ipatool-avoid 2.6.0 > '" + (www / "catalog").string() + "'";
  ASSERT_EQ(std::system(sign.c_str()), 0);
  auto nginx = LocalNginx::start(www, tmp.path() / "nginx", {.keyFile = source("tests/service/keys/tls-key.pem")});
  ASSERT_TRUE(nginx);

  // The test build of the program trusts the service's signing key and certificate.
  auto key = publish::publicKeyHex(readFile(source("tests/service/keys/signing.pem")));
  ASSERT_TRUE(key) << key.error().text();
  auto pin = publish::certificatePin(readFile(nginx->certificate()));
  ASSERT_TRUE(pin) << pin.error().text();
  const Env trust{{"KELVANE_TEST_SERVICE_KEY", *key}, {"KELVANE_TEST_SERVICE_PIN", *pin}};

  // A copy of ipatool the user placed on the search path: never replaced, but named as avoided.
  fs::create_directories(tmp.path() / "bin");
  fs::create_symlink(FAKE_IPATOOL, tmp.path() / "bin" / "ipatool");
  const std::string programBinary = std::getenv("KELVANE_BIN") ? std::getenv("KELVANE_BIN") : "";
  ::setenv("KELVANE_BIN", KELVANE_TEST_SERVICE_BIN, 1);
  Env env = trust;
  env.insert({{"KELVANE_SERVICE_API", nginx->base() + "/"}, {"PATH", (tmp.path() / "bin").string()}});
  start(env);
  auto find = [](const json& list, std::int64_t id) -> json {
    for (const auto& a : list)
      if (a["id"] == id) return a;
    return json();
  };
  json s = stateUntil([&](const json& st) { return find(st["catalog"]["list"], 9000001).contains("icon"); });
  const json& list = s["catalog"]["list"];
  EXPECT_EQ(find(list, 9000001), (json{{"id", 9000001},
                                       {"name", "Added"},
                                       {"icon", "/icons/9000001.png"},
                                       {"category", "ai"},
                                       {"iconSha", sha(icon)}}));
  EXPECT_EQ(find(list, 564177498)["name"], "VK Renamed");
  EXPECT_EQ(find(list, 564177498)["bundle"], "com.vk.vkclient");
  EXPECT_TRUE(find(list, 417281773).is_null());
  EXPECT_EQ(list.size(), 20u);

  auto served = app->client().Get("/icons/9000001.png");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, icon);
  EXPECT_EQ(served->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(readFile(data / "catalog-remote.json"), readFile(www / "catalog"));
  s = stateUntil([](const json& st) { return st["ipatool"]["avoided"] == true; });
  EXPECT_EQ(s["ipatool"]["version"], "2.6.0") << s["ipatool"].dump();
  EXPECT_EQ(s["ipatool"]["avoided"], true);
  EXPECT_EQ(s["setup"]["ok"], false);  // the components section offers the install
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "bin" / "ipatool"));

  // The next start works offline from the saved catalog and the icon on disk.
  app.reset();
  nginx->stop();
  env = trust;
  env.insert({"KELVANE_SERVICE_API", nginx->base()});
  start(env);
  s = stateUntil([&](const json& st) { return find(st["catalog"]["list"], 9000001).contains("icon"); });
  EXPECT_EQ(find(s["catalog"]["list"], 9000001)["icon"], "/icons/9000001.png");
  ::setenv("KELVANE_BIN", programBinary.c_str(), 1);
}

class OwnershipProgram : public CatalogProgram {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "bin");
    fs::create_symlink(FAKE_IPATOOL, tmp.path() / "bin" / "ipatool");
    std::ofstream(tmp.path() / "scenario.json") << json{
        {"accounts",
         {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}}},
          {"bob@example.com", {{"password", "pw-2"}, {"name", "Bob Ray"}}}}},
        {"owned", {564177498, 455652438}},
        {"record",
         (tmp.path() / "runs.jsonl").string()}}.dump();
    start(
        {{"PATH", (tmp.path() / "bin").string()}, {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}});
  }
};

TEST_F(OwnershipProgram, ASessionThatWantsACodeEndsTheChecksUntilTheNextSignIn) {
  const std::string ann = signIn("ann@example.com", "pw-1");
  json s = stateUntil([](const json& st) { return st["catalog"]["left"] != 20; }, 60s);
  // ipatool 2.6 renews an expired token with the saved password; Apple now wants a code.
  json scenario = json::parse(readFile(tmp.path() / "scenario.json"));
  scenario["fail"] = {{"list-versions", "auth code is required"}, {"download", "auth code is required"}};
  std::ofstream(tmp.path() / "scenario.json") << scenario.dump();
  s = stateUntil([](const json& st) { return st["account"]["loggedIn"] == false; });
  ASSERT_EQ(s["account"]["loggedIn"], false) << s["account"].dump();
  EXPECT_TRUE(fs::exists(data / "profiles" / ann / "signin-expired"));

  // No further ipatool run for the profile: no check, no download, not after a restart. (The
  // loop's own turns, many of them, are Ownership.ALostSignInHoldsTheChecksUntilTheNextSignIn's
  // in catalog_test; here the program gets a moment to start anything it would.)
  const std::size_t runs = checkedIDs().size();
  json dl = call("/api/download", {{"id", 564177498}, {"name", "VK"}});
  EXPECT_EQ(dl["ok"], false) << dl.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(checkedIDs().size(), runs);
  app.reset();
  start({{"PATH", (tmp.path() / "bin").string()}, {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}});
  s = stateUntil([](const json& st) { return st["account"]["known"] == true; });
  EXPECT_EQ(s["account"]["loggedIn"], false);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(checkedIDs().size(), runs);

  // Signing in again lifts it, and the checks go on.
  scenario.erase("fail");
  std::ofstream(tmp.path() / "scenario.json") << scenario.dump();
  EXPECT_EQ(signIn("ann@example.com", "pw-1"), ann);
  EXPECT_FALSE(fs::exists(data / "profiles" / ann / "signin-expired"));
  s = stateUntil([&](const json&) { return checkedIDs().size() > runs; });
  EXPECT_GT(checkedIDs().size(), runs);
}

TEST_F(OwnershipProgram, IdleWithNobodySignedInStartsNoIpatool) {
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(tmp.path() / "runs.jsonl"));
}

TEST_F(OwnershipProgram, ASignInChecksEveryCatalogAppAndAnswersSurviveARestart) {
  const std::string ann = signIn("ann@example.com", "pw-1");
  json s = stateUntil([](const json& st) { return st["catalog"]["left"] == 0; }, 120s);
  ASSERT_EQ(s["catalog"]["left"], 0) << s["catalog"].dump();
  json owned = s["catalog"]["owned"];
  EXPECT_EQ(owned.size(), 20u);
  EXPECT_EQ(owned["564177498"], true);
  EXPECT_EQ(owned["455652438"], true);
  EXPECT_EQ(owned["417281773"], false);
  EXPECT_EQ(checkedIDs().size(), 20u);
  const fs::path file = data / "profiles" / ann / "catalog.json";
  EXPECT_EQ(json::parse(readFile(file)).size(), 20u);

  // Another account: checks start for it at once; the first account's answers stay on disk.
  const std::string bob = signIn("bob@example.com", "pw-2");
  ASSERT_NE(bob, ann);
  s = stateUntil([](const json& st) { return st["catalog"]["left"] != 20 && st["catalog"]["left"] != 0; }, 30s);
  EXPECT_LT(s["catalog"]["left"].get<int>(), 20) << s["catalog"].dump();

  // After a restart the answers come from catalog.json: nothing is asked again for ann.
  app.reset();
  start({{"PATH", (tmp.path() / "bin").string()}, {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}});
  EXPECT_EQ(call("/api/profile/switch", {{"id", ann}}), (json{{"ok", true}}));
  s = stateUntil([](const json& st) { return st["catalog"]["owned"].size() == 20; }, 10s);
  EXPECT_EQ(s["catalog"]["left"], 0);

  // Deleting a profile removes its answers with its home.
  EXPECT_EQ(call("/api/profile/delete", {{"id", ann}}), (json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(file));
}

// The phone's apps through the program: App Store artwork from the lookup service, else the
// phone's own icon, and the apps that the account's purchase list does not cover joining the
// ownership checks. Apple's lookup service is a local stand-in that knows app 7003 only.
class PhoneAppsProgram : public CatalogProgram {
 protected:
  static json phoneApp(const char* bundle, const char* name, std::int64_t id, const char* appleID) {
    return {{"CFBundleIdentifier", bundle},
            {"CFBundleDisplayName", name},
            {"CFBundleShortVersionString", "1.0"},
            {"iTunesMetadata", {{"$plist", {{"itemId", id}, {"appleId", appleID}}}, {"$fmt", "binary"}}}};
  }
  void SetUp() override {
    lookup.server.Get("/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        queries.push_back(req.target);
      }
      std::string results;
      if (req.get_param_value("id").find("7003") != std::string::npos && !req.has_param("country"))
        results = R"({"trackId":7003,"artworkUrl100":"https://is1.mzstatic.com/7003.png"})";
      res.set_content(R"({"resultCount":1,"results":[)" + results + "]}", "application/json");
    });
    lookup.start();
    fs::create_directories(tmp.path() / "bin");
    fs::create_symlink(FAKE_IPATOOL, tmp.path() / "bin" / "ipatool");
    std::ofstream(tmp.path() / "scenario.json") << json{
        {"accounts", {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}}}}},
        {"owned", {7001}},
        {"apps",
         {{{"id", 7003}, {"bundleID", "com.example.art"}, {"name", "Art"}, {"version", "1"}, {"purchaseDate", "d"}},
          {{"id", 7004},
           {"bundleID", "com.example.plain"},
           {"name", "Plain"},
           {"version", "1"},
           {"purchaseDate", "d"}}}},
        {"record",
         (tmp.path() / "runs.jsonl").string()}}.dump();
    sim.plug("udid-apps", {{"apps",
                            {phoneApp("com.example.other", "Other", 7001, "other@example.com"),
                             phoneApp("com.example.art", "Art", 7003, "other@example.com"),
                             phoneApp("com.example.mine", "Mine", 7002, "Ann@Example.com")}},
                           {"icons", {{"com.example.other", {{"$hex", hexLower(icon)}}}}}});
    start({{"PATH", (tmp.path() / "bin").string()},
           {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()},
           {"USBMUXD_SOCKET_ADDRESS", sim.address()},
           {"KELVANE_LOOKUP_API", lookup.url()}});
  }
  std::vector<std::string> lookups() {
    std::lock_guard lock(mu);
    return std::exchange(queries, {});
  }

  testing::IPhoneSim sim;
  LocalHttpServer lookup;
  std::mutex mu;
  std::vector<std::string> queries;
  const std::string icon = makePng(32, 32);
};

TEST_F(PhoneAppsProgram, ArtworkOrThePhonesIconAndOwnershipChecksForAppsNotBoughtByTheAccount) {
  const std::string ann = signIn("ann@example.com", "pw-1");
  json s = stateUntil([](const json& st) { return st["installed"].is_object(); });
  ASSERT_TRUE(s["installed"].is_object()) << s.dump();

  json listed = call("/api/phone-apps", {{"deviceSession", s["deviceSession"]}, {"profile", ann}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  const std::string token = app->page.token;
  EXPECT_EQ(listed["apps"], json::parse(R"([
    {"id":7003,"bundle":"com.example.art","name":"Art","version":"1.0","icon":"https://is1.mzstatic.com/7003.png","mine":false},
    {"id":7002,"bundle":"com.example.mine","name":"Mine","version":"1.0","mine":true},
    {"id":7001,"bundle":"com.example.other","name":"Other","version":"1.0",
     "icon":"/phone-icon?t=)" + token + R"(&bundle=com.example.other","mine":false}])"));
  // One request per pass: the Russian storefront is asked only for what the first did not know.
  EXPECT_EQ(lookups(), (std::vector<std::string>{"/lookup?entity=software&id=7003,7002,7001",
                                                 "/lookup?entity=software&country=ru&id=7002,7001"}));
  auto served = app->client().Get("/phone-icon?t=" + token + "&bundle=com.example.other");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, icon);

  // The purchase page carries artwork too.
  json page = call("/api/purchases", {{"profile", ann}});
  ASSERT_EQ(page["ok"], true) << page.dump();
  EXPECT_EQ(page["apps"][0]["icon"], "https://is1.mzstatic.com/7003.png");
  EXPECT_FALSE(page["apps"][1].contains("icon")) << page.dump();
  EXPECT_EQ(lookups(), (std::vector<std::string>{"/lookup?entity=software&id=7003,7004",
                                                 "/lookup?entity=software&country=ru&id=7004"}));

  // The two phone apps bought by another Apple ID are checked after the catalog; the one that
  // the account bought itself never is.
  s = stateUntil([](const json& st) { return st["catalog"]["left"] == 0 && st["catalog"]["phoneLeft"] == 0; }, 120s);
  ASSERT_EQ(s["catalog"]["phoneLeft"], 0) << s["catalog"].dump();
  EXPECT_EQ(s["catalog"]["owned"]["7001"], true);
  EXPECT_EQ(s["catalog"]["owned"]["7003"], false);
  EXPECT_FALSE(s["catalog"]["owned"].contains("7002"));
  // A check that gave way to the purchase listing runs again, so an app may be asked twice.
  const auto ids = checkedIDs();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 22u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "7002"), 0);
}

TEST_F(PhoneAppsProgram, AnotherIPhoneEndsTheChecksOfTheFormerOnesApps) {
  // No check gets answered meanwhile.
  json scenario = json::parse(readFile(tmp.path() / "scenario.json"));
  scenario["hang"] = "list-versions";
  std::ofstream(tmp.path() / "scenario.json") << scenario.dump();
  const std::string ann = signIn("ann@example.com", "pw-1");
  json s = stateUntil([](const json& st) { return st["installed"].is_object(); });
  json listed = call("/api/phone-apps", {{"deviceSession", s["deviceSession"]}, {"profile", ann}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  s = stateUntil([](const json& st) { return st["catalog"]["phoneLeft"] == 2; });
  ASSERT_EQ(s["catalog"]["phoneLeft"], 2) << s["catalog"].dump();

  sim.unplug();
  s = stateUntil([](const json& st) { return st["catalog"]["phoneLeft"] == 0; });
  EXPECT_EQ(s["catalog"]["phoneLeft"], 0) << s["catalog"].dump();
}

}  // namespace
}  // namespace kelvane
