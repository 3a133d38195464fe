// The watcher and the phone-apps listing end to end: real sockets, TLS and the simulator.
#include <gtest/gtest.h>

#include <thread>

#include "device/phone_apps_reply.h"
#include "device/watcher.h"
#include "iphone_sim.h"
#include "support/temp_dir.h"

namespace kelvane::device {
namespace {

using namespace std::chrono_literals;
using testing::IPhoneSim;

nlohmann::json storeApp(const char* bundle, const char* name, std::int64_t id) {
  return {{"CFBundleIdentifier", bundle},
          {"CFBundleDisplayName", name},
          {"CFBundleShortVersionString", "1.0"},
          {"iTunesMetadata", {{"$plist", {{"itemId", id}, {"appleId", "Me@Example.com"}}}, {"$fmt", "binary"}}}};
}

class WatcherSim : public ::testing::Test {
 protected:
  WatcherSim() : app(Folders{dir.path(), dir.path(), dir.path()}) {}

  nlohmann::ordered_json state() {
    std::map<std::string, nlohmann::ordered_json> doc;
    std::lock_guard l(app.mu);
    watcher.addStateKeys(doc);
    nlohmann::ordered_json out;
    for (auto& [k, v] : doc) out[k] = v;
    return out;
  }

  // Polls like the loop does until `done` holds for the state, or about `limit` passes.
  bool pollUntil(const std::function<bool(const nlohmann::ordered_json&)>& done, std::chrono::seconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      watcher.pollDevice(stop);
      watcher.waitForTasks();
      if (done(state())) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  IPhoneSim sim;
  TempDir dir;
  App app;
  Cancel stop;
  Watcher watcher{app};
};

TEST_F(WatcherSim, PlugQueryUnplugAndReplug) {
  watcher.pollDevice(stop);
  EXPECT_EQ(state()["device"].dump(), R"({"connected":false,"problem":"no_device"})");
  EXPECT_EQ(state()["deviceSession"], 0);

  sim.plug("udid-1", {{"apps", {storeApp("com.Example.One", "One", 1)}}});
  watcher.pollDevice(stop);
  watcher.waitForTasks();
  EXPECT_EQ(state()["device"].dump(),
            R"({"connected":true,"udid":"udid-1","name":"Test iPhone","ios":"17.5.1","model":"iPhone15,2"})")
      << "usable within one step";
  EXPECT_EQ(state()["deviceSession"], 1);
  EXPECT_EQ(state()["installed"].dump(), R"({"com.example.one":"1.0"})");

  int sessions = sim.stat("sessions");
  watcher.pollDevice(stop);
  EXPECT_EQ(sim.stat("sessions"), sessions) << "no new lockdown session for a usable phone";

  sim.unplug();
  watcher.pollDevice(stop);
  EXPECT_EQ(state()["device"].dump(), R"({"connected":false,"problem":"no_device"})");
  EXPECT_EQ(state()["deviceSession"], 2);
  EXPECT_EQ(state()["installed"].dump(), "null");

  sim.plug("udid-1");
  watcher.pollDevice(stop);
  EXPECT_EQ(state()["deviceSession"], 3);
  EXPECT_EQ(state()["device"]["name"], "Test iPhone");

  sim.daemon({{"up", false}});
  watcher.pollDevice(stop);
  watcher.pollDevice(stop);
  EXPECT_EQ(state()["device"].dump(), R"({"connected":false,"problem":"no_usbmuxd"})");
  EXPECT_EQ(state()["deviceSession"], 4);
}

TEST_F(WatcherSim, LockedPhoneIsAskedAgainAndBecomesUsable) {
  sim.plug("udid-2", {{"locked", true}});
  watcher.pollDevice(stop);
  EXPECT_EQ(state()["device"].dump(),
            R"({"connected":true,"udid":"udid-2","problem":"locked","detail":"locked"})");
  int first = sim.stat("lockdown:StartSession");
  watcher.pollDevice(stop);
  EXPECT_EQ(sim.stat("lockdown:StartSession"), first) << "not again before 4 s";

  sim.phone("udid-2", {{"locked", false}});
  EXPECT_TRUE(pollUntil([](const auto& s) { return s["device"].value("name", "") == "Test iPhone"; }));
  EXPECT_FALSE(state()["device"].contains("problem"));
  EXPECT_EQ(state()["deviceSession"], 1);
}

TEST_F(WatcherSim, OddValuesLeaveOnlyTheirFieldEmpty) {
  sim.plug("udid-3", {{"values", {{"DeviceName", 42}, {"ProductType", nullptr}}}});
  watcher.pollDevice(stop);
  EXPECT_EQ(state()["device"].dump(), R"({"connected":true,"udid":"udid-3","ios":"17.5.1"})");
}

TEST_F(WatcherSim, BrokenOrStalledDaemonNeverHangsTheWatcher) {
  sim.plug("udid-6");
  watcher.pollDevice(stop);
  ASSERT_EQ(state()["deviceSession"], 1);

  sim.daemon({{"raw_reply", "0f000000010000000800000001000000"}});
  watcher.pollDevice(stop);
  EXPECT_EQ(state()["device"].dump(), R"({"connected":false,"problem":"other"})");
  EXPECT_EQ(state()["deviceSession"], 2);

  // A daemon that never answers holds a step for at most its message deadline; stopping the
  // program ends the wait at once and leaves the state as it was.
  sim.daemon({{"raw_reply", nullptr}, {"stall", true}});
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  watcher.deviceLoop(stop);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(state()["device"]["problem"], "other");
  EXPECT_EQ(state()["deviceSession"], 2);
}

class PhoneAppsSim : public WatcherSim {
 protected:
  void SetUp() override {
    sim.plug("udid-4", {{"apps",
                         {storeApp("com.b", "Beta", 2), storeApp("com.a", "alpha", 1),
                          {{"CFBundleIdentifier", "com.side"}, {"CFBundleDisplayName", "Side"}}}},
                        {"icons", {{"com.a", {{"$hex", "89504e47"}}}}}});
    watcher.pollDevice(stop);
    watcher.waitForTasks();
    hooks.activeProfileEmail = [this](const std::string& id) -> std::optional<std::string> {
      if (id != activeProfile) return std::nullopt;
      return email;
    };
    hooks.stillWanted = [this] { return wanted; };
    hooks.pageToken = "tok";
  }

