/*
 * Checks dialEndpoint against a loopback TCP listener built directly on Winsock. A connected
 * stream must read what the peer sent and write back to it. A read must give up when the token's
 * deadline passes, and a read must report zero bytes once the peer closes. A second case dials a
 * port whose listener was already closed and expects a quick failure whose text mentions connect.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>

#include "device/endpoint.h"

namespace kelvane::device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 at a port the system picks.
class Listener {
 public:
  Listener() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // Binding with port zero lets the system choose a port, and getsockname reads it back. If any
    // of the three calls fails, port_ stays empty, which the first test asserts against.
    if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s_, 1) == 0 &&
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { close(); }
  void close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  SOCKET accept() { return ::accept(s_, nullptr, nullptr); }
  Endpoint endpoint() const { return {false, "", "127.0.0.1", port_}; }
  const std::string& port() const { return port_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  std::string port_;
};

TEST(DialEndpoint, ReadsWritesWaitsAndSeesTheEnd) {
  Listener l;
  ASSERT_FALSE(l.port().empty());
  Cancel c;
  auto s = dialEndpoint(l.endpoint(), c);
  ASSERT_TRUE(s) << s.error().text();
  SOCKET peer = l.accept();
  char buf[8];

  ASSERT_EQ(::send(peer, "hi", 2, 0), 2);
  auto got = (*s)->readSome(buf, sizeof buf, c);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "hi");
  ASSERT_TRUE((*s)->writeAll("abc", c));
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 3);

  // Nothing to read: the token's deadline ends the wait.
  auto start = Clock::now();
  // The stream stays open, but withTimeout(300ms) should end the wait. The 5 s bound only shows
  // the read did not hang.
  auto none = (*s)->readSome(buf, sizeof buf, c.withTimeout(300ms));
  ASSERT_FALSE(none);
  EXPECT_LT(Clock::now() - start, 5s);

  ::closesocket(peer);
  auto end = (*s)->readSome(buf, sizeof buf, c);
  ASSERT_TRUE(end);
  // After the peer closes, a successful read of zero bytes is how the end of the stream shows.
  EXPECT_EQ(*end, 0u);
}

// No deadline: only the failed connect itself may end the wait.
TEST(DialEndpoint, ARefusedConnectionFailsAtOnce) {
  Listener l;
  Endpoint ep = l.endpoint();
  // Closing the listener after taking its endpoint leaves that port with nothing listening, so the
  // connect is refused.
  l.close();
  Cancel c;
  auto start = Clock::now();
  auto s = dialEndpoint(ep, c);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("connect"), std::string::npos) << s.error().text();
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace kelvane::device
