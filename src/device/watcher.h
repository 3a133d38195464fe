// The device watcher: which iPhone is attached, whether it is usable, and which apps it has.
// Its state lives here, guarded by the App's state lock `mu`; the state snapshot and the
// phone-apps listing read it with `mu` held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/cancel.h"
#include "core/tasks.h"
#include "phone_apps.h"
#include "usbmux.h"

namespace kelvane::device {

struct DeviceInfo {
  bool Connected = false;  // attached, and a lockdown query was attempted
  std::string UDID;
  std::string Name;
  std::string IOS;
  std::string Model;
  std::string Problem;  // a problem code; empty when usable
  std::string Detail;   // the error behind Problem, for failed lockdown queries
  bool usable() const { return Connected && Problem.empty(); }
  bool operator==(const DeviceInfo&) const = default;
};

// What the page is told of the phone: a copy taken with app.mu held.
struct DeviceSnapshot {
  DeviceInfo device;
  std::uint64_t session = 0;               // counts attachment changes; the page's listings name it
  std::optional<InstalledApps> installed;  // nothing until the phone's list was read
  bool operator==(const DeviceSnapshot&) const = default;
};

// Name, iOS version and model through a lockdown session; failures become Problem and Detail.
DeviceInfo queryDevice(const UsbDevice& dev, const Cancel& c);

class Watcher {
 public:
  using Clock = App::Clock;

  // How the watcher reaches the phone, and its pace; tests replace them.
  struct Ops {
    std::function<Result<UsbDevice>(const Cancel&)> firstDevice;
    std::function<DeviceInfo(const UsbDevice&, const Cancel&)> queryDevice;
    std::function<Result<InstalledApps>(const UsbDevice&, const Cancel&)> listInstalled;
    Clock::duration period = std::chrono::seconds(2);
    Clock::duration requery = std::chrono::seconds(4);   // a troubled device is asked again after this
    Clock::duration refresh = std::chrono::seconds(10);  // the installed list is renewed after this
    // The clock the two times above are read on; a test sets its own to step over them.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  static Ops realOps();

  explicit Watcher(App& app, Ops ops = realOps());
  // Cancels running refresh tasks and waits for them; the loop must have ended.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // For the life of the process: pollDevice, then a pause, until `stop` ends.
  void deviceLoop(const Cancel& stop) EXCLUDES(stateMu);
  // One observation step.
  void pollDevice(const Cancel& stop) EXCLUDES(stateMu);
  // Returns once no installed-apps refresh task runs.
  void waitForTasks();

  // Everything below: the caller holds app.mu.
  DeviceSnapshot snapshot() const REQUIRES(stateMu) { return {device_, deviceSession_, installed_}; }
  std::uint64_t deviceSession() const REQUIRES(stateMu) { return deviceSession_; }
  const DeviceInfo& device() const REQUIRES(stateMu) { return device_; }
  const UsbDevice& deviceUSB() const REQUIRES(stateMu) { return deviceUSB_; }
  const std::optional<InstalledApps>& installed() const REQUIRES(stateMu) { return installed_; }
  // Icons read from the attached phone (bundle id -> PNG bytes), for "/phone-icon"; dropped
  // when the attachment changes.
  const std::map<std::string, std::string>& phoneIcons() const REQUIRES(stateMu) { return phoneIcons_; }
  void keepPhoneIcons(std::map<std::string, std::string> icons) REQUIRES(stateMu);
  // The end of an installation: the next step re-queries a troubled device and refreshes the
  // installed list at once. The installer clears `installing` itself.
  void installEnded() REQUIRES(stateMu);
  // Runs on every change of attachment, with app.mu held (the catalog's phone extras); a
  // lambda given here says REQUIRES(stateMu). Register before the loop starts.
  void onAttachmentChange(std::function<void()> fn) { onChange_.push_back(std::move(fn)); }

 private:
  void refreshInstalled(UsbDevice dev, std::uint64_t session, Clock::time_point stamp) EXCLUDES(stateMu);
  void startTask(std::function<void()> fn);

  App& app_;
  const Ops ops_;
  Cancel life_;  // ends refresh tasks when the watcher goes

  // Guarded by app_.mu.
  DeviceInfo device_ GUARDED_BY(stateMu);
  UsbDevice deviceUSB_ GUARDED_BY(stateMu);
  std::uint64_t deviceSession_ GUARDED_BY(stateMu) = 0;
  std::optional<Clock::time_point> devCheck_ GUARDED_BY(stateMu);
  std::optional<InstalledApps> installed_ GUARDED_BY(stateMu);
  std::optional<Clock::time_point> installedAt_ GUARDED_BY(stateMu);
  bool installedLoading_ GUARDED_BY(stateMu) = false;
  std::map<std::string, std::string> phoneIcons_ GUARDED_BY(stateMu);
  // Filled before the loop starts; run under mu on every change of attachment.
  std::vector<std::function<void()>> onChange_;

  TaskGroup tasks_;
};

}  // namespace kelvane::device
