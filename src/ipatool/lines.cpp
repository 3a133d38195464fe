/*
 * Turns what one ipatool run printed into JSON-object lines and searches them. decodeLines reads
 * standard output followed by standard error through decodeText, which keeps each trimmed line
 * that parses as an object. IpaResult's errText, has and last then look through those lines by
 * their "error", "level" and "message" values, and IpaLine::str reads any value that is not a
 * string as empty.
 */
#include "ipatool/lines.h"

#include "core/text.h"

namespace kelvane::ipatool {

std::string IpaLine::str(const std::string& key) const {
  auto it = fields.find(key);
  return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string IpaResult::errText() const {
  // Two passes: an "error" on any line wins over an error-level "message" on an earlier line.
  for (const auto& l : lines)
    if (auto e = l.str("error"); !e.empty()) return e;
  for (const auto& l : lines)
    if (l.str("level") == "error")
      if (auto m = l.str("message"); !m.empty()) return m;
  return "";
}

bool IpaResult::has(std::string_view needle) const {
  std::string want = lowerUnicode(needle);
  for (const auto& l : lines)
    if (contains(lowerUnicode(l.str("message")), want)) return true;
  return false;
}

IpaLine IpaResult::last() const {
  // The scan runs from the end, so the latest line without an "error" string is returned.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->str("error").empty()) return *it;
  return IpaLine{};
}

namespace {
// Returns false when a line was too long to read.
bool decodeText(std::string_view text, std::size_t maxLine, std::vector<IpaLine>& out) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // A too-long line ends all decoding and returns false; lines decoded before it are kept.
    if (end - start > maxLine) return false;
    std::string line = trimSpace(text.substr(start, end - start));
    // On a last line with no break, end equals the size, so start passes it and the loop ends.
    start = end + 1;
    if (line.empty() || line.front() != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(IpaLine{std::move(j)});
  }
  return true;
}
}  // namespace

std::vector<IpaLine> decodeLines(std::string_view out, std::string_view err, std::size_t maxLine) {
  std::vector<IpaLine> lines;
  // Standard output followed by standard error, as one text. Output that ends with a line
  // break splits there anyway, which spares copying it.
  if (out.empty() || out.back() == '\n') {
    // With a complete last output line the two texts split apart exactly as the joined text would.
    // A too-long line in the output also skips standard error, as it would in the joined text.
    if (decodeText(out, maxLine, lines)) decodeText(err, maxLine, lines);
    return lines;
  }
  // An unfinished last output line joins the first line of standard error, as it would in one
  // text.
  std::string joined;
  joined.reserve(out.size() + err.size());
  joined.append(out);
  joined.append(err);
  decodeText(joined, maxLine, lines);
  return lines;
}

}  // namespace kelvane::ipatool
