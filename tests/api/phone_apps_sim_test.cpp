// The phone-apps reply against the iPhone simulator: real sockets, TLS and the watcher.
#include <gtest/gtest.h>

#include "api/phone_apps_reply.h"
#include "core/messages.h"
#include "device/iphone_sim.h"
#include "device/watcher.h"
#include "support/temp_dir.h"

namespace kelvane::api {
namespace {

using namespace std::chrono_literals;
using device::PhoneApp;
using device::Watcher;
using testing::IPhoneSim;

// Builds one app record as the simulator expects, with metadata wrapped under "$plist" and "$fmt".
// The itemId becomes the reply's "id". The appleId is in mixed case while the email hook returns
// lower case, and the reply still marks such apps "mine".
nlohmann::json storeApp(const char* bundle, const char* name, std::int64_t id) {
  return {{"CFBundleIdentifier", bundle},
          {"CFBundleDisplayName", name},
          {"CFBundleShortVersionString", "1.0"},
          {"iTunesMetadata", {{"$plist", {{"itemId", id}, {"appleId", "Me@Example.com"}}}, {"$fmt", "binary"}}}};
}

// Each test plugs phone udid-4 with two store apps and one app without metadata, which the reply
// counts under "skipped". Only com.a gets an icon.
class PhoneAppsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.plug("udid-4", {{"apps",
                         {storeApp("com.b", "Beta", 2),
                          storeApp("com.a", "alpha", 1),
                          {{"CFBundleIdentifier", "com.side"}, {"CFBundleDisplayName", "Side"}}}},
                        {"icons", {{"com.a", {{"$hex", "89504e47"}}}}}});
    // The poll lets the watcher pick up the phone. Waiting for its tasks makes sure the device
    // session is settled before current() reads it.
    watcher.pollDevice(stop);
    watcher.waitForTasks();
    // Returns an email only for the active profile. Tests change activeProfile and email to act as
    // another profile or as no profile.
    hooks.activeProfileEmail = [this](const std::string& id) -> std::optional<std::string> {
      if (id != activeProfile) return std::nullopt;
      return email;
    };
    hooks.pageToken = "tok";
  }

  // Reads the watcher's session under app.mu and addresses profile p1.
  PhoneAppsRequest current() {
    std::lock_guard l(app.mu);
    return {watcher.deviceSession(), "p1"};
  }

  IPhoneSim sim;
  TempDir dir;
  // Members are built in declaration order: dir before app, and app before watcher, which uses it.
  // Destruction runs in reverse, so the watcher goes before the app.
  App app{Folders{dir.path(), dir.path(), dir.path()}};
  Cancel stop;
  Watcher watcher{app};
  PhoneAppsHooks hooks;
  std::string activeProfile = "p1";
  std::string email = "me@example.com";
};

// alpha comes before Beta even though it was listed second. Only com.a, which has an icon, gets an
// icon address. The kept icon is the raw bytes, read under StateLock.
TEST_F(PhoneAppsSim, ListsStoreAppsWithIconsFromThePhone) {
  auto reply = phoneAppsReply(app, watcher, current(), hooks, Cancel());
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      reply->dump(),
      R"({"ok":true,"apps":[)"
      R"({"id":1,"bundle":"com.a","name":"alpha","version":"1.0","icon":"/phone-icon?t=tok&bundle=com.a","mine":true},)"
      R"({"id":2,"bundle":"com.b","name":"Beta","version":"1.0","mine":true}],"skipped":1})");
  StateLock l(app);
  EXPECT_EQ(watcher.phoneIcons(), (std::map<std::string, std::string>{{"com.a", "\x89PNG"}}));
}

// The second reply must not raise the simulator's icon or springboard counters, yet it still
// carries com.a's icon address.
TEST_F(PhoneAppsSim, IconsAlreadyKeptAreNotReadAgain) {
  sim.phone("udid-4", {{"icons", {{"com.a", {{"$hex", "89504e47"}}}, {"com.b", {{"$hex", "89504e4701"}}}}}});
  ASSERT_TRUE(phoneAppsReply(app, watcher, current(), hooks, Cancel()));
  int icons = sim.stat("icons");
  int springboard = sim.stat("service:com.apple.springboardservices");
  auto again = phoneAppsReply(app, watcher, current(), hooks, Cancel());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["apps"][0]["icon"], "/phone-icon?t=tok&bundle=com.a");
  EXPECT_EQ(sim.stat("icons"), icons);
  EXPECT_EQ(sim.stat("service:com.apple.springboardservices"), springboard);
}

