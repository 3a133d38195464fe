/*
 * Drives decodeXMLPlist over small documents: one value of each kind, text and reference handling,
 * tolerance of loose markup, a round trip through encodePlist, the nesting limit and exact error
 * messages. Most cases are tables run in a loop, and each failure message carries the case name to
 * show which row broke.
 */
#include <gtest/gtest.h>

#include <limits>

#include "plist/plist.h"

namespace kelvane::plist {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

std::string doc(std::string_view body) { return std::string(kHead) + std::string(body) + "\n</plist>\n"; }

struct ReadCase {
  const char* name;
  std::string body;
  Value want;
};

TEST(PlistXmlReader, ReadsEachKind) {
  // Integers are trimmed of whitespace, tabs and line breaks included. An integer above the signed
  // maximum is kept as unsigned, so 2^63 equals only an unsigned Value. Reals that underflow
  // become zero and keep their sign. Dates subtract their offset: 09:08:09.5 at +02:00 is
  // 07:08:09.5 UTC, and 23:38:09 at -07:30 is 07:08:09 the next day. Digits after the ninth
  // fractional one are dropped. A time beyond the 64-bit nanosecond range saturates at the
  // maximum.
  const std::vector<ReadCase> cases = {
      {"integer with spaces", "<integer> 42 </integer>", Value(42)},
      {"integer with line breaks", "<integer>\n\t7\r\n</integer>", Value(7)},
      {"largest signed", "<integer>9223372036854775807</integer>", Value(std::numeric_limits<std::int64_t>::max())},
      {"above signed", "<integer>9223372036854775808</integer>", Value(std::uint64_t{1} << 63)},
      {"2^64-1", "<integer>18446744073709551615</integer>", Value(std::numeric_limits<std::uint64_t>::max())},
      {"smallest signed", "<integer>-9223372036854775808</integer>", Value(std::numeric_limits<std::int64_t>::min())},
      {"leading zeros", "<integer>007</integer>", Value(7)},
      {"real", "<real>1.5</real>", Value(1.5)},
      {"real exponent", "<real> 1e+06 </real>", Value(1e6)},
      {"real plus sign", "<real>+0.25</real>", Value(0.25)},
      {"real infinity", "<real>-infinity</real>", Value(-std::numeric_limits<double>::infinity())},
      {"real underflow", "<real>1e-400</real>", Value(0.0)},
      {"real underflow without exponent", "<real>-0.0000" + std::string(400, '0') + "1</real>", Value(-0.0)},
      {"real underflow with large digits", "<real>123.4e-500</real>", Value(0.0)},
      {"string spaces kept", "<string>  a  </string>", Value("  a  ")},
      {"empty string", "<string></string>", Value("")},
      {"self-closed string", "<string/>", Value("")},
      {"true", "<true/>", Value(true)},
      {"false with content", "<false>ignored<x/></false>", Value(false)},
      {"data split", "<data>SGVs\n bG8=</data>", Value(Data{"Hello"})},
      {"data with tabs and CR", "<data>\r\n\tSGVsbG8=\r\n</data>", Value(Data{"Hello"})},
      {"empty data", "<data></data>", Value(Data{})},
      {"date", "<date>2024-03-05T07:08:09Z</date>", Value(Date{1709622489LL * 1'000'000'000})},
      {"date offset and fraction", "<date>2024-03-05T09:08:09.5+02:00</date>",
       Value(Date{1709622489LL * 1'000'000'000 + 500'000'000})},
      {"date negative offset", "<date>2024-03-04T23:38:09.123456789123-07:30</date>",
       Value(Date{1709622489LL * 1'000'000'000 + 123'456'789})},
      {"date before 1970", "<date>1969-12-31T23:59:59Z</date>", Value(Date{-1'000'000'000})},
      {"date beyond the nanosecond range", "<date>9999-12-31T23:59:59Z</date>",
       Value(Date{std::numeric_limits<std::int64_t>::max()})},
      {"empty array", "<array/>", Value(Array{})},
      {"empty dict", "<dict></dict>", Value(Dict{})},
      {"nested", "<dict><key>a</key><array><integer>1</integer><dict/></array><key>b</key><true/></dict>",
       Value(Dict{{"a", Value(Array{Value(1), Value(Dict{})})}, {"b", Value(true)}})},
      {"unknown element in array", "<array><integer>1</integer><foo><bar/>x</foo></array>",
       Value(Array{Value(1), Value()})},
      {"key inside an array is unknown", "<array><key>k</key></array>", Value(Array{Value()})},
      {"unknown top element", "<foo/>", Value()},
      {"repeated key keeps the last", "<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>",
       Value(Dict{{"a", Value(2)}})},
      {"second key replaces the pending one", "<dict><key>a</key><key>b</key><true/></dict>",
       Value(Dict{{"b", Value(true)}})},
      {"pending key without value is dropped", "<dict><key>a</key></dict>", Value(Dict{})},
      {"empty key", "<dict><key/><integer>1</integer></dict>", Value(Dict{{"", Value(1)}})},
      {"text between children ignored", "<array> x <integer>1</integer> y </array>", Value(Array{Value(1)})},
  };
  // In dictionaries a repeated key keeps its last value, and a second key that comes before any
  // value replaces the pending one. A key left without a value is dropped. Unknown elements,
  // including a key inside an array, read as a none value, and their contents are skipped.
  for (const auto& c : cases) {
    auto got = decodeXMLPlist(doc(c.body));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The five predefined entities and numeric references written with # or #x are replaced. #X with a
// capital is not recognised. References naming zero, a surrogate, a point past U+10FFFF or an
// overflowing number stay as written. CDATA content is taken raw, and comments and processing
// instructions vanish. Literal CR LF or a lone CR becomes LF, but the same characters written as
// references are kept.
TEST(PlistXmlReader, ReadsTextLikeAnXmlReader) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"&#34;&#x41;&#X41;&#128512;&#x1F600;", "\"A&#X41;\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      // Unknown and malformed references stay as written.
      {"&nbsp; &foo &; & x &#; &#x; &#xZZ; &#12a; &#0; &#xD800; &#x110000; &#99999999999;",
       "&nbsp; &foo &; & x &#; &#x; &#xZZ; &#12a; &#0; &#xD800; &#x110000; &#99999999999;"},
      {"a&&amp;b", "a&&b"},
      {"<![CDATA[<not> &amp; a tag]]>", "<not> &amp; a tag"},
      {"a<!-- comment -->b<?pi data?>c", "abc"},
      {"one\r\ntwo\rthree\n", "one\ntwo\nthree\n"},
      {"&#xD;&#xA;", "\r\n"},  // only literal line ends are normalised
      {"\xD0\x9F \xF0\x9F\x98\x80", "\xD0\x9F \xF0\x9F\x98\x80"},
      {"]>", "]>"},
  };
  // A lone "]>" is ordinary text; only "]]>" outside CDATA is an error, as the error table shows.
  for (const auto& [text, want] : cases) {
    auto got = decodeXMLPlist(doc("<string>" + text + "</string>"));
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, Value(want)) << text;
  }
}

// Element names are matched on their local part after any prefix. Attributes in every quoting
// style, even bare or valueless ones, are ignored. An end tag of an enclosing element closes the
// elements still open inside it. A stray end tag ends the container holding it, so the integer 2
// after </foo> is never read.
TEST(PlistXmlReader, IsLenientAboutMarkup) {
  const std::vector<ReadCase> cases = {
      {"namespace prefixes", "<p:dict xmlns:p=\"urn:x\"><p:key>k</p:key><q:string>v</q:string></p:dict>",
       Value(Dict{{"k", Value("v")}})},
      {"attributes", "<string a=\"1\" b='&lt;>' c=bare d>v</string>", Value("v")},
      {"unclosed string closed by the array", "<array><string>a</array>", Value(Array{Value("a")})},
      {"unclosed string closed by the dict", "<dict><key>k</key><string>x</dict>", Value(Dict{{"k", Value("x")}})},
      {"unclosed elements inside true", "<array><true><x><y></array>", Value(Array{Value(true)})},
      {"end tag of an outer element ends the dict", "<array><dict><key>k</key><integer>1</integer></array>",
       Value(Array{Value(Dict{{"k", Value(1)}})})},
      {"stray end tag ends the array", "<array><integer>1</integer></foo><integer>2</integer></array>",
       Value(Array{Value(1)})},
      {"nested plist elements are passed over", "<plist><array/></plist>", Value(Array{})},
  };
  for (const auto& c : cases) {
    auto got = decodeXMLPlist(doc(c.body));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Without declaration, document type or plist element, and with what follows left unread.
  auto bare = decodeXMLPlist("<!-- hi --><integer>5</integer><broken");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(*bare, Value(5));

  // Inside the internal subset, a > within a quoted entity value or within a comment does not end
  // the declaration.
  auto doctype = decodeXMLPlist(
      "<!DOCTYPE plist [ <!ENTITY x \"<y>\"> <!-- a > b --> <!ELEMENT a (#PCDATA)> ]><plist><true/></plist>");
  ASSERT_TRUE(doctype) << doctype.error().text();
  EXPECT_EQ(*doctype, Value(true));
}

// The writer turns tab, CR and LF into character references, which the reader does not normalise,
// so the whitespace-heavy string survives exactly. The writer also escapes > as &gt;, so "]]>"
// never appears literally; the reader would reject it there.
TEST(PlistXmlReader, ReadsBackWhatTheWriterWrites) {
  const Value v(Dict{
      {"strings", Value(Array{Value(""), Value("  <&>\"'\t\r\n  "), Value("\xD0\x9F \xF0\x9F\x98\x80"), Value("]]>")})},
      {"numbers",
       Value(Array{Value(std::numeric_limits<std::int64_t>::min()), Value(std::numeric_limits<std::uint64_t>::max()),
                   Value(0.1), Value(-1e-300), Value(std::numeric_limits<double>::infinity())})},
      {"data", Value(Data{std::string("\x00\x01\xFF", 3)})},
      {"date", Value(Date{-86400LL * 1'000'000'000})},
      {"nested", Value(Array{Value(Dict{}), Value(Array{}), Value(false), Value(true)})},
      {"key & <escaped>", Value(Dict{{"\n", Value(1)}})},
  });
  auto text = encodePlist(v);
  ASSERT_TRUE(text);
  auto back = decodeXMLPlist(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
}

std::string nestedArrays(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<array>";
  for (int i = 0; i < levels; ++i) s += "</array>";
  return s;
}

// With 65 nested arrays the outermost is at depth 0 and the innermost at 64, the deepest accepted.
// A 66th level fails.
TEST(PlistXmlReader, LimitsNesting) {
  auto deepest = decodeXMLPlist(doc(nestedArrays(65)));  // the innermost at depth 64
  ASSERT_TRUE(deepest) << deepest.error().text();
  auto tooDeep = decodeXMLPlist(doc(nestedArrays(66)));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().text(), "plist: nesting too deep");

  // Unknown elements are skipped without descending, however deep.
  std::string skipped = "<array><x>";
  // The 100000 levels inside the unknown <x> never count toward the limit of 64. The whole of <x>
  // reads as a single none element of the array.
  for (int i = 0; i < 100000; ++i) skipped += "<y>";
  for (int i = 0; i < 100000; ++i) skipped += "</y>";
  auto got = decodeXMLPlist(doc(skipped + "</x></array>"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Value(Array{Value()}));
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string want;
};

// Integers allow no sign but minus and no prefix, and must fit either int64 or uint64. The quoted
// text is the trimmed content, hence the empty quotes for a blank integer. Reals that overflow to
// infinity are errors, though underflow is not. Dates need a zone, a real calendar day, an hour
// below 24 and digits after a dot.
TEST(PlistXmlReader, ReportsErrors) {
  const std::vector<ErrorCase> cases = {
      {"value without key", doc("<dict><string>x</string></dict>"), "plist: dict value without key"},
      {"element inside string", doc("<string>a<b/></string>"), "plist: unexpected <b> inside <string>"},
      {"element inside key", doc("<dict><key><x:i/></key></dict>"), "plist: unexpected <i> inside <key>"},
      {"empty plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"></plist>\n",
       "plist: no value found"},
      {"self-closed plist", "<plist/>", "plist: no value found"},
      {"unclosed plist", "<plist>  ", "plist: no value found"},
      {"empty input", "", "plist: no value found"},
      {"text only", "hello", "plist: no value found"},
      {"hexadecimal integer", doc("<integer>0x10</integer>"), "plist: invalid integer \"0x10\""},
      {"plus sign", doc("<integer>+5</integer>"), "plist: invalid integer \"+5\""},
      {"integer overflow", doc("<integer>18446744073709551616</integer>"),
       "plist: invalid integer \"18446744073709551616\""},
      {"negative overflow", doc("<integer>-9223372036854775809</integer>"),
       "plist: invalid integer \"-9223372036854775809\""},
      {"empty integer", doc("<integer> </integer>"), "plist: invalid integer \"\""},
      {"real", doc("<real>1.5x</real>"), "plist: invalid real \"1.5x\""},
      {"real overflow", doc("<real>1e400</real>"), "plist: invalid real \"1e400\""},
      {"real overflow by digits", doc("<real>" + std::string(400, '9') + "</real>"),
       "plist: invalid real \"" + std::string(400, '9') + "\""},
      {"real overflow small exponent", doc("<real>0.001e312</real>"), "plist: invalid real \"0.001e312\""},
      {"date without zone", doc("<date>2024-03-05T07:08:09</date>"), "plist: invalid date \"2024-03-05T07:08:09\""},
      {"date day 30 February", doc("<date>2024-02-30T07:08:09Z</date>"),
       "plist: invalid date \"2024-02-30T07:08:09Z\""},
      {"date hour 24", doc("<date>2024-03-05T24:00:00Z</date>"), "plist: invalid date \"2024-03-05T24:00:00Z\""},
      {"date only", doc("<date>2024-03-05</date>"), "plist: invalid date \"2024-03-05\""},
      {"date empty fraction", doc("<date>2024-03-05T07:08:09.Z</date>"),
       "plist: invalid date \"2024-03-05T07:08:09.Z\""},
      {"base64 character", doc("<data>SGVs*G8=</data>"), "plist: illegal base64 data at input byte 4"},
      {"base64 without padding", doc("<data>SGVsbG8</data>"), "plist: illegal base64 data at input byte 7"},
      {"base64 padding inside", doc("<data>SG==bG8=</data>"), "plist: illegal base64 data at input byte 2"},
      {"end of input in a dict", "<plist><dict><key>a</key>", "plist: XML syntax error on line 1: unexpected EOF"},
      {"end of input in an array", "<array>\n<true/>\n", "plist: XML syntax error on line 3: unexpected EOF"},
      {"end of input in a string", "<string>abc", "plist: XML syntax error on line 1: unexpected EOF"},
      {"end of input in a comment", "<array><!-- x", "plist: XML syntax error on line 1: unexpected EOF"},
      {"end tag with nothing open", "</plist>", "plist: XML syntax error on line 1: unexpected end element </plist>"},
      {"broken tag", "<plist><array><=></array>", "plist: XML syntax error on line 1: expected element name after <"},
      {"invalid UTF-8", doc("<string>\xFF</string>"), "plist: XML syntax error on line 4: invalid UTF-8"},
      {"control character", "<string>a\x01</string>",
       "plist: XML syntax error on line 1: illegal character code U+0001"},
      {"U+FFFE", "<string>\xEF\xBF\xBE</string>", "plist: XML syntax error on line 1: illegal character code U+FFFE"},
      {"double dash in a comment", "<!-- a -- b --><true/>",
       "plist: XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"]]> in text", "<string>]]></string>", "plist: XML syntax error on line 1: unescaped ]]> not in CDATA section"},
      {"< in an attribute", "<string a=\"<\">", "plist: XML syntax error on line 1: unescaped < inside quoted string"},
      {"end of input in an attribute", "<string a='x>", "plist: XML syntax error on line 1: unexpected EOF"},
      {"value error before the missing key", doc("<dict><integer>x</integer></dict>"), "plist: invalid integer \"x\""},
  };
  for (const auto& c : cases) {
    auto got = decodeXMLPlist(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::plist
