// Apple Mobile Device Service on Windows: whether it runs, starting it, and installing Apple's
// driver package without the rest of iTunes (Apple's iTunes installer is downloaded, its
// Authenticode signature checked, the package "AppleMobileDeviceSupport64.msi" extracted and
// installed with elevation). The Windows side is reached through PowerShell, sc.exe and
// msiexec.exe, always started from the system folder. The code is portable; only Windows has
// the programs it starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "setup/apple.h"

namespace kelvane::setup {

inline constexpr const char* kAppleServiceName = "Apple Mobile Device Service";
inline constexpr const char* kDriverPackage = "AppleMobileDeviceSupport64.msi";
inline constexpr const char* kInstallerName = "iTunes64Setup.exe";
inline constexpr const char* kDownloadUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Kelvane";

struct DriverOptions {
  std::string installerURL;  // empty: the build setting
  std::string domain;        // empty: the build setting
  std::chrono::milliseconds scLimit{std::chrono::seconds(5)};
  std::chrono::milliseconds extractLimit{std::chrono::seconds(300)};
  std::chrono::milliseconds startWait{std::chrono::seconds(30)};
  std::chrono::milliseconds startEvery{std::chrono::seconds(1)};
  std::chrono::milliseconds serviceWait{std::chrono::seconds(90)};
  std::chrono::milliseconds serviceEvery{std::chrono::seconds(2)};
};

struct PowerShellRun {
  std::string output;            // standard output and error, surrounding white space removed
  std::optional<Error> failure;  // could not start, non-zero exit, or cancelled
  // The output, or the failure's text when the program said nothing (a start failure).
  std::string said() const;
};

// Runs powershell.exe from the system folder, hidden, with "-NoProfile -NonInteractive
// -ExecutionPolicy Bypass -Command <command>", and waits for it.
PowerShellRun powershell(const Cancel& cancel, const std::string& command);

// A PowerShell single-quoted string literal for any text: every quote character PowerShell
// accepts as a single quote (' and the typographic ‘ ’ ‚ ‛) is doubled, so a path cannot end
// the literal early.
std::string psQuote(std::string_view text);

// True when `host` (lower case, no port) is `domain` itself or one of its subdomains.
bool hostInDomain(std::string_view host, std::string_view domain);

// Running when the daemon answers, stopped when sc.exe knows the service, else missing.
AppleState appleServiceState(const DriverOptions& opts = {});

// Starts the stopped service through an elevated PowerShell (Windows asks the user) and waits
// for the daemon to answer.
[[nodiscard]] Status startAppleService(const Cancel& cancel, const DriverOptions& opts = {});

// Installs the driver package into a work folder "apple" of the data folder and waits for the
// service; every failure is the message the user reads.
[[nodiscard]] Status installAppleDriver(const Cancel& cancel, const std::filesystem::path& dataDir,
                                        const DriverProgress& progress, const DriverOptions& opts = {});

AppleOps windowsAppleOps(DriverOptions opts = {});

}  // namespace kelvane::setup
