// The watcher's bookkeeping, with the phone replaced by scripted answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "device/watcher.h"
#include "support/temp_dir.h"

namespace kelvane::device {
namespace {

using namespace std::chrono_literals;

// Holds the scripted answers shared between the test and the watcher's calls. The plain fields are
// guarded by m, the counters are atomic so checks can read them without the lock, and cv wakes
// held refreshes.
struct Script {
  std::mutex m;
  // Starts with no device, so a watcher that polls before attach sees noDevice.
  Result<UsbDevice> attached = std::unexpected(Error(errors::noDevice));
  DeviceInfo answer;  // what the next lockdown query finds (UDID filled in)
  Result<InstalledApps> apps = InstalledApps{};
  std::atomic<int> queries = 0;
  std::atomic<int> refreshes = 0;
  bool holdRefresh = false;  // refreshes wait until released
  std::condition_variable cv;

  void attach(UsbDevice d) {
    std::lock_guard l(m);
    attached = d;
  }
  // The error kind chosen here decides which Problem code the watcher reports.
  void detach(const ErrorKind& why) {
    std::lock_guard l(m);
    attached = std::unexpected(Error(why));
  }
  // Clears the hold under the lock and notifies after releasing it. A waiting listInstalled
  // rechecks holdRefresh under m, so the wakeup cannot be missed.
  void release() {
    {
      std::lock_guard l(m);
      holdRefresh = false;
    }
    cv.notify_all();
  }
};

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() : app(Folders{dir.path(), dir.path() / "out", dir.path() / "lib"}) {}

  // Replaces every phone call with the script; requery is how long a troubled phone waits before
  // it is asked again.
  Watcher::Ops ops(Watcher::Clock::duration requery = 4s) {
    Watcher::Ops o;
    o.firstDevice = [this](const Cancel&) {
      std::lock_guard l(script.m);
      return script.attached;
    };
    // Each query copies answer and forces Connected and the device's UDID, so tests only set the
    // fields they check.
    o.queryDevice = [this](const UsbDevice& d, const Cancel&) {
      std::lock_guard l(script.m);
      ++script.queries;
      DeviceInfo info = script.answer;
      info.Connected = true;
      info.UDID = d.UDID;
      return info;
    };
    // The refresh is counted before it waits, so a held refresh already shows in refreshes while
    // it is blocked.
    o.listInstalled = [this](const UsbDevice&, const Cancel&) {
      std::unique_lock l(script.m);
      ++script.refreshes;
      script.cv.wait(l, [&] { return !script.holdRefresh; });
      return script.apps;
    };
    o.requery = requery;
    return o;
  }

  DeviceSnapshot state(Watcher& w) {
    StateLock l(app);
    return w.snapshot();
  }

