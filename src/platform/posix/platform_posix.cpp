/*
 * The Linux implementation of the platform functions: environment and folder lookups, disk space,
 * case mapping, random bytes, detached start of helper programs, log-file opening, the data-folder
 * lock and listening-socket setup. The lock works together with inherit.h: lockFile registers its
 * descriptor through keepLockInChildren, and the lock's destructor withdraws it before closing.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <locale.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <openssl/rand.h>

#include "platform/platform.h"
#include "platform/file_seek.h"
#include "platform/posix/inherit.h"

// Handed to posix_spawnp so that a started program sees the current environment, setEnv changes
// included.
extern char** environ;

namespace kelvane::platform {

const char* name() { return "linux"; }

// A variable set to the empty string reads the same as an unset one.
std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unsetEnv(const char* name) { ::unsetenv(name); }

std::optional<std::filesystem::path> homeDir() {
  // HOME comes first, then the password database entry; an empty home in either is skipped.
  if (auto h = getEnv("HOME"); !h.empty()) return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> configDir() {
  // A relative XDG_CONFIG_HOME is ignored, and ".config" under the home folder is used instead.
  if (auto x = getEnv("XDG_CONFIG_HOME"); !x.empty() && x.front() == '/') return std::filesystem::path(x);
  if (auto h = homeDir()) return *h / ".config";
  return std::nullopt;
}

std::filesystem::path tempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  // When temp_directory_path cannot name a folder, /tmp is taken.
  return ec ? std::filesystem::path("/tmp") : p;
}

std::optional<DiskSpace> diskSpace(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root, so free is what this user can fill. Both counts
  // are in units of f_frsize, so 1000 blocks of 4096 bytes give 4096000.
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

char32_t lowerCodePoint(char32_t c) {
  // ASCII is mapped directly, without the locale.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // glibc's built-in C.UTF-8 locale carries the full Unicode case tables.
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without that locale the code point is returned unchanged.
  if (!utf8) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

bool randomBytes(void* out, std::size_t n) {
  // n is passed as an int, and OpenSSL reports success as 1.
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv[0] is the program text itself. The vector points into program and args, which outlive the
  // spawn call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard streams open /dev/null, so its output never reaches this console.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A browser or file manager may run for hours: it must not keep this process's connections.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  // posix_spawnp searches PATH when the program name holds no slash.
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  // Reap it whenever it ends so that no zombie stays behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

// Either an X11 or a Wayland display counts.
bool hasDesktop() { return !getEnv("DISPLAY").empty() || !getEnv("WAYLAND_DISPLAY").empty(); }

std::tm localTime(std::time_t t) {
  // localtime_r writes into out instead of a shared buffer, so log writers on different threads do
  // not clash.
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

// fseeko takes an off_t, not a long.
bool seekFile(std::FILE* f, std::int64_t offset) { return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

std::FILE* openAppendPrivate(const std::filesystem::path& path) {
  // 0600 applies only when the file is created; an existing file keeps its permissions. O_APPEND
  // sends every write to the current end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  // If fdopen fails, the descriptor is closed here, since nothing else owns it.
  if (!f) ::close(fd);
  return f;
}

namespace {
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override {
    // The descriptor is withdrawn before it is closed, so no child started later is set up to keep
    // it.
    keepLockInChildren(-1);
    ::close(fd_);
  }

 private:
  int fd_;
};
}  // namespace

LockAttempt lockFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A read-only folder still lets an existing file be locked.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, std::strerror(errno)};
  // With LOCK_NB the call fails at once with EWOULDBLOCK when another process holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // Held elsewhere: an empty attempt, with neither a lock nor an error.
    if (e == EWOULDBLOCK) return {};
    return {nullptr, std::strerror(e)};
  }
  // The descriptor is O_CLOEXEC, and this call registers it as the one that children still keep.
  keepLockInChildren(fd);
  return {std::make_unique<PosixFileLock>(fd), ""};
}

void prepareListenSocket(std::intptr_t sock) {
  // SO_REUSEADDR lets a restarted server bind the port while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The server makes its sockets without close-on-exec; a child (ipatool, a restarted copy of
  // this program) must not keep the page's port open.
  ::fcntl(static_cast<int>(sock), F_SETFD, FD_CLOEXEC);
}

// Calling listen again on a socket that is already listening changes only the length of its queue.
void raiseListenBacklog(std::intptr_t sock, int backlog) { ::listen(static_cast<int>(sock), backlog); }

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed after every line, so the line shows at once even when stdout is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace kelvane::platform
