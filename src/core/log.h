// The program's log: one line per event, "YYYY/MM/DD HH:MM:SS message", appended to
// kelvane.log in the data folder (or standard error until that is open). No secrets go here.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvane {

// Sends the log to `file` (created with mode 0600, appended to); false when it cannot be
// opened, and the log then stays on standard error.
bool openLog(const std::filesystem::path& file);
void logLine(std::string_view message);

}  // namespace kelvane
