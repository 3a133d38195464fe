// Sockets to Apple Mobile Device Service on Windows: TCP through Winsock, non-blocking, with
// every wait bounded by the caller's Cancel. (Its usbmuxd listens on 127.0.0.1:27015.)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "endpoint.h"
#include "platform/win/common.h"

namespace kelvane::device {
namespace {

using Clock = Cancel::Clock;

// Waits wake at least this often so that a cancelled token is noticed promptly.
constexpr auto kSlice = std::chrono::milliseconds(100);

// The system's own words for a Winsock error, with its number: "An existing connection was
// forcibly closed by the remote host. (10054)".
std::string wsaText(int err) {
  return platform::win::errorText(static_cast<DWORD>(err)) + " (" + std::to_string(err) + ")";
}
std::string wsaError(const char* what, int err) { return std::string(what) + ": " + wsaText(err); }

bool startWinsock() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

enum class Want { read, write };

// select() rather than WSAPoll: before Windows 10 version 2004 WSAPoll never reports a failed
// connect, so a refused connection would be waited on until the deadline (or for ever without
// one). select() marks it in the exception set, and the caller then reads SO_ERROR.
Status waitReady(SOCKET s, Want want, const Cancel& c) {
  for (;;) {
    if (auto st = c.check(); !st) return st;
    auto wait = kSlice;
    if (auto dl = c.deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()) + std::chrono::milliseconds(1);
      wait = std::clamp(left, std::chrono::milliseconds(0), kSlice);
    }
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{0, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count())};
    int n = ::select(0, want == Want::read ? &ready : nullptr, want == Want::write ? &ready : nullptr, &failed, &tv);
    if (n > 0) return {};
    if (n == SOCKET_ERROR) return fail(wsaError("select", ::WSAGetLastError()));
    if (auto dl = c.deadline(); dl && Clock::now() >= *dl) return fail(errors::timedOut);
  }
}

class SocketStream final : public Stream {
 public:
  SocketStream(SOCKET s, std::string peer) : s_(s), peer_(std::move(peer)) {}
  ~SocketStream() override { close(); }

  Result<std::size_t> readSome(char* buf, std::size_t n, const Cancel& c) override {
    if (s_ == INVALID_SOCKET) return fail("use of closed connection");
    int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    for (;;) {
      int got = ::recv(s_, buf, want, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return fail(linkError("read from", peer_, Error(wsaText(err))));
      if (auto st = waitReady(s_, Want::read, c); !st) return fail(linkError("read from", peer_, st.error()));
    }
  }

  Status writeAll(std::string_view bytes, const Cancel& c) override {
    if (s_ == INVALID_SOCKET) return fail("use of closed connection");
    while (!bytes.empty()) {
      int put = ::send(s_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
      if (put >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return fail(linkError("write to", peer_, Error(wsaText(err))));
      if (auto st = waitReady(s_, Want::write, c); !st) return fail(linkError("write to", peer_, st.error()));
    }
    return {};
  }

  void close() override {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_;
  std::string peer_;  // for error texts
};

Result<StreamPtr> connectSocket(const addrinfo* a, const std::string& peer, const Cancel& c) {
  SOCKET s = ::WSASocketW(a->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(wsaError("socket", ::WSAGetLastError()));
  auto stream = std::make_unique<SocketStream>(s, peer);
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return fail(wsaError("socket", ::WSAGetLastError()));
  if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(wsaError("connect", err));
    if (auto st = waitReady(s, Want::write, c); !st) return fail(st.error());
    int soErr = 0;
    int len = sizeof soErr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) soErr = ::WSAGetLastError();
    if (soErr != 0) return fail(wsaError("connect", soErr));
  }
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return stream;
}

}  // namespace

Result<StreamPtr> dialEndpoint(const Endpoint& ep, const Cancel& c) {
  if (ep.unixSocket) return fail("connect: UNIX sockets are not used on Windows");
  if (!startWinsock()) return fail("connect: winsock unavailable");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found); rc != 0)
    return fail(wsaError("lookup", rc));
  Error last("connect: no address");
  for (const addrinfo* a = found; a; a = a->ai_next) {
    auto s = connectSocket(a, endpointName(ep), c);
    if (s) {
      ::freeaddrinfo(found);
      return s;
    }
    last = s.error();
  }
  ::freeaddrinfo(found);
  return fail(last);
}

}  // namespace kelvane::device