// A session one behind the current one, or a profile other than the active one, both get the same
// message and open no new usbmux connection.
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
  Cancel gone;
  // Cancels from inside the listing. The reply is then empty rather than a refusal.
  hooks.attachIcons = [&](const std::vector<PhoneApp>& apps, const Cancel&) {
    gone.cancel();
    return std::vector<std::string>(apps.size());
  };
  EXPECT_FALSE(phoneAppsReply(app, watcher, current(), hooks, gone));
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
  StateLock l(app);
  EXPECT_TRUE(watcher.phoneIcons().empty());
}

// Breaks the link either during browsing (chunks of one app, breaking after the first) or by
// unplugging while icons are looked up. Both are tried with and without a profile, and all four
// give the same deviceLink message.
TEST_F(PhoneAppsSim, ALinkThatBreaksReadsTheSameForEveryProfileAndStep) {
  const std::string broken = friendly(Error::ofKind(errors::deviceLink, "x"));
  struct Case {
    const char* profile;  // "" is no profile chosen
    bool duringBrowse;    // else the phone goes while the icons are looked up
  };
  for (const Case& c : {Case{"", true}, Case{"p1", true}, Case{"", false}, Case{"p1", false}}) {
    SCOPED_TRACE(std::string(c.profile) + (c.duringBrowse ? " browse" : " icons"));
    sim.unplug();
    sim.plug("udid-4", {{"apps", {storeApp("com.b", "Beta", 2), storeApp("com.a", "alpha", 1)}},
                        {"browse_chunk", 1},
                        {"browse_break_after", c.duringBrowse ? nlohmann::json(1) : nlohmann::json()}});
    watcher.pollDevice(stop);
    watcher.waitForTasks();
    activeProfile = c.profile;
    // With no profile chosen, the email is empty as well.
    email = *c.profile ? "me@example.com" : "";
    hooks.attachIcons = [&](const std::vector<PhoneApp>& apps, const Cancel&) {
      if (!c.duringBrowse) {
        sim.unplug();
        watcher.pollDevice(stop);
      }
      return std::vector<std::string>(apps.size());
    };
    PhoneAppsRequest req = current();
    req.profile = c.profile;
    auto reply = phoneAppsReply(app, watcher, req, hooks, Cancel());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], broken);
  }
}

// Only the presence of an error message is checked, not its text.
TEST_F(PhoneAppsSim, PhoneFailuresReachThePageAsMessages) {
  sim.phone("udid-4", {{"browse_error", {{"Error", "APIInternalError"}}}});
  auto reply = phoneAppsReply(app, watcher, current(), hooks, Cancel());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], false);
  EXPECT_FALSE((*reply)["error"].get<std::string>().empty());
}

TEST(PhoneApps, JsonAndIconAddresses) {
  PhoneApp a;
  a.ID = 7;
  a.Bundle = "com.x";
  a.Name = "X";
  a.Version = "1";
  // An unset icon, mine and offloaded are left out. Once set, they appear even as false.
  EXPECT_EQ(phoneAppJSON(a).dump(), R"({"id":7,"bundle":"com.x","name":"X","version":"1"})");
  a.Icon = "/phone-icon?t=t&bundle=com.x";
  a.Mine = false;
  a.Offloaded = true;
  EXPECT_EQ(
      phoneAppJSON(a).dump(),
      R"({"id":7,"bundle":"com.x","name":"X","version":"1","icon":"/phone-icon?t=t&bundle=com.x","mine":false,"offloaded":true})");
  EXPECT_EQ(queryEscape("com.Example-app_1~"), "com.Example-app_1~");
  // Letters, digits and "-_.~" are kept. A space becomes '+', and anything else is percent-encoded
  // byte by byte in UTF-8, so 'é' becomes %C3%A9.
  EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace kelvane::api