  PhoneAppsRequest current() {
    std::lock_guard l(app.mu);
    return {watcher.deviceSession(), "p1"};
  }

  PhoneAppsHooks hooks;
  std::string activeProfile = "p1";
  std::string email = "me@example.com";
  bool wanted = true;
};

TEST_F(PhoneAppsSim, ListsStoreAppsWithIconsFromThePhone) {
  auto reply = phoneAppsReply(app, watcher, current(), hooks, Cancel());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(),
            R"({"ok":true,"apps":[)"
            R"({"id":1,"bundle":"com.a","name":"alpha","version":"1.0","icon":"/phone-icon?t=tok&bundle=com.a","mine":true},)"
            R"({"id":2,"bundle":"com.b","name":"Beta","version":"1.0","mine":true}],"skipped":1})");
  std::lock_guard l(app.mu);
  EXPECT_EQ(app.phoneIcons, (std::map<std::string, std::string>{{"com.a", "\x89PNG"}}));
}

TEST_F(PhoneAppsSim, StaleRequestsAreRefusedWithoutTouchingThePhone) {
  const std::string refused = R"({"ok":false,"error":"Не удалось связаться с iPhone."})";
  int connects = sim.stat("usbmux:Connect");
  PhoneAppsRequest stale = current();
  stale.deviceSession -= 1;
  EXPECT_EQ(phoneAppsReply(app, watcher, stale, hooks, Cancel())->dump(), refused);
  PhoneAppsRequest otherProfile = current();
  otherProfile.profile = "p2";
  EXPECT_EQ(phoneAppsReply(app, watcher, otherProfile, hooks, Cancel())->dump(), refused);
  EXPECT_EQ(sim.stat("usbmux:Connect"), connects);

  // The page gave up while the list was built: no reply at all.
  wanted = false;
  EXPECT_FALSE(phoneAppsReply(app, watcher, current(), hooks, Cancel()));
}

TEST_F(PhoneAppsSim, PhoneReplacedDuringTheListingIsRefused) {
  // The catalog's icon lookup runs while the phone is swapped for another one.
  hooks.attachIcons = [this](const std::vector<PhoneApp>& apps, const Cancel&) {
    sim.unplug();
    sim.plug("udid-5");
    watcher.pollDevice(stop);
    return std::vector<std::string>(apps.size());
  };
  auto reply = phoneAppsReply(app, watcher, current(), hooks, Cancel());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], false);
  std::lock_guard l(app.mu);
  EXPECT_TRUE(app.phoneIcons.empty());
}

TEST_F(PhoneAppsSim, PhoneFailuresReachThePageAsMessages) {
  sim.phone("udid-4", {{"browse_error", {{"Error", "APIInternalError"}}}});
  auto reply = phoneAppsReply(app, watcher, current(), hooks, Cancel());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], false);
  EXPECT_FALSE((*reply)["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace kelvane::device
