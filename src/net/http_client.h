// The program's outbound HTTP(S) client on libcurl. Every request asks the client's proxy
// function which proxy to take (each redirect hop asks again), follows redirects, and ends at
// once when the caller's cancellation fires. Bodies are streamed: nothing is held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace kelvane::net {

// The proxy for one request URL: a proxy URL, nothing for a direct connection, or an error
// that fails the request.
using ProxyFunc = std::function<Result<std::optional<std::string>>(const std::string& url)>;

struct Header {
  std::string name;
  std::string value;
};

// A response whose body may still be arriving. Destroying it ends the transfer.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  // The final URL after redirects.
  virtual const std::string& url() const = 0;
  // The announced body size, when the server announced one.
  virtual std::optional<std::int64_t> contentLength() const = 0;
  // Up to `n` bytes of the body; 0 at its end.
  [[nodiscard]] virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // The rest of the body; fails when it is longer than `limit` bytes.
  [[nodiscard]] Result<std::string> readAll(std::size_t limit);
  // At most `limit` bytes of the body; the rest is left unread.
  [[nodiscard]] Result<std::string> readUpTo(std::size_t limit);
};

struct ClientOptions {
  ProxyFunc proxy;  // empty: always direct
  std::chrono::seconds connectTimeout{30};
  int maxRedirects = 10;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // Replaces the proxy function for requests that start from now on.
  void setProxy(ProxyFunc proxy);

  // GET `url`; the response is returned whatever its status, once its headers are in.
  [[nodiscard]] Result<std::unique_ptr<Response>> get(const Cancel& cancel, const std::string& url,
                                                      const std::vector<Header>& headers = {}) const;

 private:
  mutable std::mutex mu_;  // guards options_.proxy
  ClientOptions options_;
};

// The process-wide client that plain requests use (its proxy rule is installed at start-up).
HttpClient& defaultClient();

// The User-Agent of the program's plain requests.
inline constexpr const char* kUserAgent = "Kelvane";

// GET with "User-Agent: Kelvane" through the default client. Only status 200 succeeds; any
// other fails with "HTTP <status>: <url>". The caller's cancellation bounds the request.
[[nodiscard]] Result<std::unique_ptr<Response>> httpGet(const Cancel& cancel, const std::string& url);

}  // namespace kelvane::net
