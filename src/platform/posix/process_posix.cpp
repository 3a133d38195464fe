#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/posix/inherit.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/process_core.h"
#include "platform/start_program.h"

extern char** environ;

namespace kelvane::platform {

namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ChildEnd endOf(int status) {
  if (WIFEXITED(status)) return {ChildEnd::How::exited, static_cast<std::uint32_t>(WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return {ChildEnd::How::killed, 0};
    return {ChildEnd::How::signalled, static_cast<std::uint32_t>(sig)};
  }
  return {ChildEnd::How::unknown, 0};
}

class PosixChild;

// The children that may still run, for endChildren(). Lock order: this, then a child's own.
struct RunningChildren {
  std::mutex mu;
  std::set<PosixChild*> all;
};
RunningChildren& runningChildren() {
  static auto* children = new RunningChildren;  // used until the process's very end
  return *children;
}

class PosixChild final : public CollectedChild {
 public:
  PosixChild(pid_t pid, int out, int err, int wakeR, int wakeW, const ChildLaunch& launch)
      : CollectedChild(launch), pid_(pid), out_(out), err_(err), wakeR_(wakeR), wakeW_(wakeW) {
    // A pidfd lets poll() see the exit; without one (old kernels) exits are polled for.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    pidfd_ = fd >= 0 ? static_cast<int>(fd) : -1;
    auto& children = runningChildren();
    std::lock_guard lock(children.mu);
    children.all.insert(this);
  }

  ~PosixChild() override {
    {
      auto& children = runningChildren();
      std::lock_guard lock(children.mu);
      children.all.erase(this);
    }
    kill();
    reapBlocking();
    closeFd(out_);
    closeFd(err_);
    closeFd(pidfd_);
    std::lock_guard lock(mu_);
    closeFd(wakeR_);
    closeFd(wakeW_);
  }

  void kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;  // the pid may belong to someone else by now
    killed_ = true;
    // The child leads its own process group: whatever it started goes with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    if (wakeW_ >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wakeW_, &b, 1);
    }
  }

 private:
  bool ended() override { return reaped() || tryReap(); }
  void waitEnd() override { reapBlocking(); }
  bool streamsOpen() override { return out_ >= 0 || err_ >= 0; }
  void closeStreams() override {
    closeFd(out_);
    closeFd(err_);
  }
  ChildEnd end() override { return endOf(status_); }

  bool waitOnce(std::optional<std::chrono::milliseconds> limit, bool running, ChildOutput& res) override {
    pollfd fds[4];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    fds[n++] = {wakeR_, POLLIN, 0};
    if (pidfd_ >= 0 && running) fds[n++] = {pidfd_, POLLIN, 0};
    int timeout = limit ? static_cast<int>(limit->count()) : -1;
    if (pidfd_ < 0 && running) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc < 0) return errno == EINTR;
    for (int i = 0; i < n && rc > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == wakeR_) {
        while (::read(wakeR_, buf_, sizeof buf_) > 0) {
        }
      } else if (fds[i].fd == out_ || fds[i].fd == err_) {
        bool isOut = fds[i].fd == out_;
        ssize_t got = ::read(fds[i].fd, buf_, sizeof buf_);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          closeFd(isOut ? out_ : err_);
          continue;
        }
        keep(res, isOut, buf_, static_cast<std::size_t>(got));
      }
    }
    return true;
  }

  // The pid is reaped only under mu_, where kill() looks: reaped outside it, the pid could be
  // handed to another process between the reaping and the mark, and kill() would signal that
  // process (and its group). A child that has ended stays a zombie, its pid still ours, until
  // then.
  bool tryReap() {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return false;
    reaped_ = true;
    status_ = status;
    return true;
  }
  // Waits for the end without reaping (WNOWAIT) and without mu_, so kill() is never held up,
  // then reaps under mu_.
  void reapBlocking() {
    if (reaped()) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (reaped_) return;
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r == pid_) status_ = status;
  }
  bool reaped() {
    std::lock_guard lock(mu_);
    return reaped_;
  }
  bool killed() override {
    std::lock_guard lock(mu_);
    return killed_;
  }

  std::mutex mu_;  // guards reaped_, killed_, status_ and the wake pipe against kill()
  pid_t pid_;
  int out_, err_, wakeR_, wakeW_;
  int pidfd_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  int status_ = 0;
  char buf_[65536];
};

// The array that exec takes: pointers into `items`, then a null pointer.
std::vector<char*> nullTerminated(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& i : items) out.push_back(i.data());
  out.push_back(nullptr);
  return out;
}

