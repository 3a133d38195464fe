// Apple's side of talking to an iPhone, as the setup sees it: whether the daemon that speaks
// usbmuxd is there, and how to put it in place. On Windows that is Apple Mobile Device Service
// with its driver package (windows_driver.h); on Linux it is the usbmuxd daemon, which udev
// starts when an iPhone is plugged in and which the program cannot install itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"

namespace kelvane::setup {

// Measured states; running and builtin count as ready. The page reads them by the names of
// appleStateText: "running", "stopped", "missing" and "builtin".
enum class AppleState { running, stopped, missing, builtin };
std::string_view appleStateText(AppleState s);
// The state of that name; nothing for any other text.
std::optional<AppleState> appleStateNamed(std::string_view name);
bool appleStateReady(AppleState s);

// The steps of a driver installation, in their order.
enum class DriverStep { download, verify, extract, install, service };
// (step, percent or -1, bytes downloaded) of a driver installation.
using DriverProgress = std::function<void(DriverStep step, std::int64_t pct, std::int64_t bytes)>;

// The Apple component of this system. `install` and `start` are left empty where the program
// cannot do them; then `missingMessage` tells the user what to do instead.
struct AppleOps {
  std::function<AppleState()> state;
  std::function<Status(const Cancel&, const std::filesystem::path& dataDir, const DriverProgress&)> install;
  std::function<Status(const Cancel&)> start;
  std::string missingMessage;
};

// True when a connection to the daemon (USBMUXD_SOCKET_ADDRESS, else the system's: TCP
// 127.0.0.1:27015 on Windows, /var/run/usbmuxd elsewhere) opens within `limit`; it is closed
// at once.
bool usbmuxdUp(std::chrono::milliseconds limit = std::chrono::seconds(1));

// Linux: "builtin" when the daemon answers or usbmuxd is installed, "missing" otherwise; the
// setup cannot install it and names the package instead.
AppleOps linuxAppleOps();

// The component of the system the program was built for.
AppleOps systemAppleOps();

}  // namespace kelvane::setup
