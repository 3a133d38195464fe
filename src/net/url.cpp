/*
 * Splits a URL into its parts with libcurl's URL API and joins host and port back together. IPv6
 * hosts lose their brackets in URLParts and get them back in hostPort.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

namespace kelvane::net {

namespace {
// Frees the libcurl handle when the unique_ptr in parseURL goes out of scope, on every return
// path.
struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  // A part the URL lacks, such as the user or the port, reads as empty. Nothing is decoded, so
  // percent-escapes stay.
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value) return "";
  std::string s = value;
  curl_free(value);
  return s;
}
}  // namespace

std::optional<URLParts> parseURL(const std::string& text) {
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  URLParts out;
  out.scheme = part(u.get(), CURLUPART_SCHEME);
  out.user = part(u.get(), CURLUPART_USER);
  out.password = part(u.get(), CURLUPART_PASSWORD);
  out.host = part(u.get(), CURLUPART_HOST);
  out.port = part(u.get(), CURLUPART_PORT);
  // E.g. "[::1]" becomes "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return std::nullopt;
  return out;
}

std::string hostPort(const URLParts& u) {
  // A colon in the host marks IPv6: "::1" with port "8080" gives "[::1]:8080".
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.port.empty() ? host : host + ":" + u.port;
}

}  // namespace kelvane::net
