/*
 * Checks how the program picks an HTTPS proxy. proxyURL turns a raw setting into one URL, and
 * isLoopbackHost decides which hosts never go through a proxy. liveProxy and proxyFor read
 * HTTPS_PROXY or https_proxy from the environment and give a proxy only when one is really
 * listening there. The live cases start real local proxies and clear both variables around each
 * case.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "net/proxy.h"
#include "support/local_proxies.h"

namespace kelvane::net {
namespace {

TEST(ProxyURL, ReadsEveryFormOfTheSetting) {
  struct Case {
    const char* setting;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"proxy:3128", "http://proxy:3128"},
      {"  proxy:3128\t", "http://proxy:3128"},
      {"https://p:8443", "https://p:8443"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"http=p1:80;https=p2:443", "http://p2:443"},
      {"HTTP=p1:80; ftp=x:21", "http://p1:80"},
      {"http=p1:80;http=p3:81", "http://p3:81"},
      {"https=;http=p1:80", "http://p1:80"},
      {"ftp=x:21;socks=s:1080", "socks5://s:1080"},
      {"ftp=x:21;gopher=g:70", ""},
      {"noequals;https=https://p:1", "https://p:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyURL(c.setting), c.want) << c.setting;
}

TEST(ProxyFor, LoopbackHostsNeverUseAProxy) {
  // The whole 127.x.x.x range and its IPv4-mapped IPv6 form count as loopback; "localhost.example"
  // shows that only the exact name matches.
  for (const char* h : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"128.0.0.1", "example.org", "::2", "localhost.example", "10.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

// Clearing both spellings keeps the caller's own environment, or a previous case, from choosing a
// proxy here.
class LiveProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(LiveProxyTest, UsesARunningProxyAndIgnoresOneThatIsDown) {
  LocalProxy http = LocalProxy::http();
  LocalProxy socks = LocalProxy::socks();
  ASSERT_TRUE(http.running() && socks.running());

  EXPECT_EQ(liveProxy(), "");  // nothing configured

  ::setenv("https_proxy", ("127.0.0.1:" + std::to_string(http.port())).c_str(), 1);
  // The bare host:port comes back in the same form as the running proxy's own URL, so the setting
  // is normalised before it is returned.
  EXPECT_EQ(liveProxy(), http.url());
  // The upper-case name wins over the lower-case one.
  ::setenv("HTTPS_PROXY", socks.url().c_str(), 1);
  EXPECT_EQ(liveProxy(), socks.url());

  // The outer result says whether the choice could be made; an empty inner value means connect
  // directly.
  auto chosen = proxyFor("https://api.github.com/repos/x");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->value_or(""), socks.url());
  for (const char* local : {"http://localhost:27015/", "http://127.0.0.1:9/x", "http://[::1]:8080/"}) {
    auto p = proxyFor(local);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->has_value()) << local;
  }

  // The setting still names the stopped proxy, yet nothing is returned, so the proxy is probed and
  // not just read.
  socks.stop();
  EXPECT_EQ(liveProxy(), "");
  auto direct = proxyFor("https://api.github.com/repos/x");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->has_value());
}

TEST_F(LiveProxyTest, ASettingWithoutAPortOrHostGivesNoProxy) {
  for (const char* setting : {"http://127.0.0.1", "http://", "http://:8080", "::::"}) {
    ::setenv("HTTPS_PROXY", setting, 1);
    EXPECT_EQ(liveProxy(), "") << setting;
  }
}

TEST_F(LiveProxyTest, ProbeGivesUpAfterItsTimeLimit) {
  // A listener whose accept queue is full: new connections neither open nor are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  // Non-blocking connects never wait here, and with a backlog of 0 they fill the accept queue.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(liveProxy(std::chrono::milliseconds(150)), "");
  // Without the limit the unanswered connection would wait for the system's minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  for (int c : fillers) ::close(c);
  ::close(fd);
}

}  // namespace
}  // namespace kelvane::net
