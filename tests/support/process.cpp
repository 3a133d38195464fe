/*
 * Runs a program as a child process with an adjusted environment and its standard output on a
 * pipe. The constructor builds the environment, forks and execs. readSome appends whatever the
 * pipe holds to out_, and waitForLine and waitExit build on it. status_ caches the exit status
 * once the child is reaped. The destructor kills and reaps a child that was never reaped.
 */
#include "process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvane {

// Falls back to the plain name "kelvane" when KELVANE_BIN is unset.
std::string kelvaneBinary() {
  const char* b = std::getenv("KELVANE_BIN");
  return b ? b : "kelvane";
}

Process::Process(const std::string& program, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  // The current environment is copied into a map, so the entries in `env` replace or, when empty,
  // remove variables by name.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      all.erase(k);
    } else {
      all[k] = v;
    }
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : all) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into `flat`, which stays alive until execve copies it in the child.
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // The child's standard output becomes the pipe's write end. The parent closes its own copy of
  // the write end, so a read reaches end of file once the child is gone.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // execve takes `program` as a path, with no PATH search. Exit code 127 means exec failed.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  outFd_ = fds[0];
}

Process::~Process() {
  // A status set by waitExit means the child was already reaped, so it is not killed again.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
}

bool Process::readSome(std::chrono::milliseconds limit) {
  pollfd p{outFd_, POLLIN, 0};
  // false on timeout, poll failure or end of output. Otherwise at most 4096 bytes are appended per
  // call.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(outFd_, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Process::waitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t pos = 0;
    // Every loop rescans out_ from the start, so a matching line printed before this call is found
    // too. A last line without a newline is not looked at until it ends.
    while (pos < out_.size()) {
      auto nl = out_.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = out_.substr(pos, nl - pos);
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      pos = nl + 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // End of output before the deadline, with the child already exited, ends the wait with
    // nothing.
    if (!readSome(left)) {
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      // End of output: the process has ended or closed it.
      if (waitExit(std::chrono::milliseconds(0))) return std::nullopt;
    }
  }
}

std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal is reported as 128 plus its number. For example, SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Drains output already in the pipe without waiting, so output() is complete after the exit.
      while (readSome(std::chrono::milliseconds(0))) {
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelvane
