// One request as the handlers see it: httplib's request plus a body that is read only on
// demand and never beyond the limit that the handler asks for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "core/cancel.h"
#include "core/error.h"
#include "json.h"

namespace kelvane::api {

class Request {
 public:
  // A request without Content-Length and Transfer-Encoding has no body; httplib would wait
  // for the connection to close instead, so its reader is not used then.
  Request(const httplib::Request& http, const httplib::ContentReader* reader);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const httplib::Request& http() const { return http_; }
  const std::string& path() const { return http_.path; }
  const std::string& method() const { return http_.method; }
  std::string header(const char* name) const { return http_.get_header_value(name); }
  // The first value of a query key; empty when missing.
  std::string query(const char* key) const { return http_.get_param_value(key); }

  // Up to `limit` bytes of the body; `truncated` tells that more followed.
  std::string body(std::size_t limit, bool& truncated);
  // The body as JSON, at most bodyLimit() bytes.
  [[nodiscard]] Result<nlohmann::json> json();
  // The most a JSON body of this request may hold (its route's size); kMaxRequestBody unless set.
  std::size_t bodyLimit() const { return bodyLimit_; }
  void setBodyLimit(std::size_t limit) { bodyLimit_ = limit; }
  // The length the request declares, when it declares one (chunked bodies do not).
  std::optional<std::uint64_t> declaredLength() const;
  // Hands the body to `sink` piece by piece, never holding more than one piece, until it ends
  // or `sink` returns false (the rest then stays unread and the connection closes after the
  // reply). An error when the connection failed before the body ended.
  [[nodiscard]] Status stream(const std::function<bool(std::string_view)>& sink);
  // The body as the members of a JSON object: how every handler reads its request.
  [[nodiscard]] Result<Fields> fields();
  // Reads and drops what the handler left unread, so the connection can carry the next
  // request; false when too much was left and the connection must close.
  bool drain();

  // A token that ends when the client closes or resets the connection before the reply, for
  // handlers that wait long on the phone or on ipatool: the work then stops and frees what it
  // holds. Watched from the first call until the handler returns.
  const Cancel& untilClientLeaves();

 private:
  class ClientWatch;
  const httplib::Request& http_;
  const httplib::ContentReader* reader_;
  bool consumed_ = false;
  bool aborted_ = false;
  std::size_t bodyLimit_ = kMaxRequestBody;  // a read stopped at its limit; the rest of the body cannot be read
  std::unique_ptr<ClientWatch> watch_;
};

// Plain-text error replies: "forbidden" 403, "bad request" 400, "method" 405, "404 page not found" 404.
void plain(httplib::Response& res, int status, const char* message);
void writeJSON(httplib::Response& res, const nlohmann::ordered_json& value);
void writeJSON(httplib::Response& res, const nlohmann::json& value);
// The same for a reply already written as JSON text by jsonText's rules.
void writeJSONText(httplib::Response& res, std::string text);

}  // namespace kelvane::api
