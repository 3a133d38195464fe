/*
 * Polls for an attached phone through Ops on a fixed period and keeps the attachment, its lockdown
 * details and its installed-apps list under the App's state lock. Each change of attachment bumps
 * deviceSession_ and clears the per-device state. The slow lockdown query runs with the lock
 * released, and the installed list is read on a background task; either result is dropped if the
 * session moved on meanwhile. While app_.installing is set neither query starts, and installEnded
 * makes both happen on the next step.
 */
#include "watcher.h"

#include <thread>

#include "core/log.h"
#include "lockdown.h"

namespace kelvane::device {

DeviceInfo queryDevice(const UsbDevice& dev, const Cancel& c) {
  DeviceInfo info;
  info.Connected = true;
  info.UDID = dev.UDID;
  auto ld = openLockdown(dev, c);
  if (!ld) {
    info.Problem = problemCode(ld.error());
    info.Detail = ld.error().text();
    return info;
  }
  // Each value on its own: one the phone refuses leaves only that field empty.
  auto read = [&](const char* key) -> std::string {
    auto v = (*ld)->getValue(key, c);
    return v ? v->asString() : std::string();
  };
  info.Name = read("DeviceName");
  info.IOS = read("ProductVersion");
  info.Model = read("ProductType");
  return info;
}

Watcher::Ops Watcher::realOps() {
  Ops ops;
  ops.firstDevice = [](const Cancel& c) { return device::firstDevice(c); };
  ops.queryDevice = [](const UsbDevice& d, const Cancel& c) { return device::queryDevice(d, c); };
  ops.listInstalled = [](const UsbDevice& d, const Cancel& c) { return device::listInstalled(d, c); };
  return ops;
}

Watcher::Watcher(App& app, Ops ops) : app_(app), ops_(std::move(ops)) {}

Watcher::~Watcher() {
  life_.cancel();
  waitForTasks();
}

void Watcher::waitForTasks() { tasks_.wait(); }

void Watcher::deviceLoop(const Cancel& stop) {
  while (!stop.done()) {
    pollDevice(stop);
    stop.sleepFor(ops_.period);
  }
}

void Watcher::pollDevice(const Cancel& stop) {
  auto first = ops_.firstDevice(stop);
  if (!first && stop.done()) return;  // the program is ending; nothing learnt
  // A failed lookup becomes an empty UsbDevice, so losing the phone counts as an attachment change
  // like any other.
  UsbDevice seen = first ? *first : UsbDevice{};

  StateLock lock(app_);
  if (seen != deviceUSB_) {
    deviceUSB_ = seen;
    ++deviceSession_;
    device_ = {};
    devCheck_.reset();
    installed_.reset();
    installedAt_.reset();
    installedLoading_ = false;
    phoneIcons_.clear();
    // The hooks run with the lock still held.
    for (const auto& fn : onChange_) fn();
  }
  if (!first) {
    device_ = {};
    device_.Problem = problemCode(first.error());
    return;
  }
  if (app_.installing) return;

  const std::uint64_t session = deviceSession_;
  auto now = ops_.now();
  // A usable device is not asked again; a troubled one is asked at most once per requery (4 s by
  // default), and an unset devCheck_ forces it at once.
  if (!device_.usable() && (!devCheck_ || now - *devCheck_ > ops_.requery)) {
    // Released so that snapshot readers are not held up by the lockdown query; this is why the
    // session is checked again after relocking.
    lock.unlock();
    DeviceInfo info = ops_.queryDevice(seen, stop);
    lock.lock();
    if (stop.done() || session != deviceSession_) return;
    device_ = std::move(info);
    devCheck_ = ops_.now();
  }

  now = ops_.now();
  if (device_.usable() && !app_.installing && !installedLoading_ &&
      (!installedAt_ || now - *installedAt_ > ops_.refresh)) {
    // The stamp is taken before the task starts, and refreshInstalled compares it with
    // installedAt_ to tell whether a newer refresh has replaced it.
    installedAt_ = now;
    installedLoading_ = true;
    startTask([this, seen, session, now] { refreshInstalled(seen, session, now); });
  }
}

void Watcher::refreshInstalled(UsbDevice dev, std::uint64_t session, Clock::time_point stamp) {
  // life_ rather than the loop's token, so the task ends when the watcher goes.
  auto apps = ops_.listInstalled(dev, life_);
  StateLock lock(app_);
  // A late answer about an earlier attachment, or one overtaken by a newer refresh.
  if (session != deviceSession_ || installedAt_ != stamp) return;
  installedLoading_ = false;
  if (app_.installing) return;
  // Also set on failure, so a failed listing is retried only after another refresh period.
  installedAt_ = ops_.now();
  if (!apps) {
    logLine("installed apps: " + apps.error().text());
    return;
  }
  installed_ = std::move(*apps);
}

void Watcher::installEnded() {
  // Clearing both times makes the next pollDevice query the device and start a refresh without
  // waiting.
  devCheck_.reset();
  installedAt_.reset();
  installedLoading_ = false;
}

void Watcher::keepPhoneIcons(std::map<std::string, std::string> icons) {
  // Merges: icons of other bundles stay, and the same bundle id is overwritten.
  for (auto& [bundle, png] : icons) phoneIcons_[bundle] = std::move(png);
}

void Watcher::startTask(std::function<void()> fn) { tasks_.start(std::move(fn)); }

}  // namespace kelvane::device
