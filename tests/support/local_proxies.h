// Real proxies for tests, started from their Debian packages on 127.0.0.1 with a free port:
// tinyproxy (HTTP, CONNECT) and microsocks (SOCKS5). Each stops when destroyed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvane {

// A port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();
// True when something accepts TCP connections on 127.0.0.1:port within `ms`.
bool waitForPort(int port, int ms);

class LocalProxy {
 public:
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;
  ~LocalProxy();

  // tinyproxy; its requests carry its "Via" header.
  static LocalProxy http();
  // microsocks; with `bindAddress` its outgoing connections come from that address.
  static LocalProxy socks(const std::string& bindAddress = "");

  LocalProxy(LocalProxy&& o) noexcept;
  bool running() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:N" or "socks5://127.0.0.1:N"
  void stop();

 private:
  LocalProxy() = default;
  void start(const std::vector<std::string>& argv);
  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_;
  std::string configFile_;
};

}  // namespace kelvane
