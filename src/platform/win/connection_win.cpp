/*
 * Windows versions of the socket primitives the connection layer calls. Sockets arrive as intptr_t
 * and are cast back to SOCKET at each call. Waits and polls go through WSAPoll. Sends and receives
 * are capped to Winsock's int lengths. SocketWaker lets one thread interrupt another's poll:
 * wake() makes its socket readable, and clear() drains it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/connection.h"

namespace kelvane::platform {

SocketWait waitSocket(std::intptr_t sock, bool forWrite, std::chrono::milliseconds limit) {
  WSAPOLLFD p{static_cast<SOCKET>(sock), static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  // Negative limits become 0, so the call returns at once; limits past INT_MAX are capped. For
  // example, -5 ms polls without waiting.
  int rc = ::WSAPoll(&p, 1, static_cast<INT>(std::clamp<std::int64_t>(limit.count(), 0, INT_MAX)));
  if (rc > 0) return SocketWait::ready;
  // WSAPoll returns 0 on a time-out and a negative value on failure.
  return rc == 0 ? SocketWait::timedOut : SocketWait::failed;
}

std::int64_t socketRecv(std::intptr_t sock, char* buf, std::size_t n) {
  // A length above INT_MAX is cut, so the count returned can be short and the caller must loop.
  return ::recv(static_cast<SOCKET>(sock), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
}

std::int64_t socketSend(std::intptr_t sock, const char* buf, std::size_t n) {
  return ::send(static_cast<SOCKET>(sock), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
}

void socketAddress(std::intptr_t sock, bool peer, std::string& ip, int& port) {
  // When either lookup fails, ip stays empty and port stays 0.
  ip.clear();
  port = 0;
  sockaddr_storage addr{};
  int len = sizeof addr;
  int rc = peer ? ::getpeername(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  // The numeric flags keep this from making any DNS or service lookup.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

// recv with MSG_PEEK would wait when another thread has read the bytes in the meantime;
// the count of waiting bytes never does.
bool peerClosed(std::intptr_t sock) {
  WSAPOLLFD p{static_cast<SOCKET>(sock), POLLRDNORM, 0};
  int rc = ::WSAPoll(&p, 1, 0);
  // A time-out or a failed poll counts as still open.
  if (rc <= 0) return false;
  u_long waiting = 0;
  if (::ioctlsocket(static_cast<SOCKET>(sock), FIONREAD, &waiting) != 0) return true;
  // A readable socket with no bytes waiting means end of stream. A failed query counts as closed.
  return waiting == 0;
}

void closeConnection(std::intptr_t sock) {
  ::shutdown(static_cast<SOCKET>(sock), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(sock));
}

bool pollSockets(std::vector<PolledSocket>& socks, std::chrono::milliseconds limit) {
  std::vector<WSAPOLLFD> fds(socks.size());
  for (std::size_t i = 0; i < socks.size(); ++i) fds[i] = {static_cast<SOCKET>(socks[i].sock), POLLRDNORM, 0};
  int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                     static_cast<INT>(std::clamp<std::int64_t>(limit.count(), 0, INT_MAX)));
  if (rc < 0) return false;
  // Any returned bit, including an error or hang-up, marks the socket readable, so the caller's
  // read finds out what happened.
  for (std::size_t i = 0; i < socks.size(); ++i) socks[i].readable = fds[i].revents != 0;
  return true;
}

// A loopback UDP socket connected to itself: what one thread sends, the polling one reads.
SocketWaker::SocketWaker() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long nonBlocking = 1;
  // Binding to port 0 takes a free port. getsockname reads it back so that connect aims at the
  // socket itself. Non-blocking mode lets clear() stop once the queue is empty.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return;
  }
  recv_ = static_cast<std::intptr_t>(s);
  send_ = recv_;
}

SocketWaker::~SocketWaker() {
  if (recv_ >= 0) ::closesocket(static_cast<SOCKET>(recv_));
}

void SocketWaker::wake() {
  char c = 1;
  (void)::send(static_cast<SOCKET>(send_), &c, 1, 0);
}

void SocketWaker::clear() {
  char buf[64];
  // Once the queue is empty, the non-blocking recv fails and ends the loop.
  while (::recv(static_cast<SOCKET>(recv_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace kelvane::platform
