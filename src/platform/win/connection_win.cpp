#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/connection.h"

namespace kelvane::platform {

SocketWait waitSocket(std::intptr_t sock, bool forWrite, std::chrono::milliseconds limit) {
  WSAPOLLFD p{static_cast<SOCKET>(sock), static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  int rc = ::WSAPoll(&p, 1, static_cast<INT>(std::clamp<std::int64_t>(limit.count(), 0, INT_MAX)));
  if (rc > 0) return SocketWait::ready;
  return rc == 0 ? SocketWait::timedOut : SocketWait::failed;
}

std::int64_t socketRecv(std::intptr_t sock, char* buf, std::size_t n) {
  return ::recv(static_cast<SOCKET>(sock), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
}

std::int64_t socketSend(std::intptr_t sock, const char* buf, std::size_t n) {
  return ::send(static_cast<SOCKET>(sock), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
}

void socketAddress(std::intptr_t sock, bool peer, std::string& ip, int& port) {
  ip.clear();
  port = 0;
  sockaddr_storage addr{};
  int len = sizeof addr;
  int rc = peer ? ::getpeername(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

void closeConnection(std::intptr_t sock) {
  ::shutdown(static_cast<SOCKET>(sock), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(sock));
}

}  // namespace kelvane::platform
