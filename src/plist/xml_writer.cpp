// The XML writer: every property list the program sends is produced here.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text.h"
#include "plist/base64.h"
#include "plist/plist.h"
#include "plist/rfc3339.h"
#include "plist/utf8.h"

namespace kelvane::plist {

namespace {

// The header opens <plist> and kFooter closes it; encodePlist writes exactly one value between
// them.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">";
constexpr std::string_view kFooter = "</plist>\n";

// Character data for a string or key. Anything XML cannot carry (bytes that are not UTF-8,
// control characters, U+FFFE, U+FFFF) becomes U+FFFD so that the document always parses.
void appendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        // Quotes are written as numeric references, so the text would stay valid inside an
        // attribute value too.
        out += "&#34;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      case '\t':
        // Tab, line feed and carriage return go out as references so that the reader's line-end
        // rewriting cannot change them: "a\r\nb" reads back unchanged, not as "a\nb".
        out += "&#x9;";
        ++i;
        continue;
      case '\n':
        out += "&#xA;";
        ++i;
        continue;
      case '\r':
        out += "&#xD;";
        ++i;
        continue;
      default: break;
    }
    // Every other byte is decoded so that invalid UTF-8 and non-Char code points are found; each
    // is replaced by one U+FFFD and skipped by the decoded size.
    const Rune r = decodeRune(s, i);
    if (r.valid && detail::isXMLChar(r.cp))
      out.append(s.substr(i, r.size));
    else
      appendUTF8(out, kReplacementChar);
    i += r.size;
  }
}

// The shortest text that reads back to the same double, laid out like printf's %g: plain
// decimals for exponents from -4 to 5, exponent form beyond (1e+06, 1.5e-07).
void appendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    // Infinities are written with a sign; the reader drops a leading '+' before from_chars reads
    // "Inf".
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Scientific form gives the shortest digits and the exponent: [-]d[.ddd]e±XX.
  char sci[32];
  // Without a precision, to_chars gives the shortest digits that read back to the same double.
  const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // Example: 1234.5 gives "1.2345e+03", so digits becomes "12345" and exp 3.
  const int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // Example: 1e6 has exp 6 and is written "1e+06", 1.5e-7 gives "1.5e-07", while 123456 (exp 5)
  // stays plain.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // Example: 0.00012 gives point -3 and "0.00012"; 1200 gives digits "12", point 4 and "1200";
  // 12.5 gives "12.5".
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

template <class Int>
void appendInteger(std::string& out, Int i) {
  // 24 bytes hold any 64-bit integer in decimal, which takes at most 20 characters with its sign.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

}  // namespace

Status writePlistValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    // An absent value is written as an empty string so that the document stays well formed; it
    // reads back as an empty String, not None.
    case Kind::None: out += "<string></string>"; return {};
    case Kind::String:
      out += "<string>";
      appendEscaped(out, *value.string());
      out += "</string>";
      return {};
    case Kind::Int:
      out += "<integer>";
      appendInteger(out, *value.int64());
      out += "</integer>";
      return {};
    case Kind::Uint:
      out += "<integer>";
      appendInteger(out, *value.uint64());
      out += "</integer>";
      return {};
    case Kind::Real:
      out += "<real>";
      appendReal(out, *value.real());
      out += "</real>";
      return {};
    // Booleans are empty elements; the reader takes their value from the element name alone.
    case Kind::Bool: out += *value.boolean() ? "<true/>" : "<false/>"; return {};
    case Kind::Data:
      out += "<data>";
      detail::appendBase64(out, value.data()->bytes);
      out += "</data>";
      return {};
    case Kind::Date:
      out += "<date>";
      detail::appendRFC3339(out, *value.date());
      out += "</date>";
      return {};
    case Kind::Array:
      out += "<array>";
      for (const Value& element : *value.array())
        if (auto st = writePlistValue(out, element); !st) return st;
      out += "</array>";
      return {};
    case Kind::Dict:
      // std::map orders its keys byte-wise (char_traits<char> compares as unsigned char).
      out += "<dict>";
      for (const auto& [key, element] : *value.dict()) {
        out += "<key>";
        appendEscaped(out, key);
        out += "</key>";
        if (auto st = writePlistValue(out, element); !st) return st;
      }
      out += "</dict>";
      return {};
  }
  // Reached only for a Kind value that none of the cases above name.
  return fail(std::string("plist: unsupported type ") + kindName(value.kind()));
}

Result<std::string> encodePlist(const Value& value) {
  std::string out(kHeader);
  // On failure the partly built text is dropped and only the error is returned.
  if (auto st = writePlistValue(out, value); !st) return fail(st.error());
  out += kFooter;
  return out;
}

}  // namespace kelvane::plist
