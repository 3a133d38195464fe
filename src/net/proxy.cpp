/*
 * Turns a proxy setting into a proxy URL and decides, per request, whether to use it. proxyFor
 * skips loopback hosts. Then liveProxy reads the environment or the system setting, parses it
 * through proxyURL and parseURL, and probes the proxy with a bare TCP connect. Only a proxy that
 * answered is returned, rebuilt by normalised. installProxyRule hands proxyFor to the default
 * client, so every request and every redirect hop repeats the probe.
 */
#include "net/proxy.h"

#include <curl/curl.h>

#include <map>

#include "core/text.h"
#include "net/curl_init.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/internet.h"
#include "platform/platform.h"

namespace kelvane::net {

namespace {

// Splits at every separator and keeps empty pieces: "a;;b" gives "a", "", "b", and an empty text
// gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Only A to Z change, by adding 32; every other byte, UTF-8 included, stays as it is.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The proxy URL in its plain form: scheme://[user[:password]@]host:port.
std::string normalised(const URLParts& u) {
  std::string out = u.scheme + "://";
  if (!u.user.empty() || !u.password.empty()) {
    out += u.user;
    if (!u.password.empty()) out += ":" + u.password;
    out += "@";
  }
  return out + hostPort(u);
}

bool acceptsConnection(const URLParts& u, std::chrono::milliseconds probe) {
  initCurl();
  CURL* h = curl_easy_init();
  if (!h) return false;
  // Only the TCP connection is made; libcurl resolves the name within the same time limit.
  std::string target = "http://" + hostPort(u) + "/";
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // An empty proxy makes libcurl connect directly even when proxy variables are set, so the probe
  // reaches the proxy itself instead of going through one.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(probe.count()));
  // With CONNECT_ONLY the call returns once the TCP connection stands, fails or times out; no
  // request is sent.
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc == CURLE_OK;
}

}  // namespace

std::string proxyURL(std::string_view setting) {
  std::string s = trimSpace(setting);
  if (s.find('=') == std::string::npos) {
    if (s.empty()) return "";
    if (s.find("://") == std::string::npos) return "http://" + s;
    return s;
  }
  std::map<std::string, std::string> byName;
  for (const auto& piece : split(s, ';')) {
    std::string p = trimSpace(piece);
    auto eq = p.find('=');
    if (eq == std::string::npos) continue;
    // Keys are lower-cased, and a repeated key keeps its last value.
    byName[lowerASCII(p.substr(0, eq))] = p.substr(eq + 1);
  }
  for (const char* name : {"https", "http"})
    if (auto it = byName.find(name); it != byName.end() && !it->second.empty()) return proxyURL(it->second);
  if (auto it = byName.find("socks"); it != byName.end() && !it->second.empty()) return "socks5://" + it->second;
  return "";
}

std::string liveProxy(std::chrono::milliseconds probe) {
  std::string setting = platform::getEnv("HTTPS_PROXY");
  if (setting.empty()) setting = platform::getEnv("https_proxy");
  if (setting.empty()) setting = platform::systemProxy();
  auto u = parseURL(proxyURL(setting));
  // Without a port there is nothing to connect to, so the proxy is not used.
  if (!u || u->port.empty()) return "";
  return acceptsConnection(*u, probe) ? normalised(*u) : "";
}

bool isLoopbackHost(std::string_view host) {
  if (iequalsASCII(host, "localhost")) return true;
  auto ip = platform::parseIPAddress(std::string(host));
  if (!ip) return false;
  const auto& b = *ip;
  bool v4mapped = true;
  for (int i = 0; i < 10; ++i) v4mapped = v4mapped && b[i] == 0;
  v4mapped = v4mapped && b[10] == 0xff && b[11] == 0xff;
  if (v4mapped) return b[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

Result<std::optional<std::string>> proxyFor(const std::string& requestURL) {
  // Loopback requests return before the probe, so they never wait for it.
  if (auto u = parseURL(requestURL); u && isLoopbackHost(u->host)) return std::nullopt;
  // Each call probes anew, so a request may wait up to kProxyProbe before it starts.
  std::string live = liveProxy();
  if (live.empty()) return std::nullopt;
  if (!parseURL(live)) return fail("proxy: invalid proxy URL");  // the URL may carry a password
  return live;
}

void installProxyRule() { defaultClient().setProxy(proxyFor); }

}  // namespace kelvane::net