  TempDir dir;
  App app;
  Script script;
  Cancel stop;
  const UsbDevice phoneA{1, "udid-a", "USB"};
  const UsbDevice phoneB{2, "udid-b", "USB"};
};

TEST_F(WatcherTest, SessionCountsAttachmentChangesOnlyAndProblemsBecomeData) {
  Watcher w(app, ops());
  script.detach(errors::noUsbmuxd);
  w.pollDevice(stop);
  // DeviceSnapshot holds the device info, the attachment count and the installed list, in that
  // order.
  EXPECT_EQ(state(w), (DeviceSnapshot{{.Connected = false, .Problem = "no_usbmuxd"}, 0, std::nullopt}));

  script.attach(phoneA);
  script.answer.Name = "Anna's iPhone";
  script.answer.IOS = "17.5";
  script.answer.Model = "iPhone15,2";
  script.apps = InstalledApps{{"com.example.maps", "1.0"}};
  {
    // keepPhoneIcons is called under the state lock; the icons stored here must be gone after the
    // new attachment below.
    StateLock l(app);
    w.keepPhoneIcons({{"old", "png"}});
  }
  w.pollDevice(stop);
  w.waitForTasks();
  EXPECT_EQ(state(w),
            (DeviceSnapshot{
                {.Connected = true, .UDID = "udid-a", .Name = "Anna's iPhone", .IOS = "17.5", .Model = "iPhone15,2"},
                1,
                InstalledApps{{"com.example.maps", "1.0"}}}));
  {
    StateLock l(app);
    EXPECT_TRUE(w.phoneIcons().empty()) << "a new attachment drops the previous phone's icons";
  }

  // Two more steps follow at once; neither the query nor the list refresh is due yet.
  w.pollDevice(stop);
  w.pollDevice(stop);
  EXPECT_EQ(script.queries, 1) << "a usable phone is not queried again";
  EXPECT_EQ(script.refreshes, 1) << "the installed list is renewed at most every 10 s";

  script.detach(errors::noDevice);
  w.pollDevice(stop);
  // Unplugging is an attachment change, so session goes from 1 to 2 and the list is dropped.
  EXPECT_EQ(state(w), (DeviceSnapshot{{.Connected = false, .Problem = "no_device"}, 2, std::nullopt}));
  script.detach(errors::noUsbmuxd);
  w.pollDevice(stop);
  w.pollDevice(stop);
  EXPECT_EQ(state(w).session, 2u) << "the daemon going away is no new attachment";
  EXPECT_EQ(state(w).device.Problem, "no_usbmuxd");

  // A re-plugged phone gets a new DeviceID from the daemon: a new attachment.
  script.attach(UsbDevice{7, "udid-a", "USB"});
  w.pollDevice(stop);
  EXPECT_EQ(state(w).session, 3u);
}

TEST_F(WatcherTest, TroubledPhoneIsAskedAgainOnlyAfterTheRequeryTime) {
  // The watcher reads the test's clock: only the test moves it, however slowly the steps run.
  const auto start = Watcher::Clock::now();
  std::atomic<std::int64_t> passedMs{0};
  Watcher::Ops o = ops(300ms);
  // now returns start plus the test-controlled offset, so requery timing depends only on passedMs.
  o.now = [&] { return start + std::chrono::milliseconds(passedMs.load()); };
  Watcher w(app, o);
  script.attach(phoneA);
  script.answer.Problem = "not_trusted";
  script.answer.Detail = "not_trusted";
  w.pollDevice(stop);
  EXPECT_EQ(state(w).device,
            (DeviceInfo{.Connected = true, .UDID = "udid-a", .Problem = "not_trusted", .Detail = "not_trusted"}));
  w.pollDevice(stop);
  EXPECT_EQ(script.queries, 1);
  EXPECT_EQ(script.refreshes, 0) << "no app list from an unusable phone";

  // 350 ms is past the 300 ms requery time, so the next step asks the phone again.
  passedMs = 350;
  // Resetting answer clears Problem and Detail, so the second query finds a usable phone and its
  // list is fetched.
  script.answer = {};
  script.answer.Name = "Trusted now";
  w.pollDevice(stop);
  w.waitForTasks();
  EXPECT_EQ(script.queries, 2);
  EXPECT_EQ(state(w).device.Name, "Trusted now");
  EXPECT_EQ(script.refreshes, 1);
}

TEST_F(WatcherTest, StandsAsideDuringAnInstallationAndRefreshesRightAfter) {
  Watcher w(app, ops());
  script.attach(phoneA);
  {
    // installing is set with app.mu held. The watcher then skips the query but still records the
    // attachment.
    std::lock_guard l(app.mu);
    app.installing = true;
  }
  w.pollDevice(stop);
  EXPECT_EQ(script.queries, 0);
  EXPECT_EQ(state(w).session, 1u) << "the attachment is still tracked";
  {
    std::lock_guard l(app.mu);
    app.installing = false;
  }
  w.pollDevice(stop);
  w.waitForTasks();
  EXPECT_EQ(script.queries, 1);
  EXPECT_EQ(script.refreshes, 1);

  // The end of an installation asks for a fresh list at the next step, not 10 s later.
  script.apps = InstalledApps{{"new.app", "2"}};
  {
    std::lock_guard l(app.mu);
    // Called with app.mu held; it makes the list due, so the very next step refreshes it.
    w.installEnded();
  }
  w.pollDevice(stop);
  w.waitForTasks();
  EXPECT_EQ(script.refreshes, 2);
  EXPECT_EQ(state(w).installed, (InstalledApps{{"new.app", "2"}}));
}

TEST_F(WatcherTest, LateRefreshOfAnEarlierPhoneIsDropped) {
  Watcher w(app, ops());
  script.attach(phoneA);
  script.holdRefresh = true;
  script.apps = InstalledApps{{"stale.list", "1"}};
  w.pollDevice(stop);  // A's refresh starts and waits
  script.detach(errors::noDevice);
  // This step sees the phone gone while A's refresh is still blocked. Once released, that stale
  // list must be discarded because its attachment is over.
  w.pollDevice(stop);
  script.release();
  w.waitForTasks();
  EXPECT_EQ(script.refreshes, 1);
  EXPECT_EQ(state(w).installed, std::nullopt) << "the list of an unplugged phone must not appear";
}

TEST_F(WatcherTest, FailedRefreshKeepsThePreviousList) {
  Watcher::Ops o = ops();
  // A refresh interval of 0 makes every step refresh, so the failure set below is met on the next
  // step.
  o.refresh = 0s;
  Watcher w(app, o);
  script.attach(phoneA);
  script.apps = InstalledApps{{"kept.app", "1"}};
  w.pollDevice(stop);
  w.waitForTasks();
  script.apps = std::unexpected(Error("EOF"));
  // The sleep lets the clock move on after the first refresh before the second step.
  std::this_thread::sleep_for(5ms);
  w.pollDevice(stop);
  w.waitForTasks();
  EXPECT_EQ(script.refreshes, 2);
  // The failing refresh did run (count 2), but the last good list stays in place.
  EXPECT_EQ(state(w).installed, (InstalledApps{{"kept.app", "1"}}));
}

TEST_F(WatcherTest, LoopEndsWithItsStopToken) {
  Watcher::Ops o = ops();
  // A 10 ms period keeps the loop stepping quickly; the wait below allows up to 60 s for the first
  // query.
  o.period = 10ms;
  Watcher w(app, o);
  script.attach(phoneA);
  std::thread loop([&] { w.deviceLoop(stop); });
  for (auto until = std::chrono::steady_clock::now() + 60s;
       script.queries == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  stop.cancel();
  loop.join();
  // Many steps ran, but a usable phone is queried only once.
  EXPECT_EQ(script.queries, 1);
}

}  // namespace
}  // namespace kelvane::device
