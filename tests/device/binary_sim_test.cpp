// The device link through the real binary: the state the page polls and "/api/phone-apps",
// with the simulator as the phone. Disabled until the executable starts the device watcher
// and serves its keys; enabling it is part of wiring the watcher in.
#include <gtest/gtest.h>

#include <thread>

#include "iphone_sim.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::IPhoneSim;

// Builds a store app entry with an item id and version 1.0. offloaded sets both flags that mark an
// offloaded app in the listings.
nlohmann::json storeApp(const char* bundle, const char* name, std::int64_t id, bool offloaded = false) {
  nlohmann::json a{{"CFBundleIdentifier", bundle},
                   {"CFBundleDisplayName", name},
                   {"CFBundleShortVersionString", "1.0"},
                   {"iTunesMetadata", {{"$plist", {{"itemId", id}}}, {"$fmt", "binary"}}}};
  if (offloaded) {
    a["IsDemotedApp"] = true;
    a["IsPlaceholder"] = true;
  }
  return a;
}

// Posts body to path. A transport failure or a non-200 status gives null, and a body that is not
// JSON gives a discarded value; waitState's is_object check rejects both.
nlohmann::json post(const RunningApp& app, const std::string& path,
                    const nlohmann::json& body = nlohmann::json::object()) {
  auto r = app.api(path, body.dump());
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// Polls the state until `done` holds; the last document either way.
nlohmann::json waitState(const RunningApp& app, const std::function<bool(const nlohmann::json&)>& done,
                         std::chrono::seconds limit = 120s) {
  nlohmann::json s;
  // Polls every 250 ms. On timeout the last answer is returned, and the caller's EXPECT shows what
  // differed.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    s = post(app, "/api/state");
    if (s.is_object() && done(s)) break;
  }
  return s;
}

TEST(DeviceThroughTheBinary, StateAndPhoneAppsFollowThePhone) {
  IPhoneSim sim;
  sim.plug("udid-bin", {{"apps",
                         {storeApp("com.Example.Beta", "Beta", 2),
                          storeApp("com.example.alpha", "alpha", 1),
                          storeApp("com.example.gone", "Gone", 3, true),
                          {{"CFBundleIdentifier", "com.dev.side"}, {"CFBundleDisplayName", "Side"}}}}});
  // Points the app's usbmuxd client at the simulator.
  RunningApp app({{"USBMUXD_SOCKET_ADDRESS", sim.address()}});
  ASSERT_TRUE(app.started()) << app.process->output();

  auto s = waitState(app, [](const auto& s) { return s["installed"].is_object(); });
  EXPECT_EQ(s["device"],
            nlohmann::json::parse(
                R"({"connected":true,"udid":"udid-bin","name":"Test iPhone","ios":"17.5.1","model":"iPhone15,2"})"));
  // com.dev.side has no version string, so it appears with an empty one.
  EXPECT_EQ(s["installed"],
            nlohmann::json::parse(R"({"com.dev.side":"","com.example.alpha":"1.0","com.example.beta":"1.0"})"))
      << "lower-cased, without the offloaded app";
  const std::uint64_t session = s["deviceSession"];

  int connects = sim.stat("usbmux:Connect");
  // A deviceSession older than the current one is refused with a fixed message. The Connect count
  // shows that no connection is opened.
  auto stale = post(app, "/api/phone-apps", {{"deviceSession", session - 1}, {"profile", ""}});
  EXPECT_EQ(stale, nlohmann::json::parse(R"({"ok":false,"error":"Не удалось связаться с iPhone."})"));
  EXPECT_EQ(sim.stat("usbmux:Connect"), connects) << "a stale request does not touch the phone";

  auto listed = post(app, "/api/phone-apps", {{"deviceSession", session}, {"profile", ""}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  // The sideloaded app lacks store metadata and is skipped. The others come ordered by name
  // regardless of case, the offloaded one included.
  EXPECT_EQ(listed["skipped"], 1);
  ASSERT_EQ(listed["apps"].size(), 3u);
  EXPECT_EQ(listed["apps"][0]["name"], "alpha");
  EXPECT_EQ(listed["apps"][1]["name"], "Beta");
  EXPECT_EQ(listed["apps"][2]["name"], "Gone");
  EXPECT_EQ(listed["apps"][2]["offloaded"], true);

  sim.unplug();
  s = waitState(app, [](const auto& s) { return s["device"].value("problem", "") == "no_device"; });
  EXPECT_EQ(s["device"], nlohmann::json::parse(R"({"connected":false,"problem":"no_device"})"));
  // Each unplug and each replug moves deviceSession up by one, so this reads session + 1 and the
  // next replug session + 2.
  EXPECT_EQ(s["deviceSession"], session + 1);

  sim.plug("udid-bin");
  s = waitState(app, [](const auto& s) { return s["device"].contains("name"); });
  EXPECT_EQ(s["deviceSession"], session + 2);

  // Locking, then replugging, shows a connected phone with the locked problem; unlocking clears
  // the problem without a replug.
  sim.phone("udid-bin", {{"locked", true}});
  sim.unplug();
  sim.plug("udid-bin");
  s = waitState(app, [](const auto& s) { return s["device"].value("problem", "") == "locked"; });
  EXPECT_EQ(s["device"]["connected"], true);
  sim.phone("udid-bin", {{"locked", false}});
  s = waitState(app, [](const auto& s) { return s["device"].contains("name"); });
  EXPECT_FALSE(s["device"].contains("problem"));

  // With usbmuxd down, the app reports not connected with the no_usbmuxd problem.
  sim.daemon({{"up", false}});
  s = waitState(app, [](const auto& s) { return s["device"].value("problem", "") == "no_usbmuxd"; });
  EXPECT_EQ(s["device"], nlohmann::json::parse(R"({"connected":false,"problem":"no_usbmuxd"})"));
}

}  // namespace
}  // namespace kelvane
