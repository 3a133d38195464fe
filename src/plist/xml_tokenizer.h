// A small lenient XML tokenizer: just enough XML for property lists, forgiving in the two ways
// that property lists written by hand or by careless tools need.
//  - An end tag that does not match the innermost open element closes the open elements inside
//    it first, with invented end tags, so that start and end tags always come out balanced.
//  - An unknown or malformed entity reference in text is left as written.
// Names are reduced to their local part ("a:dict" is "dict"); attributes are read past and
// dropped; comments, processing instructions and the document type come out as Other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelvane::plist::detail {

struct XmlToken {
  enum class Type { StartElement, EndElement, CharData, Other, EndOfInput };
  Type type = Type::EndOfInput;
  std::string_view name;  // local name of a start or end tag
  std::string_view text;  // character data, valid until the next call of next()
};

class XmlTokenizer {
 public:
  explicit XmlTokenizer(std::string_view input) : in_(input) {}

  // The next token. EndOfInput is not an error by itself: whether the input may end here is
  // the caller's decision (unexpectedEOF() gives the error when it may not).
  [[nodiscard]] Result<XmlToken> next();
  // Reads past the rest of the element whose start tag was the last token.
  [[nodiscard]] Status skipElement();
  Error unexpectedEOF() const { return syntaxError("unexpected EOF"); }

 private:
  [[nodiscard]] Result<XmlToken> rawToken();
  [[nodiscard]] Result<XmlToken> closeElement(std::string_view name);
  [[nodiscard]] Result<XmlToken> endTag();
  [[nodiscard]] Result<XmlToken> startTag();
  [[nodiscard]] Result<XmlToken> markup();  // <! ... >: comment, CDATA section or directive
  [[nodiscard]] Result<XmlToken> processingInstruction();
  [[nodiscard]] Result<XmlToken> charData(std::size_t end, std::size_t resume, bool cdata);
  [[nodiscard]] Status skipAttributes(bool& selfClosing);
  std::string_view readName();
  void skipSpace();
  bool atEnd() const { return pos_ >= in_.size(); }
  Error syntaxError(std::string_view what) const;
  Error syntaxErrorAt(std::size_t pos, std::string_view what) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;  // local names of the open elements, innermost last
  // An end tag still to be processed: the second half of <a/>, or an end tag that first had
  // to close the elements left open inside its own element.
  std::string_view pendingEnd_;
  bool hasPendingEnd_ = false;
  std::string text_;  // character data that needed rewriting (entities, line ends, CDATA)
};

}  // namespace kelvane::plist::detail
