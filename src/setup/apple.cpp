/*
 * Translates daemon states to and from the names the page reads, probes the daemon by opening and
 * dropping a connection, and picks the component for the build's system. On Linux only a state
 * probe and a message exist, so the setup cannot install or start anything there.
 */
#include "setup/apple.h"

#include "core/messages.h"
#include "device/endpoint.h"
#include "platform/platform.h"
#include "setup/windows_driver.h"

namespace kelvane::setup {

std::string_view appleStateText(AppleState s) {
  switch (s) {
    case AppleState::running: return "running";
    case AppleState::stopped: return "stopped";
    case AppleState::missing: return "missing";
    case AppleState::builtin: return "builtin";
  }
  // Reached only for a value outside the four named states.
  return "missing";
}

std::optional<AppleState> appleStateNamed(std::string_view name) {
  for (AppleState s : {AppleState::running, AppleState::stopped, AppleState::missing, AppleState::builtin})
    if (appleStateText(s) == name) return s;
  return std::nullopt;
}

bool appleStateReady(AppleState s) { return s == AppleState::running || s == AppleState::builtin; }

bool usbmuxdUp(std::chrono::milliseconds limit) {
  auto ep = device::usbmuxdEndpoint();
  if (!ep) return false;
  auto conn = device::dialEndpoint(*ep, Cancel().withTimeout(limit));
  // Only whether the connection opened matters.
  return conn.has_value();  // the stream closes as it goes
}

AppleOps linuxAppleOps() {
  AppleOps ops;
  ops.state = [] { return usbmuxdUp() || device::usbmuxdInstalled() ? AppleState::builtin : AppleState::missing; };
  ops.missingMessage = setupmsg::kUsbmuxdMissing;
  return ops;
}

AppleOps systemAppleOps() {
  if constexpr (platform::kWindows) return windowsAppleOps();
  return linuxAppleOps();
}

}  // namespace kelvane::setup
