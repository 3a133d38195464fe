/*
 * Turns an input buffer into start, end, character-data and Other tokens, handing out names and
 * plain text as views into that buffer, which must therefore outlive the tokens. rawToken
 * dispatches on the byte after '<'. startTag pushes the local name on open_, and endTag pops it
 * through closeElement; on a mismatch, closeElement emits the innermost name and keeps the real
 * end tag in pendingEnd_, which next() replays before reading further. A self-closing tag uses the
 * same slot to deliver its end tag on the following call. Text is checked for valid UTF-8 and XML
 * characters and copied into text_ only when it must be rewritten.
 */
#include "plist/xml_tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/text.h"
#include "plist/utf8.h"

namespace kelvane::plist::detail {

namespace {

using Type = XmlToken::Type;

// Bytes of 0x80 and above count as name bytes without decoding, so any non-ASCII sequence passes
// as part of a name.
bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-' || c >= 0x80;
}

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "p:name" is compared as "name"; a colon at either end is part of the name.
std::string_view localName(std::string_view name) {
  const std::size_t colon = name.find(':');
  // Only the first colon is looked at: ":a" and "a:" stay whole, "x:y:z" becomes "y:z".
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

std::string illegalCharacter(char32_t c) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "illegal character code U+%04X", static_cast<unsigned>(c));
  return buf;
}

int digitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char32_t namedEntity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  // Zero marks an unknown name; no named entity stands for U+0000.
  return 0;
}

}  // namespace

Error XmlTokenizer::syntaxError(std::string_view what) const { return syntaxErrorAt(pos_, what); }

Error XmlTokenizer::syntaxErrorAt(std::size_t pos, std::string_view what) const {
  const auto upTo = in_.substr(0, std::min(pos, in_.size()));
  // Lines count from 1 by the line feeds before pos; a pos past the input is clamped to its end.
  const auto line = 1 + std::count(upTo.begin(), upTo.end(), '\n');
  return Error("plist: XML syntax error on line " + std::to_string(line) + ": " + std::string(what));
}

Result<XmlToken> XmlTokenizer::next() {
  // A pending end tag is delivered before any more input is read, so invented and replayed end
  // tags keep their order.
  if (hasPendingEnd_) {
    hasPendingEnd_ = false;
    return closeElement(pendingEnd_);
  }
  return rawToken();
}

Status XmlTokenizer::skipElement() {
  // depth counts start tags nested inside the skipped element; the end tag seen at depth 0 is the
  // element's own, and because end tags always come out balanced it is the right one.
  std::size_t depth = 0;
  for (;;) {
    auto tok = next();
    if (!tok) return fail(tok.error());
    switch (tok->type) {
      case Type::StartElement: ++depth; break;
      case Type::EndElement:
        if (depth == 0) return {};
        --depth;
        break;
      case Type::EndOfInput: return fail(unexpectedEOF());
      default: break;
    }
  }
}

Result<XmlToken> XmlTokenizer::closeElement(std::string_view name) {
  // An end tag matching no open element first closes every open one and then fails here: <a></b>
  // yields </a>, then this error.
  if (open_.empty()) return fail(syntaxError("unexpected end element </" + std::string(name) + ">"));
  const std::string_view top = open_.back();
  open_.pop_back();
  if (top != name) {
    // Lenient: the end tag belongs to an element further out. Close the innermost one with an
    // invented end tag and look at this end tag again on the next call.
    pendingEnd_ = name;
    hasPendingEnd_ = true;
  }
  // Example: in <a><b></a>, the end tag </a> yields </b> with </a> pending, and the next call
  // matches the pending </a> against a.
  return XmlToken{Type::EndElement, top, {}};
}

Result<XmlToken> XmlTokenizer::rawToken() {
  if (atEnd()) return XmlToken{};
  if (in_[pos_] != '<') {
    // Text runs to the next '<' or to the end of input; find's npos is clamped to the input size.
    const std::size_t end = std::min(in_.find('<', pos_), in_.size());
    return charData(end, end, false);
  }
  ++pos_;
  if (atEnd()) return fail(unexpectedEOF());
  switch (in_[pos_]) {
    case '/': ++pos_; return endTag();
    case '?': ++pos_; return processingInstruction();
    case '!': ++pos_; return markup();
    default: return startTag();
  }
}

