// The operating system as the rest of the program sees it. Everything that differs between
// Windows and Linux sits behind these functions (posix/ and win/ hold the two sides).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

// Text in this program is UTF-8. std::filesystem on Windows reads a narrow string in the C
// runtime's code page instead (a Cyrillic folder name turns into other characters), so text
// becomes a path only through u8path, and a path becomes text only through utf8. On Linux both
// are plain copies.
inline std::filesystem::path u8path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// fopen for a path of any characters (Windows: _wfopen).
std::FILE* openFile(const std::filesystem::path& path, const char* mode);

// "windows" or "linux".
const char* name();
// Decided at build time, for the few places where the two systems need different components.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The value of an environment variable; empty when it is unset.
std::string getEnv(const char* name);
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);

// The user's configuration folder (Windows: roaming application data; Linux:
// XDG_CONFIG_HOME, else ~/.config); nothing when it is not known.
std::optional<std::filesystem::path> configDir();
// The user's home folder; nothing when it is not known.
std::optional<std::filesystem::path> homeDir();
std::filesystem::path tempDir();

struct DiskSpace {
  std::uint64_t free = 0;   // bytes available to this user
  std::uint64_t total = 0;  // size of the volume
};
// The volume that holds `folder`; nothing when the system cannot tell (e.g. it is missing).
std::optional<DiskSpace> diskSpace(const std::filesystem::path& folder);

// Unicode simple lower-case mapping of one code point.
char32_t lowerCodePoint(char32_t c);

// Fills `out` from the system's cryptographic random source; false on failure.
bool randomBytes(void* out, std::size_t n);

// Starts a program detached from this one (no console window, output discarded) and does
// not wait for it. False when it could not be started.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// True when a graphical session is there to show a browser window in.
bool hasDesktop();

// The local time of day for log stamps.
std::tm localTime(std::time_t t);

// Opens `path` for appending, creating it readable and writable by this user only (0600);
// nullptr on failure.
std::FILE* openAppendPrivate(const std::filesystem::path& path);

// A system lock on a file, held for as long as the object lives (Linux: flock; Windows:
// LockFileEx). The system lets it go when the process ends in any way, a kill included, so a
// copy that froze keeps it and one that died does not. On Linux the children started through
// startChild hold it with this process: it is free only once none of them can still write.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
struct LockAttempt {
  std::unique_ptr<FileLock> lock;  // set when this process has it now
  std::string error;               // set when the file cannot be opened at all (the system's words)
};
// Creates `path` if needed and takes its lock without waiting; neither field is set when
// another process holds it.
LockAttempt lockFile(const std::filesystem::path& path);

// For a listening socket made by the HTTP server: address reuse as usual, and a longer queue
// of pending connections than the server's default of 5 so that a burst of requests is not
// answered with dropped connections and retries.
void prepareListenSocket(std::intptr_t sock);
void raiseListenBacklog(std::intptr_t sock, int backlog);

// Writes a line to the console this program was started from, if any.
void printLine(std::string_view line);

}  // namespace kelvane::platform
