// What one ipatool run printed: its JSON lines and its standard-error text, and the rules that
// find an error, a message or the last good line in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvane::ipatool {

inline constexpr std::size_t kMaxLine = 64 << 20;

// One JSON object printed by ipatool.
struct IpaLine {
  nlohmann::json fields = nlohmann::json::object();
  // The value of `key` when it is a string, else empty.
  std::string str(const std::string& key) const;
  bool has(const std::string& key) const { return fields.contains(key); }
};

struct IpaResult {
  std::vector<IpaLine> lines;  // in the order printed
  std::string text;            // standard error

  // The first non-empty "error"; else the first non-empty "message" of a line whose "level"
  // is "error"; else empty.
  std::string errText() const;
  // Some line's "message" contains `needle`, ignoring case.
  bool has(std::string_view needle) const;
  // The last line without an error (an empty line when there is none).
  IpaLine last() const;
};

// Lines of standard output followed by standard error; each trimmed line that begins with
// "{" and holds a JSON object is kept, others are skipped. A line longer than `maxLine` ends
// the reading.
std::vector<IpaLine> decodeLines(std::string_view out, std::string_view err, std::size_t maxLine = kMaxLine);

}  // namespace kelvane::ipatool
