// Sockets to the usbmuxd daemon on POSIX systems: TCP or a UNIX socket, non-blocking, with
// every wait bounded by the caller's Cancel.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "endpoint.h"

namespace kelvane::device {
namespace {

using Clock = Cancel::Clock;

// poll() wakes at least this often so that a cancelled token (which has no file descriptor to
// wake us) is noticed promptly.
constexpr auto kSlice = std::chrono::milliseconds(100);

std::string sysError(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Waits until `fd` is ready for `events`; fails with the token's error once it ends.
Status waitReady(int fd, short events, const Cancel& c) {
  for (;;) {
    if (auto st = c.check(); !st) return st;
    auto wait = kSlice;
    if (auto dl = c.deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()) + std::chrono::milliseconds(1);
      wait = std::clamp(left, std::chrono::milliseconds(0), kSlice);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(sysError("poll", errno));
    // A deadline that has just passed may not have been marked by the timer thread yet.
    if (auto dl = c.deadline(); dl && Clock::now() >= *dl) return fail(errors::timedOut);
  }
}

class SocketStream final : public Stream {
 public:
  SocketStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~SocketStream() override { close(); }

  Result<std::size_t> readSome(char* buf, std::size_t n, const Cancel& c) override {
    if (fd_ < 0) return fail("use of closed connection");
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return fail(linkError("read from", peer_, Error(std::strerror(errno))));
      if (auto st = waitReady(fd_, POLLIN, c); !st) return fail(linkError("read from", peer_, st.error()));
    }
  }

  Status writeAll(std::string_view bytes, const Cancel& c) override {
    if (fd_ < 0) return fail("use of closed connection");
    while (!bytes.empty()) {
      ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return fail(linkError("write to", peer_, Error(std::strerror(errno))));
      if (auto st = waitReady(fd_, POLLOUT, c); !st) return fail(linkError("write to", peer_, st.error()));
    }
    return {};
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string peer_;  // for error texts
};

// Connects a fresh non-blocking socket; the socket is closed on failure.
Result<StreamPtr> connectSocket(int family, const sockaddr* addr, socklen_t len, const std::string& peer,
                                const Cancel& c) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  auto stream = std::make_unique<SocketStream>(fd, peer);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(sysError("connect", errno));
    if (auto st = waitReady(fd, POLLOUT, c); !st) return fail(st.error());
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
    if (err != 0) return fail(sysError("connect", err));
  }
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return stream;
}

}  // namespace

Result<StreamPtr> dialEndpoint(const Endpoint& ep, const Cancel& c) {
  if (ep.unixSocket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (ep.path.size() >= sizeof addr.sun_path) return fail("connect: socket path too long");
    std::memcpy(addr.sun_path, ep.path.c_str(), ep.path.size() + 1);
    return connectSocket(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, endpointName(ep), c);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found); rc != 0)
    return fail(std::string("lookup ") + ep.host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last("connect: no address");
  for (const addrinfo* a = found; a; a = a->ai_next) {
    auto s = connectSocket(a->ai_family, a->ai_addr, a->ai_addrlen, endpointName(ep), c);
    if (s) return s;
    last = s.error();
  }
  return fail(last);
}

}  // namespace kelvane::device
