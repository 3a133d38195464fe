/*
 * Turns JSON values into reply text and reads request bodies. decodeBody finds where the body's
 * first value ends with a quick quote-and-bracket scan, parses only that prefix, and requestFields
 * wraps the result in Fields. Fields' getters share one lookup that treats a missing key and a
 * null alike: the output is left untouched and the call succeeds. A value of another type fails
 * with a message naming the key and the wanted type.
 */
#include "json.h"

namespace kelvane::api {
namespace {

std::string escapeMarkup(std::string text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

// Where the first JSON value of `s` ends (one past its last byte), or npos when it does not
// end inside `s`. Only finds the extent; validity is checked by the parser afterwards.
std::size_t firstValueEnd(std::string_view s) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  skipSpace();
  if (i >= s.size()) return std::string_view::npos;
  // A backslash skips the byte after it, so an escaped quote does not close the string.
  auto scanString = [&]() -> bool {  // i at the opening quote; leaves i after the closing one
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  char c = s[i];
  if (c == '"') return scanString() ? i : std::string_view::npos;
  // Both bracket kinds share one depth count, and strings are skipped whole so brackets inside
  // them are not counted. For example, `{"a":[1]} x` ends at 9.
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        if (!scanString()) return std::string_view::npos;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // A number or a literal ends at the first byte that cannot belong to it.
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' && s[i] != ',' && s[i] != '}' &&
         s[i] != ']' && s[i] != '{' && s[i] != '[' && s[i] != '"')
    ++i;
  // A value that runs to the end of `s` counts as ended there.
  return i;
}

Status wrongType(const char* key, const char* want) {
  return fail(std::string("json: cannot unmarshal into field ") + key + " of type " + want);
}

}  // namespace

std::string jsonText(const nlohmann::ordered_json& value) {
  return escapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string jsonText(const nlohmann::json& value) {
  return escapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<nlohmann::json> decodeBody(std::string_view body, bool bodyTruncated) {
  std::size_t end = firstValueEnd(body);
  // When the body was cut short, an unfinished value is blamed on the size limit. Otherwise a
  // whitespace-only body gives "unexpected EOF", not "EOF".
  if (end == std::string_view::npos) {
    if (bodyTruncated) return fail("http: request body too large");
    return fail(body.empty() ? "EOF" : "unexpected EOF");
  }
  // Only the prefix is parsed, so trailing bytes cannot make the request fail. Parsing without
  // exceptions marks bad input as discarded.
  auto value = nlohmann::json::parse(body.substr(0, end), nullptr, false);
  if (value.is_discarded()) return fail("invalid JSON");
  return value;
}

Result<Fields> requestFields(nlohmann::json value) {
  // A null top level reads as an empty object, so every getter keeps its defaults.
  if (value.is_null()) return Fields(nlohmann::json::object());
  if (!value.is_object()) return fail("json: cannot unmarshal request of type " + std::string(value.type_name()));
  return Fields(std::move(value));
}

const nlohmann::json* Fields::find(const char* key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

Status Fields::text(const char* key, std::string& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_string()) return wrongType(key, "string");
  out = v->get<std::string>();
  return {};
}

Status Fields::integer(const char* key, std::int64_t& out) const {
  const auto* v = find(key);
  if (!v) return {};
  // The parser stores non-negative integers as unsigned, so that case is checked first.
  // 9223372036854775808 is refused, and so is 1.0, because it is not an integer.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return wrongType(key, "int64");
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!v->is_number_integer()) return wrongType(key, "int64");
  out = v->get<std::int64_t>();
  return {};
}

Status Fields::unsignedInteger(const char* key, std::uint64_t& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return {};
  }
  // Negative values such as -1 are refused.
  if (!v->is_number_integer() || v->get<std::int64_t>() < 0) return wrongType(key, "uint64");
  out = static_cast<std::uint64_t>(v->get<std::int64_t>());
  return {};
}

Status Fields::boolean(const char* key, bool& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_boolean()) return wrongType(key, "bool");
  out = v->get<bool>();
  return {};
}

Status Fields::texts(const char* key, std::vector<std::string>& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_array()) return wrongType(key, "[]string");
  std::vector<std::string> list;
  for (const auto& e : *v) {
    // A null element becomes an empty string instead of failing.
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return wrongType(key, "[]string");
    list.push_back(e.get<std::string>());
  }
  // `out` changes only after every element has passed.
  out = std::move(list);
  return {};
}

nlohmann::ordered_json okReply(const std::string& error) {
  nlohmann::ordered_json o{{"ok", error.empty()}};
  if (!error.empty()) o["error"] = error;
  return o;
}

}  // namespace kelvane::api
