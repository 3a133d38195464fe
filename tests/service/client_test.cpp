/*
 * Runs ServiceClient against local HTTPS servers from ServiceFixture. It checks key pinning, the
 * TLS version floor, status handling, the size cap on answers, the order in which bases are tried,
 * the retry around a proxy, configuration from the environment and cancellation. Several tests
 * open a log file and count the lines written for a base, because failed attempts can be observed
 * there.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "service_fixture.h"
#include "support/local_proxies.h"

namespace kelvane {
namespace {

using service::ServiceClient;

// Builds a base URL on a loopback port from freeLoopbackPort; the tests use it as a base whose
// attempts fail.
std::string deadBase() { return "https://127.0.0.1:" + std::to_string(freeLoopbackPort()); }

// The lines of the test's log file that name a failed attempt at `base`.
int attemptsLogged(const std::filesystem::path& log, const std::string& base) {
  std::string text = readText(log);
  int n = 0;
  // Counts every occurrence of "service <base>:", starting each new search one byte after the
  // previous match.
  for (std::size_t at = 0; (at = text.find("service " + base + ":", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(ServiceClient, FetchesThroughThePinnedKeyOfASelfSignedCertificate) {
  ServiceFixture svc;
  ASSERT_TRUE(svc.ready());
  writeText(svc.www / "update", R"({"payload":"e30=","sig":""})");
  ServiceClient client(svc.config());
  auto body = client.send(Cancel(), "GET", "/update");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, R"({"payload":"e30=","sig":""})");
  // The request carried the program's name and version.
  EXPECT_NE(readText(svc.dir.path() / "nginx" / "access.log").find("\"Kelvane/1.6.25\""), std::string::npos);
}

// The client holds the first server's pin but reaches the second server. The error is a key
// mismatch, not a missing certificate, because a certificate was presented.
TEST(ServiceClient, RefusesAServerWhoseKeyIsNotPinned) {
  ServiceFixture pinned;
  ServiceFixture other;
  ASSERT_TRUE(pinned.ready() && other.ready());
  writeText(other.www / "catalog", "{}");
  ServiceClient client(pinned.config({other.nginx->base()}));
  auto body = client.send(Cancel(), "GET", "/catalog");
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(service::errors::keyMismatch)) << body.error().text();
  EXPECT_FALSE(body.error().is(service::errors::noCertificate));
}

TEST(ServiceClient, ClientWithoutAValidPinTrustsNoServer) {
  ServiceFixture svc;
  ASSERT_TRUE(svc.ready());
  writeText(svc.www / "catalog", "{}");
  // Three pins are tried: empty, 64 hex digits that are not the server's, and the real pin without
  // its first two characters. Each gives a key mismatch.
  for (std::string pin : {std::string(), std::string(64, 'A'), svc.pin.substr(2)}) {
    auto config = svc.config();
    config.pinHex = pin;
    ServiceClient client(config);
    auto body = client.send(Cancel(), "GET", "/catalog");
    ASSERT_FALSE(body) << pin;
    EXPECT_TRUE(body.error().is(service::errors::keyMismatch)) << body.error().text();
  }
}

TEST(ServiceClient, RefusesTLS11) {
  // OpenSSL only speaks TLS 1.1 at security level 0.
  ServiceFixture old({.protocols = "TLSv1.1", .ciphers = "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(old.ready());
  writeText(old.www / "catalog", "{}");
  {
    // The server does answer TLS 1.1, so the refusal below is the client's.
    CURL* h = curl_easy_init();
    std::string url = old.nginx->base() + "/catalog";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // Minimum and maximum are both TLS 1.1, peer and host checks are off, and the cipher list is
    // at security level 0. The write callback accepts and discards the body.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_1) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  }
  ServiceClient client(old.config());
  auto body = client.send(Cancel(), "GET", "/catalog");
  ASSERT_FALSE(body);
  // The failure is not a key mismatch, so it happened before the pin was checked.
  EXPECT_FALSE(body.error().is(service::errors::keyMismatch)) << body.error().text();
}

TEST(ServiceClient, OnlyStatus200Succeeds) {
  ServiceFixture svc;
  ASSERT_TRUE(svc.ready());
  ServiceClient client(svc.config());
  struct Case {
    const char* path;
    const char* error;
  };
  // A 204 fails too: any status but 200 is an error whose text is the status alone.
  for (const Case& c : {Case{"/no-content", "HTTP 204"}, Case{"/missing", "HTTP 404"}}) {
    auto body = client.send(Cancel(), "GET", c.path);
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(body.error().text(), c.error);
  }
}

TEST(ServiceClient, CutsAnAnswerAt4MiB) {
  ServiceFixture svc;
  ASSERT_TRUE(svc.ready());
  // The file is one byte over the cap, with 'y' at the last position that is kept. A body ending
  // in 'y' shows the answer was cut to its first kMaxAnswer bytes instead of refused. A file of
  // exactly the cap comes back whole.
  std::string big(service::kMaxAnswer + 1, 'x');
  big[service::kMaxAnswer - 1] = 'y';
  writeText(svc.www / "catalog", big);
  writeText(svc.www / "exact", big.substr(0, service::kMaxAnswer));
  ServiceClient client(svc.config());
  auto body = client.send(Cancel(), "GET", "/catalog");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->size(), service::kMaxAnswer);
  EXPECT_EQ(body->back(), 'y');
  auto exact = client.send(Cancel(), "GET", "/exact");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), service::kMaxAnswer);
}

TEST(ServiceClient, RotationStartsFromTheLastGoodBase) {
  ServiceFixture svc;
  ASSERT_TRUE(svc.ready());
  writeText(svc.www / "catalog", "{}");
  auto log = svc.dir.path() / "kelvane.log";
  ASSERT_TRUE(openLog(log));
  const std::string first = deadBase();
  const std::string third = deadBase();
  ServiceClient client(svc.config({first, svc.nginx->base(), third}));

  // The dead first base is tried once, then the fixture's base answers and good() becomes its
  // index 1; the third base is never tried.
  ASSERT_TRUE(client.send(Cancel(), "GET", "/catalog"));
  EXPECT_EQ(client.good(), 1u);
  EXPECT_EQ(attemptsLogged(log, first), 1);
  EXPECT_EQ(attemptsLogged(log, third), 0);

  // The good base stays first: no attempt at the dead first base any more.
  ASSERT_TRUE(client.send(Cancel(), "GET", "/catalog"));
  EXPECT_EQ(attemptsLogged(log, first), 1);

  // Once it fails too, the order is second, third, first, and a failure moves nothing.
  const std::string second = svc.nginx->base();
  svc.nginx->stop();
  auto body = client.send(Cancel(), "GET", "/catalog");
  ASSERT_FALSE(body);
  EXPECT_EQ(client.good(), 1u);
  std::string text = readText(log);
  // rfind takes each base's latest line, so the three positions show the order within the last,
  // failing send.
  auto at2 = text.rfind("service " + second + ":");
  auto at3 = text.rfind("service " + third + ":");
  auto at1 = text.rfind("service " + first + ":");
  ASSERT_NE(at2, std::string::npos);
  EXPECT_LT(at2, at3);
  EXPECT_LT(at3, at1);
  EXPECT_NE(at1, std::string::npos);
}

TEST(ServiceClient, TriesEachBaseAgainDirectlyWhenAProxyIsLive) {
  LocalProxy proxy = LocalProxy::http();
  ASSERT_TRUE(proxy.running());
  TempDir dir;
  auto log = dir.path() / "kelvane.log";
  ASSERT_TRUE(openLog(log));
  const std::string dead = deadBase();
  ServiceClient client(service::ServiceConfig{{dead}, "", std::string(64, '0'), "1.6.25"});

  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  // With no proxy in the environment, the dead base gets exactly one attempt.
  ASSERT_FALSE(client.send(Cancel(), "GET", "/catalog"));
  EXPECT_EQ(attemptsLogged(log, dead), 1);

  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  // With a live proxy set, the same send logs two more attempts at the one base, bringing the
  // count to 3.
  ASSERT_FALSE(client.send(Cancel(), "GET", "/catalog"));
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(attemptsLogged(log, dead), 3);
}

TEST(ServiceClient, WithoutBasesMakesNoRequest) {
  ServiceClient client(service::ServiceConfig{{}, "", "", "1.6.25"});
  EXPECT_FALSE(client.configured());
  auto body = client.send(Cancel(), "GET", "/catalog");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "no service is configured");
}

TEST(ServiceClient, EnvironmentBaseLosesItsTrailingSlashes) {
  ServiceFixture svc;
  ASSERT_TRUE(svc.ready());
  writeText(svc.www / "update", "release");
  ::setenv("KELVANE_SERVICE_API", (svc.nginx->base() + "///").c_str(), 1);
  auto config = service::serviceConfigFromBuild();
  ::unsetenv("KELVANE_SERVICE_API");
  ASSERT_EQ(config.apis, std::vector<std::string>{svc.nginx->base()});
  config.pinHex = svc.pin;
  ServiceClient client(config);
  auto body = client.send(Cancel(), "GET", "/update");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "release");
}

TEST(ServiceClient, CancellationEndsASend) {
  ServiceFixture svc;
  ASSERT_TRUE(svc.ready());
  ServiceClient client(svc.config());
  Cancel c;
  // The token is cancelled before send is called. The error carries the general cancelled code,
  // not a service one.
  c.cancel();
  auto body = client.send(c, "GET", "/catalog");
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(kelvane::errors::cancelled));
}

}  // namespace
}  // namespace kelvane
