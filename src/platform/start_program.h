// Starting another program as the user would, for the restart after a self-update.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::platform {

// Starts `program` with no arguments and exactly the environment `env` (NAME=value entries)
// the way the user would start it: its window shown as usual on Windows, this process's
// standard output and error on Linux. It is not waited for and outlives this process. The
// error text says why it could not be started.
std::expected<void, std::string> startProgram(const std::filesystem::path& program,
                                              const std::vector<std::string>& env);

}  // namespace kelvane::platform