// The spawning thread may block signals, and this program ignores SIGPIPE; a started program
// has neither. `flags` adds further POSIX_SPAWN_* settings.
void initSpawnAttributes(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

std::atomic<int> lockForChildren{-1};

// Starts a child that dies with this process however it ends, a SIGKILL included: an ipatool
// left running as an orphan would go on writing into the library's incoming folder while the
// next start clears it, and collide with a retry of the same download. posix_spawn cannot ask
// for the parent-death signal, so the child is forked and sets it before exec; between fork and
// exec only async-signal-safe calls are made. The child leads its own process group, so that
// kill() ends what it started too. Only the three streams go along: sockets accepted by the
// HTTP server and those of other libraries are not close-on-exec, and a child that kept a
// page's connection would hold it open after this process ended. Returns 0 or an errno value.
int spawnTied(pid_t& pid, const ChildLaunch& launch, int outW, int errW, char* const* argv, char* const* envp) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const int lock = lockForChildren.load();
  const char* program = launch.program.c_str();
  const char* workDir = launch.workDir.empty() ? nullptr : launch.workDir.c_str();
  pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    auto failed = [&](int e) {
      [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed(errno);
    // The parent may have ended before the signal was asked for; then nobody would send it.
    if (::getppid() != parent) ::_exit(127);
    // The spawning thread may block signals, and this program ignores SIGPIPE; a started
    // program has neither.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outW, 1) < 0 || ::dup2(errW, 2) < 0) failed(errno);
    if (workDir && ::chdir(workDir) != 0) failed(errno);
    // The report pipe stays open until exec closes it; the data folder's lock goes along.
    int a = report[1], b = lock >= 3 ? lock : report[1];
    if (a > b) std::swap(a, b);
    if (lock >= 3) ::fcntl(lock, F_SETFD, 0);
    if (a > 3) ::close_range(3, static_cast<unsigned>(a - 1), 0);
    if (b > a + 1) ::close_range(static_cast<unsigned>(a + 1), static_cast<unsigned>(b - 1), 0);
    ::close_range(static_cast<unsigned>(b + 1), ~0u, 0);
    ::execve(program, argv, envp);
    failed(errno);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t got;
  do got = ::read(report[0], &childErr, sizeof childErr);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof childErr) {
    ::waitpid(pid, nullptr, 0);
    return childErr;
  }
  return 0;
}

}  // namespace

std::string signalName(std::uint32_t signal) {
  std::string name = ::strsignal(static_cast<int>(signal));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

std::expected<std::shared_ptr<ChildProcess>, std::string> startChild(const ChildLaunch& launch) {
  Pipe out, err, wake;
  auto cleanup = [&] {
    for (int* fd : {&out.r, &out.w, &err.r, &err.w, &wake.r, &wake.w}) closeFd(*fd);
  };
  if (!out.open() || !err.open() || !wake.open()) {
    std::string why = std::strerror(errno);
    cleanup();
    return std::unexpected("pipe: " + why);
  }
  ::fcntl(wake.r, F_SETFL, O_NONBLOCK);
  ::fcntl(wake.w, F_SETFL, O_NONBLOCK);

  std::vector<std::string> argStore{launch.program.string()};
  argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = nullTerminated(argStore);
  std::vector<std::string> envStore = launch.env ? *launch.env : environment();
  std::vector<char*> envp = nullTerminated(envStore);

  pid_t pid = 0;
  int rc = spawnTied(pid, launch, out.w, err.w, argv.data(), envp.data());
  closeFd(out.w);
  closeFd(err.w);
  if (rc != 0) {
    cleanup();
    std::string why = std::strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return std::unexpected("start " + utf8(launch.program) + ": " + why);
  }
  return std::make_shared<PosixChild>(pid, out.r, err.r, wake.r, wake.w, launch);
}

void keepLockInChildren(int fd) { lockForChildren.store(fd); }

void endChildren() {
  auto& children = runningChildren();
  std::lock_guard lock(children.mu);
  for (PosixChild* child : children.all) child->kill();
}

std::vector<std::string> environment() {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  return all;
}

namespace {
class PosixStartedProgram final : public StartedProgram {
 public:
  explicit PosixStartedProgram(pid_t pid) : pid_(pid) {}
  // Reaped if it ends while this process still runs, so that no zombie stays behind.
  ~PosixStartedProgram() override {
    if (!waited_) std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
  }
  void wait() override {
    if (waited_) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
  }

 private:
  pid_t pid_;
  bool waited_ = false;
};
}  // namespace

std::expected<std::unique_ptr<StartedProgram>, std::string> startProgram(const ProgramStart& start) {
  std::string path = start.program.string();
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv = nullTerminated(argStore);
  std::vector<std::string> envStore = start.env ? *start.env : environment();
  std::vector<char*> envp = nullTerminated(envStore);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Nothing else of this process goes along: an inherited listener or connection would keep
  // this process's ports and peers open for as long as the new program runs.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  initSpawnAttributes(attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string why = std::strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return std::unexpected("start " + path + ": " + why);
  }
  return std::make_unique<PosixStartedProgram>(pid);
}

std::optional<std::filesystem::path> ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> findOnPath(const std::string& name) {
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // an empty entry would mean the working folder: never trusted
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : abs;
    }
  }
  return std::nullopt;
}

std::string volumeName(const std::filesystem::path&) { return ""; }

std::optional<std::filesystem::path> systemProgram(std::string_view relative) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / relative;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::string consoleText(std::string bytes) { return bytes; }

}  // namespace kelvane::platform
