/*
 * Starts tinyproxy and microsocks as child processes on free loopback ports, for tests that need
 * real proxies. freeLoopbackPort picks a port and waitForPort polls it. LocalProxy::start forks
 * the proxy and keeps it only if the port answers while that child still lives. http() and socks()
 * retry start up to three times on a new port. stop() kills and reaps the child and removes a
 * written config file; the destructor calls it.
 */
#include "local_proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace kelvane {

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. Closing
// the socket frees the port again, so another process can take it before the caller does.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  // 0 when the socket could not be bound or read.
  return port;
}

bool waitForPort(int port, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The source is left with pid_ -1 and port_ 0, so its destructor does not kill the moved process.
LocalProxy::LocalProxy(LocalProxy&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      port_(std::exchange(o.port_, 0)),
      scheme_(std::move(o.scheme_)),
      configFile_(std::move(o.configFile_)) {}

LocalProxy::~LocalProxy() { stop(); }

// Kills and reaps the child. The config file is removed with any error ignored, so stop() can be
// called again.
void LocalProxy::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!configFile_.empty()) {
    std::error_code ec;
    std::filesystem::remove(configFile_, ec);
    configFile_.clear();
  }
}

std::string LocalProxy::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

// The child discards its standard streams and execs argv[0] through PATH, exiting 127 if that
// fails. The parent then waits up to 60 s for port_.
void LocalProxy::start(const std::vector<std::string>& argv) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The port must answer, and from this proxy: one that could not bind has ended by then.
  bool up = waitForPort(port_, 60000);  // a start on a busy machine may take seconds
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // it ended and is reaped
  // A port that did not answer, or a child that already ended, leaves the proxy stopped, so
  // running() is false.
  if (!up || pid_ < 0) stop();
}

LocalProxy LocalProxy::http() {
  LocalProxy p;
  p.scheme_ = "http";
  // A free port can be taken by another test between choosing it and the proxy's start.
  for (int attempt = 0; attempt < 3 && !p.running(); ++attempt) {
    // This clears the previous attempt's child and config file.
    p.stop();
    p.port_ = freeLoopbackPort();
    // The config file name includes this process's pid and the port, so parallel tests do not
    // share a file.
    p.configFile_ = (std::filesystem::temp_directory_path() /
                     ("kelvane-tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(p.port_) + ".conf"))
                        .string();
    std::ofstream(p.configFile_) << "Port " << p.port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Critical\n"
                                 << "MaxClients 20\nAllow 127.0.0.1\n";
    // -d keeps tinyproxy in the foreground as the forked child.
    p.start({"tinyproxy", "-d", "-c", p.configFile_});
  }
  return p;
}

LocalProxy LocalProxy::socks(const std::string& bindAddress) {
  LocalProxy p;
  p.scheme_ = "socks5";
  for (int attempt = 0; attempt < 3 && !p.running(); ++attempt) {
    p.stop();
    p.port_ = freeLoopbackPort();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p.port_)};
    if (!bindAddress.empty()) {
      argv.push_back("-b");
      argv.push_back(bindAddress);
    }
    p.start(argv);
  }
  return p;
}

}  // namespace kelvane
