// The Windows build's HTTP client (static libcurl with OpenSSL) through real proxies that run
// on the host, and the proxy rule reading the user's setting from the registry.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/error.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "platform/platform.h"
#include "support/local_http_server.h"

namespace kelvane::net {
namespace {

using namespace std::chrono_literals;

const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string env(const char* name) { return platform::getEnv(name); }

// The user's proxy setting as Internet Options writes it; removed again afterwards.
class SystemProxySetting {
 public:
  SystemProxySetting(const std::string& server, DWORD enable) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr);
    std::wstring text(server.begin(), server.end());
    RegSetValueExW(key_, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
  }
  ~SystemProxySetting() {
    RegDeleteValueW(key_, L"ProxyServer");
    RegDeleteValueW(key_, L"ProxyEnable");
    RegCloseKey(key_);
  }

 private:
  HKEY key_ = nullptr;
};

class WindowsHttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("KELVANE_TEST_HTTP_PROXY").empty()) << "run through with_proxies.py";
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) platform::unsetEnv(name);
    srv.server.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr + "|" + req.get_header_value("Via"), "text/plain");
    });
    srv.server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("x", 1);
        while (!released && sink.is_writable()) std::this_thread::sleep_for(10ms);
        sink.done();
        return true;
      });
    });
    srv.start();
  }
  void TearDown() override {
    released = true;
    srv.stop();
  }

  // GET /peer through `proxy`: "<address the server saw>|<Via header>".
  std::string peerVia(std::optional<std::string> proxy) {
    HttpClient client({.proxy = [&](const std::string&) -> Result<std::optional<std::string>> { return proxy; }});
    auto r = client.get(Cancel(), srv.url("/peer"));
    if (!r) return "error: " + r.error().text();
    auto body = (*r)->readAll(1000);
    return body ? *body : "error: " + body.error().text();
  }

  std::atomic<bool> released{false};
  LocalHttpServer srv;
};

TEST_F(WindowsHttpClient, GoesThroughHttpAndSocksProxiesOrDirect) {
  EXPECT_NE(peerVia(env("KELVANE_TEST_HTTP_PROXY")).find("tinyproxy"), std::string::npos);
  // microsocks connects out from 127.0.0.2: the server sees where the request came from.
  EXPECT_EQ(peerVia(env("KELVANE_TEST_SOCKS_PROXY")).substr(0, 10), "127.0.0.2|");
  EXPECT_EQ(peerVia(std::nullopt), "127.0.0.1|");
}

TEST_F(WindowsHttpClient, TheRegistrySettingChoosesTheProxyWhileItAnswers) {
  std::string socks = env("KELVANE_TEST_SOCKS_PROXY");  // socks5://127.0.0.1:PORT
  std::string hostPort = socks.substr(socks.find("//") + 2);
  {
    SystemProxySetting setting("ftp=127.0.0.1:1;socks=" + hostPort, 1);
    auto chosen = proxyFor("http://example.org/");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, socks);
    EXPECT_EQ(peerVia(*chosen).substr(0, 10), "127.0.0.2|");
    EXPECT_EQ(*proxyFor(srv.url("/peer")), std::nullopt) << "loopback requests stay direct";
  }
  {
    SystemProxySetting disabled("socks=" + hostPort, 0);
    EXPECT_EQ(*proxyFor("http://example.org/"), std::nullopt);
  }
  {
    // A configured proxy that does not answer (a VPN client switched off) is passed over.
    SystemProxySetting down("127.0.0.1:1", 1);
    EXPECT_EQ(*proxyFor("http://example.org/"), std::nullopt);
  }
}

TEST_F(WindowsHttpClient, CancellationEndsAStalledTransferThroughTheProxy) {
  HttpClient client({.proxy = [](const std::string&) -> Result<std::optional<std::string>> {
    return env("KELVANE_TEST_SOCKS_PROXY");
  }});
  Cancel cancel;
  auto r = client.get(cancel, srv.url("/stall"));
  ASSERT_TRUE(r) << r.error().text();
  std::thread([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  }).detach();
  // Without the cancellation this read would wait for the server, which waits for the test.
  auto body = (*r)->readAll(1 << 20);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(errors::cancelled)) << body.error().text();
}

}  // namespace
}  // namespace kelvane::net
