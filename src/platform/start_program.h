// Starting another program as the user would: the restart after a self-update, and on
// Windows the browser and the shell programs that show the page or a folder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::platform {

// A program that startProgram started; it runs on whether or not this object is kept.
class StartedProgram {
 public:
  virtual ~StartedProgram() = default;
  // Blocks until the program has ended.
  virtual void wait() = 0;
};

struct ProgramStart {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // NAME=value entries; nothing: this process's own
};

// Starts a program the way the user would start it: its window shown as usual on Windows, this
// process's standard output and error on Linux, and no other handle of this process. It is not
// waited for and outlives this process. The error text says why it could not be started.
std::expected<std::unique_ptr<StartedProgram>, std::string> startProgram(const ProgramStart& start);

// The same for the restart: `program` with no arguments and exactly the environment `env`.
inline std::expected<void, std::string> startProgram(const std::filesystem::path& program,
                                                     const std::vector<std::string>& env) {
  auto started = startProgram(ProgramStart{.program = program, .args = {}, .env = env});
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace kelvane::platform