std::string_view XmlTokenizer::readName() {
  const std::size_t start = pos_;
  while (!atEnd() && isNameByte(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return in_.substr(start, pos_ - start);
}

void XmlTokenizer::skipSpace() {
  while (!atEnd() && isXMLSpace(in_[pos_])) ++pos_;
}

Result<XmlToken> XmlTokenizer::startTag() {
  const std::string_view name = readName();
  if (name.empty()) return fail(syntaxError("expected element name after <"));
  bool selfClosing = false;
  if (auto st = skipAttributes(selfClosing); !st) return fail(st.error());
  const std::string_view local = localName(name);
  open_.push_back(local);
  if (selfClosing) {
    // <a/> yields its start tag now and its end tag on the next call, through the same slot as an
    // invented end tag.
    pendingEnd_ = local;
    hasPendingEnd_ = true;
  }
  return XmlToken{Type::StartElement, local, {}};
}

Status XmlTokenizer::skipAttributes(bool& selfClosing) {
  for (;;) {
    skipSpace();
    if (atEnd()) return fail(unexpectedEOF());
    if (in_[pos_] == '>') {
      ++pos_;
      return {};
    }
    if (in_[pos_] == '/') {
      ++pos_;
      if (atEnd()) return fail(unexpectedEOF());
      if (in_[pos_] != '>') return fail(syntaxError("expected /> in element"));
      ++pos_;
      selfClosing = true;
      return {};
    }
    if (readName().empty()) return fail(syntaxError("expected attribute name in element"));
    skipSpace();
    if (atEnd()) return fail(unexpectedEOF());
    // The attribute's name is dropped and the loop looks again for a name, '>' or '/'.
    if (in_[pos_] != '=') continue;  // lenient: an attribute without a value
    ++pos_;
    skipSpace();
    if (atEnd()) return fail(unexpectedEOF());
    const char quote = in_[pos_];
    if (quote == '"' || quote == '\'') {
      const std::size_t close = std::min(in_.find(quote, pos_ + 1), in_.size());
      // The search for '<' stops at the closing quote, or at the end of input when there is none,
      // so a '<' after the value is not taken as inside it.
      const std::size_t lt = in_.substr(0, close).find('<', pos_ + 1);
      if (lt != std::string_view::npos) {
        pos_ = lt;
        return fail(syntaxError("unescaped < inside quoted string"));
      }
      pos_ = close;
      if (atEnd()) return fail(unexpectedEOF());
      ++pos_;
    } else {
      // Lenient: an unquoted value runs over letters, digits and _:-
      while (!atEnd()) {
        const char c = in_[pos_];
        // The first other byte ends the value without being consumed; an empty value is allowed.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-'))
          break;
        ++pos_;
      }
    }
  }
}

Result<XmlToken> XmlTokenizer::endTag() {
  const std::string_view name = readName();
  if (name.empty()) return fail(syntaxError("expected element name after </"));
  skipSpace();
  if (atEnd()) return fail(unexpectedEOF());
  if (in_[pos_] != '>') return fail(syntaxError("invalid characters between </" + std::string(name) + " and >"));
  ++pos_;
  return closeElement(localName(name));
}

Result<XmlToken> XmlTokenizer::processingInstruction() {
  if (readName().empty()) return fail(syntaxError("expected target name after <?"));
  // The target is only checked to be there; everything up to the next ?> is passed over unread.
  const std::size_t close = in_.find("?>", pos_);
  if (close == std::string_view::npos) {
    pos_ = in_.size();
    return fail(unexpectedEOF());
  }
  pos_ = close + 2;
  return XmlToken{Type::Other, {}, {}};
}

Result<XmlToken> XmlTokenizer::markup() {
  if (atEnd()) return fail(unexpectedEOF());
  if (in_[pos_] == '-') {
    ++pos_;
    if (atEnd()) return fail(unexpectedEOF());
    if (in_[pos_] != '-') return fail(syntaxError("invalid sequence <!- not part of <!--"));
    ++pos_;
    const std::size_t dashes = in_.find("--", pos_);
    // A "--" at the very end leaves no room for '>', so it counts as end of input.
    if (dashes == std::string_view::npos || dashes + 2 >= in_.size()) {
      pos_ = in_.size();
      return fail(unexpectedEOF());
    }
    pos_ = dashes + 2;
    // The first "--" after the opening must close the comment, so "--" inside a comment is
    // refused.
    if (in_[pos_] != '>') return fail(syntaxError("invalid sequence \"--\" not allowed in comments"));
    ++pos_;
    return XmlToken{Type::Other, {}, {}};
  }
  if (in_[pos_] == '[') {
    constexpr std::string_view open = "[CDATA[";
    const std::string_view have = in_.substr(pos_, open.size());
    if (have != open) {
      // A "[CDATA[" cut short by the end of input is reported as EOF rather than a syntax error.
      if (have.size() < open.size() && open.starts_with(have)) {
        pos_ = in_.size();
        return fail(unexpectedEOF());
      }
      return fail(syntaxError("invalid <![ sequence"));
    }
    pos_ += open.size();
    const std::size_t close = in_.find("]]>", pos_);
    if (close == std::string_view::npos) {
      pos_ = in_.size();
      return fail(unexpectedEOF());
    }
    // The text ends at "]]>" and scanning resumes after it; cdata keeps '&' literal.
    return charData(close, close + 3, true);
  }
  // A directive such as <!DOCTYPE ...>: read to its closing '>', over quoted text, nested
  // declarations of an internal subset and comments inside it.
  std::size_t depth = 0;
  char quote = 0;
  // depth counts the '<' of declarations inside an internal subset; each '>' closes one, and a '>'
  // at depth 0 ends the directive. Quoted text is passed over whole, so a '>' in quotes does not
  // count.
  for (;;) {
    if (atEnd()) return fail(unexpectedEOF());
    const char c = in_[pos_++];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      if (depth == 0) return XmlToken{Type::Other, {}, {}};
      --depth;
    } else if (c == '<') {
      // A comment in the subset is skipped whole, so its '<' and '>' leave depth alone.
      if (in_.substr(pos_, 3) == "!--") {
        const std::size_t close = in_.find("-->", pos_ + 3);
        if (close == std::string_view::npos) {
          pos_ = in_.size();
          return fail(unexpectedEOF());
        }
        pos_ = close + 3;
      } else {
        ++depth;
      }
    }
  }
}

// Character data in in_[pos_, end), continuing at `resume`. Plain text (the usual case) is
// handed out as a view of the input; text with references, carriage returns or CDATA
// sections is rewritten into text_. Either way it is checked for what XML does not allow.
Result<XmlToken> XmlTokenizer::charData(std::size_t end, std::size_t resume, bool cdata) {
  const std::string_view seg = in_.substr(pos_, end - pos_);
  const std::size_t base = pos_;
  bool plain = true;
  for (std::size_t i = 0; i < seg.size();) {
    const auto b = static_cast<unsigned char>(seg[i]);
    if (b >= 0x80) {
      const Rune r = decodeRune(seg, i);
      if (!r.valid) return fail(syntaxErrorAt(base + i, "invalid UTF-8"));
      if (!isXMLChar(r.cp)) return fail(syntaxErrorAt(base + i, illegalCharacter(r.cp)));
      i += r.size;
      continue;
    }
    // Outside CDATA, '&' forces the rewrite; inside, only '\r' does, so a CDATA section without
    // carriage returns also comes out as a view.
    if (b == '\r' || (b == '&' && !cdata)) plain = false;
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return fail(syntaxErrorAt(base + i, illegalCharacter(b)));
    // A '>' is refused when the two bytes before it in this segment are "]]".
    if (b == '>' && !cdata && i >= 2 && seg[i - 1] == ']' && seg[i - 2] == ']')
      return fail(syntaxErrorAt(base + i, "unescaped ]]> not in CDATA section"));
    ++i;
  }
  pos_ = resume;
  if (plain) return XmlToken{Type::CharData, {}, seg};

  // text_ is reused, which is why a rewritten token's text lasts only until the next call.
  text_.clear();
  for (std::size_t i = 0; i < seg.size();) {
    const char c = seg[i];
    if (c == '\r') {
      // Line ends are normalised to a line feed, as every XML reader does.
      text_ += '\n';
      // Example: "a\r\nb" and "a\rb" both become "a\nb".
      i += (i + 1 < seg.size() && seg[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c != '&' || cdata) {
      text_ += c;
      ++i;
      continue;
    }
    // A reference: &name; or &#digits; or &#xhex;. Anything else stays as written.
    std::size_t j = i + 1;
    char32_t resolved = 0;
    bool known = false;
    if (j < seg.size() && seg[j] == '#') {
      int radix = 10;
      // Only a lowercase x starts a hexadecimal reference; "&#X41;" finds no digits and stays as
      // written.
      if (++j < seg.size() && seg[j] == 'x') {
        radix = 16;
        ++j;
      }
      const std::size_t digits = j;
      std::uint32_t value = 0;
      bool overflow = false;
      for (int d; j < seg.size() && (d = digitValue(seg[j], radix)) >= 0; ++j) {
        value = value * static_cast<std::uint32_t>(radix) + static_cast<std::uint32_t>(d);
        // Clamping to 0x110000 stops the value wrapping on long digit runs, while the flag still
        // rejects it: "&#99999999;" stays as written.
        if (value > 0x10FFFF) overflow = true, value = 0x110000;
      }
      // A reference resolves only with a digit, a closing ';' and a legal XML character: "&#65;"
      // becomes 'A', while "&#0;" and "&#65x" stay as written.
      if (j < seg.size() && seg[j] == ';' && j > digits && !overflow && isXMLChar(value)) {
        resolved = value;
        known = true;
      }
    } else {
      while (j < seg.size() && static_cast<unsigned char>(seg[j]) < 0x80 &&
             isNameByte(static_cast<unsigned char>(seg[j])))
        ++j;
      if (j < seg.size() && seg[j] == ';') {
        resolved = namedEntity(seg.substr(i + 1, j - i - 1));
        known = resolved != 0;
      }
    }
    // A reference that runs into the end of the whole input, not just of this segment, fails as
    // EOF instead of staying as text.
    if (j >= seg.size() && end == in_.size()) return fail(syntaxErrorAt(in_.size(), "unexpected EOF"));
    if (known) {
      appendUTF8(text_, resolved);
      i = j + 1;
    } else {
      // An unknown reference keeps its '&', and the bytes after it are copied as ordinary text on
      // later rounds.
      text_ += '&';
      ++i;
    }
  }
  return XmlToken{Type::CharData, {}, text_};
}

}  // namespace kelvane::plist::detail
