// The watcher and the phone-apps listing end to end: real sockets, TLS and the simulator.
#include <gtest/gtest.h>

#include <thread>

#include "device/watcher.h"
#include "iphone_sim.h"
#include "support/temp_dir.h"

namespace kelvane::device {
namespace {

using namespace std::chrono_literals;
using testing::IPhoneSim;

// Builds an installed-app entry as the simulator serves it, with iTunesMetadata nested as a binary
// plist. The mixed-case bundle id lets a test see that the listing lowercases it.
nlohmann::json storeApp(const char* bundle, const char* name, std::int64_t id) {
  return {{"CFBundleIdentifier", bundle},
          {"CFBundleDisplayName", name},
          {"CFBundleShortVersionString", "1.0"},
          {"iTunesMetadata", {{"$plist", {{"itemId", id}, {"appleId", "Me@Example.com"}}}, {"$fmt", "binary"}}}};
}

class WatcherSim : public ::testing::Test {
 protected:
  // All three folders are the temporary directory. dir is declared before app, so it exists when
  // app is built, and watcher, declared after app, is built from it.
  WatcherSim() : app(Folders{dir.path(), dir.path(), dir.path()}) {}

  // The snapshot is taken under the app's state lock, the same lock the watcher's tasks update it
  // under.
  DeviceSnapshot state() {
    StateLock l(app);
    return watcher.snapshot();
  }

  // Polls like the loop does until `done` holds for the state, or about `limit` passes.
  bool pollUntil(const std::function<bool(const DeviceSnapshot&)>& done, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // waitForTasks lets any background work started by the step finish before the state is
      // checked.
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
  EXPECT_EQ(state().device, (DeviceInfo{.Connected = false, .Problem = "no_device"}));
  // session counts attachment changes: 1 on plug, 2 on unplug, 3 on replug, and 4 when the daemon
  // vanishes under the attached phone.
  EXPECT_EQ(state().session, 0u);

  sim.plug("udid-1", {{"apps", {storeApp("com.Example.One", "One", 1)}}});
  watcher.pollDevice(stop);
  watcher.waitForTasks();
  EXPECT_EQ(
      state().device,
      (DeviceInfo{.Connected = true, .UDID = "udid-1", .Name = "Test iPhone", .IOS = "17.5.1", .Model = "iPhone15,2"}))
      << "usable within one step";
  EXPECT_EQ(state().session, 1u);
  // com.Example.One comes back as com.example.one, paired with its short version string.
  EXPECT_EQ(state().installed, (InstalledApps{{"com.example.one", "1.0"}}));

  int sessions = sim.stat("sessions");
  watcher.pollDevice(stop);
  EXPECT_EQ(sim.stat("sessions"), sessions) << "no new lockdown session for a usable phone";

  sim.unplug();
  watcher.pollDevice(stop);
  EXPECT_EQ(state().device, (DeviceInfo{.Connected = false, .Problem = "no_device"}));
  EXPECT_EQ(state().session, 2u);
  // Losing the phone drops its installed list to nullopt, not to an empty list.
  EXPECT_EQ(state().installed, std::nullopt);

  sim.plug("udid-1");
  watcher.pollDevice(stop);
  EXPECT_EQ(state().session, 3u);
  EXPECT_EQ(state().device.Name, "Test iPhone");

  sim.daemon({{"up", false}});
  watcher.pollDevice(stop);
  watcher.pollDevice(stop);
  EXPECT_EQ(state().device, (DeviceInfo{.Connected = false, .Problem = "no_usbmuxd"}));
  EXPECT_EQ(state().session, 4u);
}

TEST_F(WatcherSim, LockedPhoneIsAskedAgainAndBecomesUsable) {
  sim.plug("udid-2", {{"locked", true}});
  watcher.pollDevice(stop);
  // A locked phone stays Connected with its UDID but has no name, and the refusal fills both
  // Problem and Detail.
  EXPECT_EQ(state().device, (DeviceInfo{.Connected = true, .UDID = "udid-2", .Problem = "locked", .Detail = "locked"}));
  int first = sim.stat("lockdown:StartSession");
  watcher.pollDevice(stop);
  EXPECT_EQ(sim.stat("lockdown:StartSession"), first) << "not again before 4 s";

  sim.phone("udid-2", {{"locked", false}});
  // pollUntil keeps stepping past the 4 s requery time until the unlocked phone's name appears.
  // The session count stays 1 because the phone was never unplugged.
  EXPECT_TRUE(pollUntil([](const auto& s) { return s.device.Name == "Test iPhone"; }));
  EXPECT_EQ(state().device.Problem, "");
  EXPECT_EQ(state().session, 1u);
}

TEST_F(WatcherSim, OddValuesLeaveOnlyTheirFieldEmpty) {
  sim.plug("udid-3", {{"values", {{"DeviceName", 42}, {"ProductType", nullptr}}}});
  watcher.pollDevice(stop);
  // A DeviceName of the wrong type and a null ProductType leave Name and Model empty, while IOS is
  // still read and no problem is reported.
  EXPECT_EQ(state().device, (DeviceInfo{.Connected = true, .UDID = "udid-3", .IOS = "17.5.1"}));
}

TEST_F(WatcherSim, BrokenOrStalledDaemonNeverHangsTheWatcher) {
  sim.plug("udid-6");
  watcher.pollDevice(stop);
  ASSERT_EQ(state().session, 1u);

  // A malformed daemon reply maps to problem other. Because the phone no longer counts as
  // attached, session moves to 2.
  sim.daemon({{"raw_reply", "0f000000010000000800000001000000"}});
  watcher.pollDevice(stop);
  EXPECT_EQ(state().device, (DeviceInfo{.Connected = false, .Problem = "other"}));
  EXPECT_EQ(state().session, 2u);

  // A daemon that never answers holds a step for at most its message deadline; stopping the
  // program ends the wait at once and leaves the state as it was.
  sim.daemon({{"raw_reply", nullptr}, {"stall", true}});
  // Cancels the stop token from another thread while deviceLoop is blocked on the stalled daemon.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  watcher.deviceLoop(stop);
  stopper.join();
  // 10 s is a loose bound: what matters is that deviceLoop returned soon after the cancel and that
  // the interrupted step changed nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(state().device.Problem, "other");
  EXPECT_EQ(state().session, 2u);
}

}  // namespace
}  // namespace kelvane::device
