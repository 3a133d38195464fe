/*
 * Checks the conversions, key lookup and equality of Value, how decodePlist picks a reader, and
 * how decodePlistDict checks the top level. Each conversion case lists what all five accessors
 * return for one value, so every accessor's answer for every kind is fixed in one table.
 */
#include <gtest/gtest.h>

#include <limits>

#include "plist/bplist_builder.h"
#include "plist/plist.h"

namespace kelvane::plist {
namespace {

TEST(PlistValue, FollowsTheReadingConventions) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Value v;
    std::int64_t asInt;
    std::string asString, asBytes, asBytesWithString;
    bool asBool;
  };
  // Only integers and reals give a nonzero asInt. An unsigned value keeps its bits, so 2^64-1
  // reads as -1. Reals truncate toward zero and saturate at the 64-bit limits, and NaN gives 0.
  // asBytes(true) also accepts strings, which plain asBytes does not.
  const std::vector<Case> cases = {
      {Value(), 0, "", "", "", false},
      {Value(-5), -5, "", "", "", false},
      {Value(std::numeric_limits<std::uint64_t>::max()), -1, "", "", "", false},  // bits reinterpreted
      {Value(-2.9), -2, "", "", "", false},                                       // toward zero
      {Value(2.9), 2, "", "", "", false},
      {Value(1e300), maxInt, "", "", "", false},  // no 64-bit value: the nearest one
      {Value(-1e300), minInt, "", "", "", false},
      {Value(nan), 0, "", "", "", false},
      {Value("12"), 0, "12", "", "12", false},
      {Value(Data{"\x01\x02"}), 0, "", "\x01\x02", "\x01\x02", false},
      {Value(true), 0, "", "", "", true},
      {Value(Date{5}), 0, "", "", "", false},
      {Value(Array{Value(1)}), 0, "", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.asInt(), c.asInt) << kindName(c.v.kind());
    EXPECT_EQ(c.v.asString(), c.asString) << kindName(c.v.kind());
    EXPECT_EQ(c.v.asBytes(), c.asBytes) << kindName(c.v.kind());
    EXPECT_EQ(c.v.asBytes(true), c.asBytesWithString) << kindName(c.v.kind());
    EXPECT_EQ(c.v.asBool(), c.asBool) << kindName(c.v.kind());
  }
}

// Indexing a non-dictionary, or asking for a missing key, yields a none value instead of failing.
// Equality needs the same kind, so signed and unsigned 1 differ. Reals do not compare as == would:
// NaN equals NaN, while 0.0 and -0.0 differ.
TEST(PlistValue, LooksUpKeysAndComparesDeeply) {
  const Value d(Dict{{"a", Value(Array{Value(1.5)})}});
  EXPECT_TRUE(d["missing"].isNone());
  EXPECT_TRUE(Value(Array{})["a"].isNone());
  EXPECT_EQ(d["a"], Value(Array{Value(1.5)}));
  EXPECT_NE(d["a"], Value(Array{Value(1.25)}));
  EXPECT_NE(Value(1), Value(std::uint64_t{1}));  // different kinds
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()), Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_NE(Value(0.0), Value(-0.0));
}

TEST(PlistDecode, DispatchesOnTheMagic) {
  // Short input is always XML; "bplist00" is never read as XML, even when damaged.
  auto shortInput = decodePlist("bplist0");
  ASSERT_FALSE(shortInput);
  EXPECT_EQ(shortInput.error().text(), "plist: no value found");

  // The magic is present, so the binary reader takes this input and its error is reported; there
  // is no fallback to XML.
  auto damaged = decodePlist("bplist00<plist><true/></plist>");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "bplist: too short");

  testing::BplistBuilder b;
  auto binary = decodePlist(b.build(b.string("hi")));
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary, Value("hi"));

  auto xml = decodePlist("<plist><string>hi</string></plist>");
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, Value("hi"));
}

TEST(PlistDecode, WantsADictionaryAtTheTop) {
  auto dict = decodePlistDict("<plist><dict><key>a</key><integer>1</integer></dict></plist>");
  ASSERT_TRUE(dict);
  EXPECT_EQ(*dict, (Dict{{"a", Value(1)}}));

  // The error names the kind that was found. An unknown element decodes to a none value, hence
  // "none".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<plist><array/></plist>", "plist: top level is array, want dict"},
      {"<plist><foo/></plist>", "plist: top level is none, want dict"},
      {"<plist><integer>1</integer></plist>", "plist: top level is int, want dict"},
      {"<plist></plist>", "plist: no value found"},  // the decoder's own error, unchanged
  };
  for (const auto& [input, want] : cases) {
    auto got = decodePlistDict(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().text(), want);
  }
}

}  // namespace
}  // namespace kelvane::plist
