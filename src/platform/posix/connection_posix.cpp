/*
 * The Linux side of the server's socket calls: poll-based waits, recv and send that retry after
 * interrupted system calls, and a peer-address lookup. It also holds a close test that only peeks
 * at the socket, and a socket pair that lets another thread end a pollSockets wait.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/connection.h"

namespace kelvane::platform {

SocketWait waitSocket(std::intptr_t sock, bool forWrite, std::chrono::milliseconds limit) {
  pollfd p{static_cast<int>(sock), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out again on every pass, so a chain of interrupted polls still ends
    // at the deadline. Once the deadline has passed, it polls one last time with 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc > 0) return SocketWait::ready;  // readable, or an error or hang-up the next call reports
    if (rc == 0) return SocketWait::timedOut;
    if (errno != EINTR) return SocketWait::failed;
  }
}

std::int64_t socketRecv(std::intptr_t sock, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(static_cast<int>(sock), buf, n, 0);
    // Only an interrupt retries; 0 (peer closed) and other failures go back to the caller.
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::int64_t socketSend(std::intptr_t sock, const char* buf, std::size_t n) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a departed peer into an EPIPE failure instead of SIGPIPE.
    ssize_t sent = ::send(static_cast<int>(sock), buf, n, MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

void socketAddress(std::intptr_t sock, bool peer, std::string& ip, int& port) {
  ip.clear();
  port = 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  // Any other family, a Unix socket for instance, leaves the empty address and port 0.
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin6_port);
  }
}

bool peerClosed(std::intptr_t sock) {
  pollfd p{static_cast<int>(sock), POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, 0);
  while (rc < 0 && errno == EINTR);
  // Not ready, or the poll itself failed: the connection counts as open.
  if (rc <= 0) return false;
  // Without waiting: another thread may have read what made the socket ready.
  char c;
  ssize_t got;
  do got = ::recv(static_cast<int>(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  while (got < 0 && errno == EINTR);
  // Waiting bytes mean open, and 0 is an orderly close. An error such as a reset means closed.
  // EAGAIN means another thread took the data, so the connection is still open.
  if (got > 0) return false;
  return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// shutdown ends the connection itself, so the peer sees it end even while another descriptor for
// the socket is still open.
void closeConnection(std::intptr_t sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
  ::close(static_cast<int>(sock));
}

bool pollSockets(std::vector<PolledSocket>& socks, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds(socks.size());
  for (std::size_t i = 0; i < socks.size(); ++i) fds[i] = {static_cast<int>(socks[i].sock), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(0, limit.count())));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return false;
  // Any event counts as readable, errors and hang-ups included, so the next recv reports them.
  for (std::size_t i = 0; i < socks.size(); ++i) socks[i].readable = fds[i].revents != 0;
  return true;
}

SocketWaker::SocketWaker() {
  int fds[2];
  // Both ends are non-blocking, so wake never blocks and clear stops once the pair is drained. On
  // failure both stay -1 and valid() is false.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
  recv_ = fds[0];
  send_ = fds[1];
}

SocketWaker::~SocketWaker() {
  if (recv_ >= 0) ::close(static_cast<int>(recv_));
  if (send_ >= 0) ::close(static_cast<int>(send_));
}

void SocketWaker::wake() {
  char c = 1;
  // A full buffer already holds a wake-up.
  (void)::send(static_cast<int>(send_), &c, 1, MSG_NOSIGNAL);
}

void SocketWaker::clear() {
  char buf[64];
  // Reads until recv returns 0 or fails, EAGAIN included once nothing is left.
  while (::recv(static_cast<int>(recv_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace kelvane::platform
