// The XML reader: a value per element, over the lenient tokenizer.
#include <algorithm>
#include <charconv>
#include <limits>

#include "plist/base64.h"
#include "plist/plist.h"
#include "plist/rfc3339.h"
#include "plist/xml_tokenizer.h"

namespace kelvane::plist {

namespace {

using detail::XmlToken;
using detail::XmlTokenizer;
using Type = XmlToken::Type;

// Deeper documents are refused rather than risk the stack; real property lists nest a few levels.
constexpr int kMaxDepth = 64;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::unexpected<Error> invalid(const char* what, std::string_view text) {
  return fail("plist: invalid " + std::string(what) + " \"" + std::string(text) + "\"");
}

// All character data up to the end tag of `element`; a nested element is an error.
Result<std::string> readCharData(XmlTokenizer& tok, std::string_view element) {
  std::string text;
  for (;;) {
    auto t = tok.next();
    if (!t) return fail(t.error());
    switch (t->type) {
      case Type::CharData: text += t->text; break;
      case Type::StartElement:
        return fail("plist: unexpected <" + std::string(t->name) + "> inside <" + std::string(element) + ">");
      case Type::EndElement:
        if (t->name == element) return text;
        break;
      case Type::Other: break;
      case Type::EndOfInput: return fail(tok.unexpectedEOF());
    }
  }
}

Result<Value> parseInteger(std::string_view text) {
  const char* end = text.data() + text.size();
  if (!text.empty() && text[0] == '-') {
    std::int64_t i;
    const auto r = std::from_chars(text.data(), end, i);
    if (r.ec != std::errc() || r.ptr != end) return invalid("integer", text);
    return Value(i);
  }
  std::uint64_t u;
  const auto r = std::from_chars(text.data(), end, u);
  if (r.ec != std::errc() || r.ptr != end) return invalid("integer", text);
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Value(static_cast<std::int64_t>(u));
  return Value(u);
}

// For a decimal number that from_chars found out of range: whether it is too small for a
// double (rather than too large), from the position of its first significant digit.
bool underflows(std::string_view s) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  const auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::int64_t magnitude = 0;  // the power of ten just above the first significant digit
  bool significant = false;
  for (; digit(); ++i) {
    if (significant || s[i] != '0') {
      significant = true;
      ++magnitude;
    }
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; digit(); ++i) {
      if (!significant && s[i] == '0')
        --magnitude;
      else
        significant = true;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const bool negative = ++i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::int64_t exponent = 0;
    for (; digit(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude < 0;
}

Result<Value> parseReal(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes no plus sign; "+1.5" and "+infinity" are fine as reals.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  double d;
  const auto r = std::from_chars(digits.data(), end, d);
  if (digits.empty() || r.ptr != end) return invalid("real", text);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero, as strtod has it; too large fails.
    if (!underflows(digits)) return invalid("real", text);
    d = digits[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return invalid("real", text);
  }
  return Value(d);
}

Result<Value> parseXMLValue(XmlTokenizer& tok, std::string_view element, int depth);

Result<Value> parseDict(XmlTokenizer& tok, int depth) {
  Dict dict;
  std::string key;
  bool haveKey = false;
  for (;;) {
    auto t = tok.next();
    if (!t) return fail(t.error());
    switch (t->type) {
      case Type::StartElement: {
        if (t->name == "key") {
          auto text = readCharData(tok, t->name);
          if (!text) return fail(text.error());
          key = std::move(*text);
          haveKey = true;
          break;
        }
        auto value = parseXMLValue(tok, t->name, depth + 1);
        if (!value) return value;
        if (!haveKey) return fail("plist: dict value without key");
        dict.insert_or_assign(std::move(key), std::move(*value));
        key.clear();
        haveKey = false;
        break;
      }
      case Type::EndElement: return Value(std::move(dict));
      case Type::EndOfInput: return fail(tok.unexpectedEOF());
      default: break;
    }
  }
}

Result<Value> parseArray(XmlTokenizer& tok, int depth) {
  Array array;
  for (;;) {
    auto t = tok.next();
    if (!t) return fail(t.error());
    switch (t->type) {
      case Type::StartElement: {
        auto value = parseXMLValue(tok, t->name, depth + 1);
        if (!value) return value;
        array.push_back(std::move(*value));
        break;
      }
      case Type::EndElement: return Value(std::move(array));
      case Type::EndOfInput: return fail(tok.unexpectedEOF());
      default: break;
    }
  }
}

// The value of the element whose start tag was just read.
Result<Value> parseXMLValue(XmlTokenizer& tok, std::string_view element, int depth) {
  if (depth > kMaxDepth) return fail("plist: nesting too deep");
  if (element == "dict") return parseDict(tok, depth);
  if (element == "array") return parseArray(tok, depth);
  if (element == "true" || element == "false") {
    if (auto st = tok.skipElement(); !st) return fail(st.error());
    return Value(element == "true");
  }

  const bool textual =
      element == "string" || element == "integer" || element == "real" || element == "date" || element == "data";
  if (!textual) {
    // Unknown elements carry no value, and are no error either.
    if (auto st = tok.skipElement(); !st) return fail(st.error());
    return Value();
  }
  auto text = readCharData(tok, element);
  if (!text) return fail(text.error());
  if (element == "string") return Value(std::move(*text));
  if (element == "integer") return parseInteger(trimSpace(*text));
  if (element == "real") return parseReal(trimSpace(*text));
  if (element == "date") {
    auto date = detail::parseRFC3339(trimSpace(*text));
    if (!date) return fail(date.error());
    return Value(*date);
  }
  // data: Base64 that may be broken over lines and indented.
  std::string compact;
  compact.reserve(text->size());
  for (char c : *text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  auto bytes = detail::decodeBase64(compact);
  if (!bytes) return fail(bytes.error());
  return Value(Data{std::move(*bytes)});
}

}  // namespace

Result<Value> decodeXMLPlist(std::string_view bytes) {
  XmlTokenizer tok(bytes);
  for (;;) {
    auto t = tok.next();
    if (!t) return fail(t.error());
    if (t->type == Type::EndOfInput) return fail("plist: no value found");
    // The declaration, the document type, comments, white space and <plist> itself are passed
    // over; the first other element is the value and nothing after it is read.
    if (t->type == Type::StartElement && t->name != "plist") return parseXMLValue(tok, t->name, 0);
  }
}

}  // namespace kelvane::plist
