// JSON replies and requests of the local API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kelvane::api {

inline constexpr std::size_t kMaxRequestBody = 65536;

// Serialises a reply: compact, one line break at the end, and "<", ">", "&" escaped as
// \u003c, \u003e, \u0026 so that no reply can be read as markup. Invalid UTF-8 becomes U+FFFD.
std::string jsonText(const nlohmann::ordered_json& value);
std::string jsonText(const nlohmann::json& value);

// The reply of an action: {"ok": true}, or {"ok": false, "error": error} when `error` says why not.
nlohmann::ordered_json okReply(const std::string& error);

// Decodes the first JSON value of a request body; bytes after it are not looked at. An empty
// body, malformed JSON or a value that runs past kMaxRequestBody bytes is an error.
[[nodiscard]] Result<nlohmann::json> decodeBody(std::string_view body, bool bodyTruncated);

// Typed reading of request members: a missing key or null leaves the member at its zero
// value; a value of another JSON type is an error.
class Fields {
 public:
  // `object` is a JSON object (requestFields checks that).
  explicit Fields(nlohmann::json object) : obj_(std::move(object)) {}
  [[nodiscard]] Status text(const char* key, std::string& out) const;
  [[nodiscard]] Status integer(const char* key, std::int64_t& out) const;
  [[nodiscard]] Status unsignedInteger(const char* key, std::uint64_t& out) const;
  [[nodiscard]] Status boolean(const char* key, bool& out) const;
  [[nodiscard]] Status texts(const char* key, std::vector<std::string>& out) const;

 private:
  const nlohmann::json* find(const char* key) const;
  nlohmann::json obj_;
};

// The top level of a request must be an object (or null, which reads as all zero values).
[[nodiscard]] Result<Fields> requestFields(nlohmann::json value);

}  // namespace kelvane::api
