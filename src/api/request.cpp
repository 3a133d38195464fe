#include "request.h"

namespace kelvane::api {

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
  std::string data = body(kMaxRequestBody, truncated);
  return decodeBody(data, truncated);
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
