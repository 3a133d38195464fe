#include "request.h"

#include <charconv>
#include <thread>

#include "platform/connection.h"
#include "timed_server.h"

namespace kelvane::api {

// Looks at the client's connection five times a second for a close or reset. Only a peek:
// the socket belongs to the thread that answers on it, and whatever the client sends next
// (a pipelined request) stays there for that thread to read.
class Request::ClientWatch {
 public:
  explicit ClientWatch(std::intptr_t sock) {
    if (sock < 0) return;  // not a request of the server (tests of the routes)
    thread_ = std::thread([this, sock] {
      while (stop_.sleepFor(std::chrono::milliseconds(200))) {
        if (platform::peerClosed(sock)) {
          gone_.cancel();
          return;
        }
      }
    });
  }
  ~ClientWatch() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  const Cancel& gone() const { return gone_; }

 private:
  Cancel gone_;
  Cancel stop_;
  std::thread thread_;
};

Request::Request(const httplib::Request& http, const httplib::ContentReader* reader)
    : http_(http),
      reader_(http.has_header("Content-Length") || http.has_header("Transfer-Encoding") ? reader : nullptr) {}

Request::~Request() = default;

const Cancel& Request::untilClientLeaves() {
  if (!watch_) watch_ = std::make_unique<ClientWatch>(connection::socket());
  return watch_->gone();
}

std::string Request::body(std::size_t limit, bool& truncated) {
  truncated = false;
  if (aborted_) return {};
  if (consumed_ || !reader_) {
    consumed_ = true;
    if (http_.body.size() > limit) {
      truncated = true;
      return http_.body.substr(0, limit);
    }
    return http_.body;
  }
  std::string out;
  bool ok = (*reader_)([&](const char* data, std::size_t n) {
    std::size_t room = limit - out.size();
    out.append(data, std::min(n, room));
    if (n > room) {
      truncated = true;
      return false;
    }
    return true;
  });
  consumed_ = ok && !truncated;
  aborted_ = !consumed_;
  return out;
}

Result<nlohmann::json> Request::json() {
  bool truncated = false;
  std::string data = body(bodyLimit_, truncated);
  return decodeBody(data, truncated);
}

std::optional<std::uint64_t> Request::declaredLength() const {
  if (!http_.has_header("Content-Length") || http_.has_header("Transfer-Encoding")) return std::nullopt;
  std::string text = http_.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A length that cannot be read counts as too large for any limit.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return UINT64_MAX;
  return n;
}

Status Request::stream(const std::function<bool(std::string_view)>& sink) {
  if (aborted_ || consumed_) return fail("request body: already read");
  if (!reader_) {
    consumed_ = true;
    if (!http_.body.empty()) sink(http_.body);
    return {};
  }
  bool stopped = false;
  bool ok = (*reader_)([&](const char* data, std::size_t n) {
    stopped = !sink(std::string_view(data, n));
    return !stopped;
  });
  consumed_ = ok;
  aborted_ = !ok;
  if (!ok && !stopped) return fail("request body: the connection ended before the body did");
  return {};
}

Result<Fields> Request::fields() {
  auto value = json();
  if (!value) return fail(value.error());
  return requestFields(std::move(*value));
}

bool Request::drain() {
  if (consumed_ || !reader_) return true;
  if (aborted_) return false;
  bool truncated = false;
  body(1 << 20, truncated);
  return !truncated && consumed_;
}

void plain(httplib::Response& res, int status, const char* message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void writeJSON(httplib::Response& res, const nlohmann::ordered_json& value) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(jsonText(value), "application/json; charset=utf-8");
}

void writeJSON(httplib::Response& res, const nlohmann::json& value) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(jsonText(value), "application/json; charset=utf-8");
}

void writeJSONText(httplib::Response& res, std::string text) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // Moved in rather than through set_content, which copies: the state document grows with the
  // library and is asked for every 1.5 s.
  res.body = std::move(text);
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

}  // namespace kelvane::api
