#include "service/service.h"

#include <curl/curl.h>

#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "net/curl_init.h"
#include "net/proxy.h"
#include "net/url.h"
#include "plist/base64.h"

namespace kelvane::service {

namespace errors {
const ErrorKind noCertificate{ErrorCode::noCertificate, "service sent no certificate"};
const ErrorKind keyMismatch{ErrorCode::keyMismatch, "service key does not match"};
const ErrorKind badSignature{ErrorCode::badSignature, "bad signature"};
}  // namespace errors

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 2n hex digits as n bytes; empty when the text is not exactly that.
std::string hexBytes(std::string_view hex, std::size_t n) {
  if (hex.size() != 2 * n) return {};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The pin in libcurl's form. Only lower-case hex is a pin, so that a mistyped setting pins
// nothing at all rather than something else; and a client without a pin refuses every server.
std::string curlPin(std::string_view pinHex) {
  for (char c : pinHex)
    if (c >= 'A' && c <= 'F') return {};
  std::string digest = hexBytes(pinHex, 32);
  if (digest.empty()) return {};
  std::string b64;
  plist::detail::appendBase64(b64, digest);
  return "sha256//" + b64;
}

struct Transfer {
  std::string body;
  bool cut = false;
  Cancel cancel;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::size_t room = kMaxAnswer - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // ends the transfer; the first kMaxAnswer bytes are the answer
  }
  t->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel.done() ? 1 : 0;
}

// The transport error of a failed attempt; the two pin failures keep their own kinds.
Error attemptError(const std::string& url, CURLcode rc, const char* detail) {
  if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) return Error::prefixed(url + ": ", Error(errors::keyMismatch));
  std::string text = detail[0] ? detail : curl_easy_strerror(rc);
  // libcurl's words when the handshake ended without a server certificate.
  if (contains(text, "couldn't get peer certificate") || contains(text, "no peer certificate"))
    return Error::prefixed(url + ": ", Error(errors::noCertificate));
  return Error(url + ": " + text);
}

}  // namespace

ServiceClient::ServiceClient(ServiceConfig config)
    : apis_(std::move(config.apis)),
      pub_(hexBytes(config.publicKeyHex, 32)),
      pin_(curlPin(config.pinHex)),
      userAgent_("Kelvane/" + config.version) {}

std::size_t ServiceClient::good() const {
  MutexLock lock(mu_);
  return good_;
}

namespace {

// One attempt: `proxy` empty for a direct connection.
Result<std::string> tryOnce(const Cancel& cancel, const std::string& method, const std::string& url,
                            std::string_view body, const std::optional<std::string>& proxy, const std::string& pin,
                            const std::string& userAgent) {
  if (auto e = cancel.error()) return fail(Error::prefixed(url + ": ", *e));
  net::initCurl();
  CURL* h = curl_easy_init();
  if (!h) return fail(url + ": cannot set up the transfer");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("User-Agent: " + userAgent).c_str());
  Transfer t{{}, false, cancel};
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kAttemptLimit).count()));
  // An empty proxy also stops libcurl from reading proxy variables on its own.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // The service's key is pinned: certificate authorities and host names play no part, and a
  // client without a valid pin trusts no server at all.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.empty() ? "sha256//" : pin.c_str());
  // With chain checks off libcurl would take a handshake without any certificate and skip the
  // pin; suites without a server certificate are therefore never offered.
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:!aNULL:!eNULL:!PSK:!SRP");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (auto e = cancel.error()) return fail(Error::prefixed(url + ": ", *e));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) return fail(attemptError(url, rc, errbuf));
  if (status != 200) return fail("HTTP " + std::to_string(status));
  return std::move(t.body);
}

}  // namespace

Result<std::string> ServiceClient::send(const Cancel& cancel, std::string_view method, std::string_view path,
                                        std::string_view body) {
  if (apis_.empty()) return fail("no service is configured");
  std::size_t start = good();
  std::optional<Error> last;
  for (std::size_t i = 0; i < apis_.size(); ++i) {
    std::size_t index = (start + i) % apis_.size();
    const std::string url = apis_[index] + std::string(path);
    // A configured proxy is used only while it answers; the probe runs once per base.
    // The proxied attempt follows the proxy rule (loopback hosts go direct); with a live proxy
    // a direct attempt follows it, for networks where the proxy itself cannot reach the service.
    std::string live = net::liveProxy();
    auto parts = net::parseURL(url);
    std::optional<std::string> proxied;
    if (!live.empty() && !(parts && net::isLoopbackHost(parts->host))) proxied = live;
    std::vector<std::optional<std::string>> routes{proxied};
    if (!live.empty()) routes.emplace_back(std::nullopt);
    for (const auto& route : routes) {
      auto r = tryOnce(cancel, std::string(method), url, body, route, pin_, userAgent_);
      if (r) {
        MutexLock lock(mu_);
        good_ = index;
        return r;
      }
      logLine("service " + apis_[index] + (route ? " through the proxy" : "") + ": " + r.error().text());
      last = r.error();
      if (cancel.done()) return fail(*last);
    }
  }
  return fail(*last);
}

std::unique_ptr<ServiceClient> newServiceClient() {
  auto client = std::make_unique<ServiceClient>(serviceConfigFromBuild());
  if (!client->configured()) logLine("service: no service is configured; the built-in catalog is used alone");
  return client;
}

}  // namespace kelvane::service
