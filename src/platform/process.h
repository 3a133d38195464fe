// Child processes as the program starts them: their own environment and working folder, no
// console window on Windows, standard output and standard error captured apart, and a kill
// that may come from any thread. The platform layer knows nothing of the program's
// cancellation tokens; callers tie a token to kill().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

struct ChildLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path workDir;                // empty: this process's working folder
  std::optional<std::vector<std::string>> env;  // NAME=value entries; nothing: inherit ours
  std::size_t outLimit = 1 << 20;               // bytes kept per stream; the rest is read and dropped
  std::size_t errLimit = 1 << 20;
  // How long the streams are still read after the child ended or was killed: a grandchild
  // may hold them open for ever.
  std::chrono::milliseconds abandonAfter{3000};
};

// How a child ended.
struct ChildEnd {
  enum class How {
    exited,     // on its own, with status `code`
    killed,     // by kill() (Linux: by SIGKILL, whoever sent it); `code` is 0
    signalled,  // by another signal, number `code` (Linux)
    unknown,    // the system could not tell
  };
  How how = How::exited;
  std::uint32_t code = 0;

  bool ok() const { return how == How::exited && code == 0; }
  // For logs and messages: empty when ok, else "exit status N", "signal: killed",
  // "signal: <the system's name of the signal>" or "exit status unknown".
  std::string text() const;
  bool operator==(const ChildEnd&) const = default;
};

struct ChildOutput {
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
  ChildEnd end;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Reads both streams until the child has ended and the streams are closed (or abandoned).
  // Call once.
  virtual ChildOutput collect() = 0;
  // Kills the child (and what it started); safe from any thread, at any time, more than once.
  virtual void kill() = 0;
};

// Starts the child (Windows: hidden, CREATE_NO_WINDOW); the error text says why it could not.
// The child ends with this process however it ends (Linux: the parent-death signal; Windows:
// its job object). On Linux that signal comes when the starting thread ends, so a child is
// started and collected on one thread.
std::expected<std::shared_ptr<ChildProcess>, std::string> startChild(const ChildLaunch& launch);

// Kills every child that is still running, with what it started, as the process ends. On
// Windows the children's job objects do this by themselves when the process ends.
void endChildren();

// This process's environment as NAME=value entries.
std::vector<std::string> environment();

// The running program's own executable; nothing when the system cannot tell.
std::optional<std::filesystem::path> ownExecutable();

// The first executable file called `name` in the folders of PATH, as an absolute path.
std::optional<std::filesystem::path> findOnPath(const std::string& name);

// A program of the operating system itself, by its path relative to the system folder
// (Windows: the System32 folder, e.g. "sc.exe" or "WindowsPowerShell\\v1.0\\powershell.exe";
// elsewhere the first of /usr/sbin, /usr/bin, /sbin, /bin that holds an executable of that
// name). Never the search path or the working folder, where another program could stand in.
// Nothing when the system folder cannot be had (Windows) or no folder holds it (elsewhere).
std::optional<std::filesystem::path> systemProgram(std::string_view relative);

// A child's console output as UTF-8: kept as it is when it already is valid UTF-8, otherwise
// read in the console code page (Windows: the OEM code page, in which console programs such
// as PowerShell write to a pipe); unchanged on other systems.
std::string consoleText(std::string bytes);

// The CPU of this build in Go's naming: "amd64" or "arm64".
const char* arch();

// The volume part of a path (Windows: "C:" or "\\server\share"); empty on other systems.
std::string volumeName(const std::filesystem::path& path);
// The Windows rule itself, usable anywhere.
std::string windowsVolumeName(const std::string& path);

}  // namespace kelvane::platform
