/*
 * Tests httpGet and HttpClient against a local server. Its routes serve a plain body, echo the
 * User-Agent, echo the peer address with any Via header, return a 404, form redirect chains and a
 * loop, stream an 8 MiB chunked body, and stall after one byte. Responses are read through read
 * and a bounded readAll, and cancellation and timeouts come from the Cancel passed with each
 * request. The proxy tests start local HTTP or SOCKS proxies and pick them through the client's
 * proxy callback, which is asked once per URL, including each redirect hop. TearDown sets released
 * before stopping the server so that a stalled handler can return.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "net/proxy.h"
#include "support/local_http_server.h"
#include "support/local_proxies.h"

namespace kelvane::net {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv.server;
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    s.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    s.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      // Replying "address|Via" shows both where the request came from and whether an HTTP proxy
      // added a Via header.
      res.set_content(req.remote_addr + "|" + req.get_header_value("Via"), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    s.Get("/hop2", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop", 301); });
    // Redirects to itself, so only the client's redirect limit ends it.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    // 8 MiB in 64 KiB pieces, with no length announced.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // Each 64 KiB piece is one letter chosen by (offset >> 16) % 26: offset 65536 gives 'b', and
      // piece 26 wraps back to 'a'. 128 pieces make 8 MiB.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= (8u << 20)) {
          sink.done();
          return true;
        }
        std::string piece(65536, static_cast<char>('a' + (offset >> 16) % 26));
        return sink.write(piece.data(), piece.size());
      });
    });
    // Headers and one byte, then nothing until the test ends.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        // After the first byte, the handler holds the response open until TearDown sets released
        // or the client goes away.
        if (offset == 0) return sink.write("x", 1);
        while (!released && sink.is_writable()) std::this_thread::sleep_for(10ms);
        sink.done();
        return true;
      });
    });
    srv.start();
  }
  void TearDown() override {
    // Releasing first lets a handler parked in the stall loop return, so stop is not held up by
    // it.
    released = true;
    srv.stop();
  }

  // Atomic because the server thread reads it while the test thread sets it.
  std::atomic<bool> released{false};
  LocalHttpServer srv;
};

TEST_F(HttpClientTest, GetSendsUserAgentAndReadsBody) {
  auto r = httpGet(Cancel(), srv.url("/agent"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status(), 200);
  auto body = (*r)->readAll(1 << 20);
  ASSERT_TRUE(body);
  // "Kelvane" is the User-Agent the client sends.
  EXPECT_EQ(*body, "Kelvane");
}

TEST_F(HttpClientTest, OnlyStatus200Succeeds) {
  auto r = httpGet(Cancel(), srv.url("/missing"));
  ASSERT_FALSE(r);
  // The error text joins the status with the requested URL.
  EXPECT_EQ(r.error().text(), "HTTP 404: " + srv.url("/missing"));
}

TEST_F(HttpClientTest, FollowsRedirectsAndStopsRedirectLoops) {
  auto r = httpGet(Cancel(), srv.url("/hop2"));
  ASSERT_TRUE(r) << r.error().text();
  // url() gives the final URL after /hop2 -> /hop -> /ok.
  EXPECT_EQ((*r)->url(), srv.url("/ok"));
  EXPECT_EQ(*(*r)->readAll(100), "hello");

  auto loop = httpGet(Cancel(), srv.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos) << loop.error().text();
}

TEST_F(HttpClientTest, StreamsLargeBodiesAndBoundsReadAll) {
  auto r = httpGet(Cancel(), srv.url("/big"));
  ASSERT_TRUE(r);
  std::size_t total = 0;
  // A read may return fewer bytes than asked, and zero means the end. Each byte is checked against
  // the server's pattern using the running total.
  char buf[262144];
  bool allMatch = true;
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i)
      allMatch = allMatch && buf[i] == static_cast<char>('a' + ((total + i) >> 16) % 26);
    total += *n;
  }
  EXPECT_EQ(total, 8u << 20);
  EXPECT_TRUE(allMatch);

  auto again = httpGet(Cancel(), srv.url("/big"));
  ASSERT_TRUE(again);
  // A 1 MiB cap on an 8 MiB body fails with an error mentioning "exceeds".
  auto bounded = (*again)->readAll(1 << 20);
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().text().find("exceeds"), std::string::npos);
}

TEST_F(HttpClientTest, CancellationEndsAStalledTransferAtOnce) {
  Cancel cancel;
  auto r = httpGet(cancel, srv.url("/stall"));
  ASSERT_TRUE(r) << r.error().text();
  char buf[16];
  // The first read returns the single byte the stall route sends.
  ASSERT_EQ(*(*r)->read(buf, sizeof buf), 1u);
  // The test relies on this copy of the Cancel sharing its cancellation with the one given to
  // httpGet.
  std::thread([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  }).detach();
  auto started = std::chrono::steady_clock::now();
  auto n = (*r)->read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(errors::cancelled));
  // The transfer waits in poll for up to a second; a cancellation must not wait for that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);

  // Long enough for the request and its first byte on a busy machine; the stall outlasts it.
  auto timed = httpGet(Cancel().withTimeout(2s), srv.url("/stall"));
  ASSERT_TRUE(timed);
  (*timed)->read(buf, 1);
  // The first byte has been consumed, so this read meets the stall and ends as timedOut once the
  // 2-second limit passes.
  auto t = (*timed)->read(buf, sizeof buf);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(errors::timedOut));
}

TEST_F(HttpClientTest, ConnectionFailureIsAnErrorValue) {
  // Nothing listens on this loopback port, so the connection fails and the error names the host. A
  // file URL fails as well.
  int port = freeLoopbackPort();
  auto r = httpGet(Cancel(), "http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("127.0.0.1"), std::string::npos) << r.error().text();
  auto bad = httpGet(Cancel(), "file:///etc/passwd");
  EXPECT_FALSE(bad);
}

TEST_F(HttpClientTest, RequestsGoThroughTheChosenHttpProxy) {
  LocalProxy proxy = LocalProxy::http();
  ASSERT_TRUE(proxy.running());
  // The callback returns the HTTP proxy for every URL, and the reply's Via header names tinyproxy.
  HttpClient client({.proxy = [&](const std::string&) -> Result<std::optional<std::string>> { return proxy.url(); }});
  auto r = client.get(Cancel(), srv.url("/peer"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE((*(*r)->readAll(1000)).find("tinyproxy"), std::string::npos);

  // With the proxy stopped, the same client fails instead of going direct.
  proxy.stop();
  EXPECT_FALSE(client.get(Cancel(), srv.url("/peer")));
}

TEST_F(HttpClientTest, RequestsGoThroughTheChosenSocksProxy) {
  // microsocks connects out from 127.0.0.2, so the server sees where the request came from.
  LocalProxy proxy = LocalProxy::socks("127.0.0.2");
  ASSERT_TRUE(proxy.running());
  HttpClient client({.proxy = [&](const std::string&) -> Result<std::optional<std::string>> { return proxy.url(); }});
  auto r = client.get(Cancel(), srv.url("/peer"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*(*r)->readAll(1000)).substr(0, 10), "127.0.0.2|");

  HttpClient direct;
  auto d = direct.get(Cancel(), srv.url("/peer"));
  ASSERT_TRUE(d);
  // The default client connects directly, from 127.0.0.1.
  EXPECT_EQ((*(*d)->readAll(1000)).substr(0, 10), "127.0.0.1|");
}

TEST_F(HttpClientTest, TheProxyRuleSendsLoopbackRequestsDirect) {
  LocalProxy proxy = LocalProxy::http();
  ASSERT_TRUE(proxy.running());
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  // HTTPS_PROXY is unset right after the request, before any assertion can stop the test with it
  // still set. An empty Via in the reply shows that proxyFor sent the loopback request direct.
  HttpClient client({.proxy = proxyFor});
  auto r = client.get(Cancel(), srv.url("/peer"));
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*(*r)->readAll(1000), "127.0.0.1|");  // no Via: the proxy was not used
}

TEST_F(HttpClientTest, EachRedirectHopAsksForItsProxy) {
  std::vector<std::string> asked;
  HttpClient client({.proxy = [&](const std::string& url) -> Result<std::optional<std::string>> {
    asked.push_back(url);
    return std::nullopt;
  }});
  ASSERT_TRUE(client.get(Cancel(), srv.url("/hop2")));
  // Each hop asks the callback once, in order.
  EXPECT_EQ(asked, (std::vector<std::string>{srv.url("/hop2"), srv.url("/hop"), srv.url("/ok")}));

  HttpClient refusing(
      {.proxy = [](const std::string&) -> Result<std::optional<std::string>> { return fail("no proxy today"); }});
  // A failing proxy callback fails the request with its own text.
  auto r = refusing.get(Cancel(), srv.url("/ok"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no proxy today"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::net
