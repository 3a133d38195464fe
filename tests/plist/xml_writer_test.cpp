/*
 * Checks the XML writer. It covers the whole document from encodePlist, the element
 * writePlistValue gives for each kind, escaping and replacement of text, byte order of dictionary
 * keys, and that every finite real reads back to the same bits. element asks for a single element
 * with no header, so most expectations are exact strings.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <limits>
#include <random>

#include "plist/plist.h"

namespace kelvane::plist {
namespace {

// Unlike the reader test's header, this one ends right after the plist tag. The writer puts no
// line breaks between elements, only one after </plist>.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">";

std::string element(const Value& v) {
  std::string out;
  EXPECT_TRUE(writePlistValue(out, v));
  return out;
}

TEST(PlistXmlWriter, WritesTheWholeDocument) {
  auto doc = encodePlist(Value(Dict{{"MessageType", Value("ListDevices")}}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, std::string(kHead) + "<dict><key>MessageType</key><string>ListDevices</string></dict></plist>\n");
}

TEST(PlistXmlWriter, WritesEachKind) {
  constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A none value is written as an empty string. Reals use the shortest digits that read back. They
  // are plain for decimal exponents -4 through 5 (0.0001, 123456.7) and in exponent form outside
  // that range (1.234e-05, 1e+06, 1.23456789e+08). Data is padded base64 on one line: for 100
  // bytes, 33 groups of YWFh cover the first 99 and YQ== the last. Dates drop their fraction
  // toward the past, so -1 ns becomes the second before the epoch.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "<string></string>"},
      {Value(""), "<string></string>"},
      {Value(true), "<true/>"},
      {Value(false), "<false/>"},
      {Value(0), "<integer>0</integer>"},
      {Value(-42), "<integer>-42</integer>"},
      {Value(minInt), "<integer>-9223372036854775808</integer>"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "<integer>18446744073709551615</integer>"},
      {Value(std::uint16_t{65535}), "<integer>65535</integer>"},
      {Value(std::uint32_t{4294967295}), "<integer>4294967295</integer>"},
      {Value(7LL), "<integer>7</integer>"},
      {Value(7UL), "<integer>7</integer>"},
      {Value(1e6), "<real>1e+06</real>"},
      {Value(1.5), "<real>1.5</real>"},
      {Value(0.1), "<real>0.1</real>"},
      {Value(100000.0), "<real>100000</real>"},
      {Value(123456.7), "<real>123456.7</real>"},
      {Value(123456789.0), "<real>1.23456789e+08</real>"},
      {Value(0.0001), "<real>0.0001</real>"},
      {Value(0.00001234), "<real>1.234e-05</real>"},
      {Value(-0.0), "<real>-0</real>"},
      {Value(1e300), "<real>1e+300</real>"},
      {Value(5e-324), "<real>5e-324</real>"},
      {Value(inf), "<real>+Inf</real>"},
      {Value(-inf), "<real>-Inf</real>"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "<real>NaN</real>"},
      {Value(Data{}), "<data></data>"},
      {Value(Data{"Hello"}), "<data>SGVsbG8=</data>"},
      {Value(Data{"Hell"}), "<data>SGVsbA==</data>"},
      {Value(Data{std::string("\x00\xFF\xFE", 3)}), "<data>AP/+</data>"},
      {Value(Data{std::string(100, 'a')}), "<data>" +
                                               [] {
                                                 std::string s;
                                                 for (int i = 0; i < 33; ++i) s += "YWFh";
                                                 return s + "YQ==";
                                               }() +
                                               "</data>"},
      {Value(Date{1709622489LL * 1'000'000'000}), "<date>2024-03-05T07:08:09Z</date>"},
      {Value(Date{1709622489LL * 1'000'000'000 + 999'999'999}), "<date>2024-03-05T07:08:09Z</date>"},
      {Value(Date{-1}), "<date>1969-12-31T23:59:59Z</date>"},  // fractions go toward the past
      {Value(Date{std::numeric_limits<std::int64_t>::min()}), "<date>1677-09-21T00:12:43Z</date>"},
      {Value(Array{}), "<array></array>"},
      {Value(Dict{}), "<dict></dict>"},
      {Value(Array{Value(1), Value(), Value(Array{})}),
       "<array><integer>1</integer><string></string><array></array></array>"},
      {Value(std::vector<std::string>{"a", "b"}), "<array><string>a</string><string>b</string></array>"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(element(value), want);
}

TEST(PlistXmlWriter, EscapesTextAndReplacesWhatXmlCannotCarry) {
  // The markup characters become references, with quotes written as &#34; and &#39;, and tab, LF
  // and CR become hex references. Bytes that are not valid UTF-8, or not allowed XML characters,
  // are replaced by the same three-byte sequence, one per bad byte. A cut-short sequence therefore
  // gives two and an encoded surrogate three, while U+FFFE, a whole sequence, gives one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<&\"\"", "&lt;&amp;&#34;&#34;"},
      {"it's > 1", "it&#39;s &gt; 1"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80"},
      {std::string("a\x00"
                   "b\x01\x1F",
                   5),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a cut-short sequence, byte by byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                          // U+FFFE
      {"\x7F\xC2\x85", "\x7F\xC2\x85"},                          // DEL and NEL are XML characters
  };
  // Keys go through the same escaping and replacement as string values.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(element(Value(text)), "<string>" + want + "</string>");
    EXPECT_EQ(element(Value(Dict{{text, Value(1)}})), "<dict><key>" + want + "</key><integer>1</integer></dict>");
  }
}

TEST(PlistXmlWriter, SortsKeysByteWise) {
  // Keys sort by unsigned bytes: the empty key first, uppercase before lowercase, and a key
  // starting with a byte above 0x7F after all ASCII keys.
  const Dict d = {{"b", Value(1)}, {"a", Value(2)}, {"B", Value(3)}, {"\xC3\xA9", Value(4)}, {"", Value(5)}};
  EXPECT_EQ(element(Value(d)),
            "<dict><key></key><integer>5</integer><key>B</key><integer>3</integer><key>a</key><integer>2</integer>"
            "<key>b</key><integer>1</integer><key>\xC3\xA9</key><integer>4</integer></dict>");
}

// Random bit patterns cover normal and subnormal values of both signs. NaN and infinities are
// skipped because they are written as words. Comparing bits instead of values also catches a lost
// sign on zero.
TEST(PlistXmlWriter, RealsReadBackToTheSameDouble) {
  std::mt19937_64 rng(20240305);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (std::isnan(d) || std::isinf(d)) continue;
    std::string text = element(Value(d));
    // <real> is 6 characters and </real> is 7, so 13 are removed in all.
    text = text.substr(6, text.size() - 13);  // between <real> and </real>
    double back;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

}  // namespace
}  // namespace kelvane::plist
