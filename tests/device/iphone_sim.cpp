/*
 * Starts the iPhone simulator script under Python as a child process and talks to it over a pair
 * of pipes, one JSON object per line each way. The constructor must finish first: it reads the
 * child's opening line, takes its "address" and exports it as USBMUXD_SOCKET_ADDRESS for the whole
 * process. After that, each cmd writes one line and reads one reply through readLine, which keeps
 * any extra bytes in buffered_ for the next call. The destructor closes the child's input, gives
 * the child about five seconds to exit before killing it, and removes the temporary folder.
 */
#include "iphone_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace kelvane::testing {

namespace {
// The KELVANE_SOURCE environment variable, when set, overrides the source path built in at compile
// time.
std::filesystem::path sourceRoot() {
  const char* root = std::getenv("KELVANE_SOURCE");
  return root ? root : KELVANE_SOURCE_DIR;
}
}  // namespace

IPhoneSim::IPhoneSim(bool tcp) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-sim-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the folder it created.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0 and 1 clears that flag on
  // the copies. Without it, the child would hold its own stdin's write end, and closing in_ would
  // never give it end of input.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::string script = (sourceRoot() / "tests/doubles/iphone_sim").string();
  std::string workdir = dir_.string();
  // posix_spawn does not search PATH, so KELVANE_PYTHON must be a usable path.
  std::vector<std::string> args{KELVANE_PYTHON, script, "--workdir", workdir};
  if (tcp) args.push_back("--tcp");
  std::vector<char*> argv;
  // The argv pointers point into args, which must stay alive until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, KELVANE_PYTHON, &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  // The first line must be a JSON object with a string "address"; otherwise parse or at throws and
  // the constructor fails.
  auto hello = nlohmann::json::parse(readLine());
  address_ = hello.at("address").get<std::string>();
  ::setenv("USBMUXD_SOCKET_ADDRESS", address_.c_str(), 1);
}

IPhoneSim::~IPhoneSim() {
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  if (in_ >= 0) ::close(in_);  // end of input ends the simulator
  bool ended = false;
  // Up to 50 checks 100 ms apart, about five seconds, before SIGKILL; the blocking waitpid
  // afterwards reaps the killed child.
  for (int i = 0; i < 50 && !ended; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      ended = true;
    else
      ::usleep(100 * 1000);
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string IPhoneSim::readLine() {
  // One deadline covers the whole line, not each read.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // certificates take a moment
  for (;;) {
    // A line already buffered from an earlier read is returned without touching the pipe.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("simulator did not answer");
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or interruption simply loops; the deadline check above then ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("simulator ended");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json IPhoneSim::cmd(nlohmann::json command) {
  std::string line = command.dump() + "\n";
  // A short write counts as failure; each command goes out in a single write.
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  auto reply = nlohmann::json::parse(readLine());
  // EXPECT rather than ASSERT, so a refused command marks the test failed but its reply still
  // reaches the caller.
  EXPECT_TRUE(reply.value("ok", false)) << command.dump() << " -> " << reply.dump();
  return reply;
}

// The cmd and udid keys overwrite any knobs of the same name; a reply without deviceId gives 0.
std::int64_t IPhoneSim::plug(const std::string& udid, nlohmann::json knobs) {
  knobs["cmd"] = "plug";
  knobs["udid"] = udid;
  return cmd(knobs).value("deviceId", std::int64_t{0});
}

void IPhoneSim::unplug(const std::string& udid) {
  nlohmann::json c{{"cmd", "unplug"}};
  // With an empty udid the command goes out with no udid key at all.
  if (!udid.empty()) c["udid"] = udid;
  cmd(c);
}

void IPhoneSim::phone(const std::string& udid, nlohmann::json knobs) {
  knobs["cmd"] = "phone";
  knobs["udid"] = udid;
  cmd(knobs);
}

void IPhoneSim::daemon(nlohmann::json knobs) {
  knobs["cmd"] = "daemon";
  cmd(knobs);
}

int IPhoneSim::stat(const std::string& name) {
  // at throws if the reply has no stats object; a counter missing from it reads as 0.
  auto s = cmd({{"cmd", "stats"}}).at("stats");
  return s.value(name, 0);
}

}  // namespace kelvane::testing
