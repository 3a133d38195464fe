// The program's log: one line per event, "YYYY/MM/DD HH:MM:SS message", appended to
// kelvane.log in the data folder (or standard error until that is open). No secrets go here.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvane {

// Sends the log to `file` (created with mode 0600, appended to); false when it cannot be
// opened, and the log then stays on standard error.
bool openLog(const std::filesystem::path& file);

// A log over `limit` bytes (10 MiB for the program's) moves to "<file>.1", replacing the
// older one, and a fresh log is opened: the log never grows without end. Only the copy that
// owns the data folder calls this, so a second start never moves the running copy's log.
inline constexpr std::uintmax_t kLogLimit = 10u << 20;
void rotateLog(const std::filesystem::path& file, std::uintmax_t limit = kLogLimit);
void logLine(std::string_view message);

}  // namespace kelvane
