/*
 * Feeds decodeBinaryPlist binary property lists built byte by byte with BplistBuilder and checks
 * the values or the exact error texts. Single-object cases go through `single`, which makes the
 * given bytes the document's only object. Damaged documents come from changing trailer fields,
 * placing raw markers or moving an object's offset. Further cases cover date saturation, shared
 * and duplicated references, reading only reachable objects, the nesting limit and the limit on
 * expanded size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plist/bplist_builder.h"
#include "plist/plist.h"

namespace kelvane::plist {
namespace {

using namespace std::string_literals;

using testing::bigEndian;
using testing::BplistBuilder;

// The unixNanos that a date of 0.0 seconds decodes to, as the cases below show; each date's
// seconds are added to it as nanoseconds, which makes it a count from 2001 turned into one from
// 1970.
constexpr std::int64_t kReferenceNanos = 978307200LL * 1'000'000'000;

// Two lowercase hex digits per byte, high nibble first: "\x4F\x20" gives "4f20". Failure messages
// use it because the case bytes are mostly unprintable.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 0xF];
  }
  return out;
}

// A document whose only object is `bytes`.
std::string single(const std::string& bytes) {
  BplistBuilder b;
  return b.build(b.add(bytes));
}

// The double's raw bits, passed to bigEndian with a width of 8, as a real's payload.
std::string doubleBytes(double d) { return bigEndian(std::bit_cast<std::uint64_t>(d), 8); }

struct ObjectCase {
  std::string bytes;
  Value want;
};

TEST(PlistBinaryReader, DecodesEachKindOfObject) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The low nibble sizes most markers. 0x10 to 0x13 hold integers of 1, 2, 4 and 8 bytes, where 4
  // bytes read unsigned and 8 bytes signed. A 0x14 integer is 16 bytes, and 0x5F with 0x10 0x0F
  // gives a length of 15 as an integer object. UTF-16 units become UTF-8, with unpaired surrogates
  // turned into U+FFFD.
  const std::vector<ObjectCase> cases = {
      {"\x00"s, Value()},
      {"\x0F"s, Value()},
      {"\x08"s, Value(false)},
      {"\x09"s, Value(true)},
      {"\x10\x7F"s, Value(127)},
      {"\x11\x01\x00"s, Value(256)},
      {"\x12\xFF\xFF\xFF\xFF"s, Value(std::int64_t{4294967295})},
      {"\x13"s + std::string(8, '\xFF'), Value(-1)},
      // Sixteen-byte integers: 2^64-1 stays unsigned; -1 written long stays -1.
      {"\x14"s + std::string(8, '\0') + std::string(8, '\xFF'), Value(max)},
      {"\x14"s + std::string(16, '\xFF'), Value(-1)},
      {"\x14"s + std::string(8, '\0') + bigEndian(5, 8), Value(5)},
      {"\x22"s + bigEndian(std::bit_cast<std::uint32_t>(1.5f), 4), Value(1.5)},
      {"\x23"s + doubleBytes(0.1), Value(0.1)},
      {"\x33"s + doubleBytes(0.0), Value(Date{kReferenceNanos})},
      {"\x33"s + doubleBytes(1.5), Value(Date{kReferenceNanos + 1'500'000'000})},
      {"\x33"s + doubleBytes(-0.25), Value(Date{kReferenceNanos - 250'000'000})},
      {"\x40"s, Value(Data{})},
      {"\x43\x00\xFF\x01"s, Value(Data{std::string("\x00\xFF\x01", 3)})},
      {"\x50"s, Value("")},
      {"\x5F\x10\x0F"s + std::string("fifteen chars!!"), Value("fifteen chars!!")},
      {"\x62\xD8\x3D\xDE\x00"s, Value("\xF0\x9F\x98\x80")},           // U+1F600 from a surrogate pair
      {"\x62\x00\x41\xDC\x00"s, Value("A\xEF\xBF\xBD")},              // lone low surrogate
      {"\x61\xD8\x3D"s, Value("\xEF\xBF\xBD")},                       // high surrogate at the end
      {"\x63\x04\x1F\x00\xE9\x00\x20"s, Value("\xD0\x9F\xC3\xA9 ")},  // П é, BMP units
      {"\x80\x05"s, Value(std::uint64_t{5})},
      {"\x81\x01\x00"s, Value(std::uint64_t{256})},
  };
  // ASSERT stops at the first case that fails to decode, because got.error() only has meaning
  // then; a wrong value only marks the case and goes on.
  for (const auto& c : cases) {
    auto got = decodeBinaryPlist(single(c.bytes));
    ASSERT_TRUE(got) << hex(c.bytes) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << hex(c.bytes);
  }
}

TEST(PlistBinaryReader, DatesBeyondTheNanosecondRangeSaturate) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Seconds are turned into nanoseconds and the reference is added before clamping, and NaN counts
  // as zero. 9.0e9 s is 9.0e18 ns, which fits int64, but adding about 0.978e18 goes past the
  // maximum. -9.5e9 s is below the minimum on its own, yet adding the reference gives about
  // -8.52e18, which fits.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {1e300, max},
      {-1e300, min},
      {std::numeric_limits<double>::infinity(), max},
      {std::numeric_limits<double>::quiet_NaN(), kReferenceNanos},
      {-std::numeric_limits<double>::infinity(), min},
      {9.0e9, max},                                   // fits a count since 2001, not one since 1970
      {-9.5e9, std::int64_t(-9.5e18 + 978307200e9)},  // past a count since 2001, fits one since 1970
  };
  for (const auto& [seconds, nanos] : cases) {
    auto got = decodeBinaryPlist(single("\x33" + doubleBytes(seconds)));
    ASSERT_TRUE(got) << seconds;
    EXPECT_EQ(got->date()->unixNanos, nanos) << seconds;
  }
}

TEST(PlistBinaryReader, ReadsContainersAndSharedObjects) {
  BplistBuilder b;
  const auto s = b.string("shared");
  const auto k1 = b.string("k1");
  const auto k2 = b.string("k2");
  const auto one = b.integer(1);
  const auto arr = b.array({s, s});
  // The 0xC2 marker with two references decodes as an Array, as the expected value shows.
  const auto set = b.add("\xC2" + b.refs({one, s}));
  // The first k1 maps to arr and the second to one, and only the second survives.
  const auto dict = b.dict({k1, k2, k1}, {arr, set, one});  // k1 twice: the last value wins
  auto got = decodeBinaryPlist(b.build(dict));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Value(Dict{{"k1", Value(1)}, {"k2", Value(Array{Value(1), Value("shared")})}}));

  // The same builder with another top object: the one string, referenced twice, becomes two
  // separate copies.
  auto shared = decodeBinaryPlist(b.build(arr));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, Value(Array{Value("shared"), Value("shared")}));
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string want;
};

std::vector<ErrorCase> documentErrors() {
  std::vector<ErrorCase> cases;
  // A 39-byte document, 8 of them the header, is refused as too short.
  cases.push_back({"39 bytes", "bplist00" + std::string(31, '\0'), "bplist: too short"});
  BplistBuilder b;
  const auto top = b.string("x");
  // Builds the same one-string document with a trailer whose top is that string, after `change`
  // has altered one field.
  auto trailer = [&](auto change) {
    BplistBuilder::Trailer t;
    t.top = top;
    change(t);
    return b.build(t);
  };
  // Reference and offset sizes of 0 and of 9 are both refused, so only 1 to 8 pass.
  cases.push_back({"ref-size 0", trailer([](auto& t) { t.refSize = 0; }), "bplist: bad trailer"});
  cases.push_back({"ref-size 9", trailer([](auto& t) { t.refSize = 9; }), "bplist: bad trailer"});
  cases.push_back({"offset-size 0", trailer([](auto& t) { t.offsetSize = 0; }), "bplist: bad trailer"});
  cases.push_back({"offset-size 9", trailer([](auto& t) { t.offsetSize = 9; }), "bplist: bad trailer"});
  cases.push_back({"count above size", trailer([](auto& t) { t.count = 1000; }), "bplist: bad offset table"});
  cases.push_back({"table past the end", trailer([](auto& t) { t.tablePos = 1000; }), "bplist: bad offset table"});
  cases.push_back({"table runs past the end", trailer([](auto& t) { t.tablePos = 50; }), "bplist: bad offset table"});
  // 2^61 entries of 8 bytes would be 2^64 bytes, which wraps to 0 in 64 bits, and ~7 is 2^64-8, so
  // adding almost anything wraps; both must still be refused.
  cases.push_back(
      {"count near 2^61", trailer([](auto& t) { t.count = std::uint64_t{1} << 61; }), "bplist: bad offset table"});
  cases.push_back(
      {"table offset near 2^64", trailer([](auto& t) { t.tablePos = ~std::uint64_t{7}; }), "bplist: bad offset table"});
  // Only one object was added, so index 1 is just past the last valid reference.
  cases.push_back({"top = count", trailer([](auto& t) { t.top = 1; }), "bplist: bad object ref"});
  return cases;
}

std::vector<ErrorCase> objectErrors() {
  std::vector<ErrorCase> cases;
  auto one = [&](const char* name, const std::string& bytes, const char* want) {
    cases.push_back({name, single(bytes), want});
  };
  one("2-byte real", "\x21\x00\x00"s, "bplist: bad real");
  one("16-byte real", "\x24"s + std::string(16, '\0'), "bplist: bad real");
  one("marker 0x70", "\x70"s, "bplist: unknown marker 0x70");
  one("marker 0x9a", "\x9A"s, "bplist: unknown marker 0x9a");
  one("marker 0xe0", "\xE0"s, "bplist: unknown marker 0xe0");
  one("marker 0xff", "\xFF"s, "bplist: unknown marker 0xff");
  // 0x4F takes its length from the following integer object; 0x20 is not an integer marker.
  one("length not an integer", "\x4F\x20\x01"s, "bplist: bad length marker");
  one("length marker at the end", "\x5F"s, "bplist: bad length marker");  // the table follows
  // 0x1F asks for 2^15 bytes of integer, far more than the document holds.
  one("integer past the end", "\x1F"s, "bplist: out of range");           // 32768 bytes
  one("real past the end", "\x2F"s, "bplist: out of range");
  one("data past the end", "\x4F\x11\x03\xE8"s, "bplist: out of range");
  one("data length 2^64-1", "\x4F\x13"s + std::string(8, '\xFF'), "bplist: out of range");
  one("ascii length 2^63", "\x5F\x13\x80"s + std::string(7, '\0'), "bplist: out of range");
  // 2^63 UTF-16 units are 2^64 bytes, which wraps to 0 unless the doubling is checked.
  one("utf-16 length doubles past 2^64", "\x6F\x13\x80"s + std::string(7, '\0') + "\x00\x41"s, "bplist: out of range");
  one("length integer past the end", "\x4F\x1F"s, "bplist: out of range");
  one("array count larger than the input", "\xAF\x13\x7F"s + std::string(7, '\xFF'), "bplist: out of range");
  one("dict count whose references overflow", "\xDF\x13\x40"s + std::string(7, '\0'), "bplist: out of range");
  // The array's one reference names object 5 in a document of one object.
  one("array with a reference past the objects", "\xA1\x05"s, "bplist: bad object ref");

  {
    BplistBuilder b;
    const auto k = b.integer(7);
    cases.push_back({"integer key", b.build(b.dict({k}, {k})), "bplist: non-string key"});
  }
  {
    BplistBuilder b;
    // A reserved index can be referred to before its bytes are placed, which makes self-reference
    // possible. The decoder reports a cycle instead of descending until the nesting limit.
    const auto self = b.reserve();
    b.place(self, "\xA1" + b.refs({self}));
    cases.push_back({"array containing itself", b.build(self), "bplist: cycle"});
  }
  {
    BplistBuilder b;
    const auto outer = b.reserve();
    const auto key = b.string("k");
    // 0xD1 is one key reference followed by one value reference; the value is an array holding the
    // dictionary itself.
    b.place(outer, "\xD1" + b.refs({key}) + b.refs({b.array({outer})}));
    cases.push_back({"cycle through a dictionary", b.build(outer), "bplist: cycle"});
  }
  {
    BplistBuilder b;
    const auto ok = b.string("fine");
    const auto bad = b.string("moved");
    // The moved string is reached through the array, so its bad offset is seen; compare the next
    // test, where the same offset is never reached.
    b.setOffset(bad, 100000);
    cases.push_back({"offset past the end, reached", b.build(b.array({ok, bad})), "bplist: out of range"});
  }
  return cases;
}

TEST(PlistBinaryReader, RefusesDamagedDocuments) {
  for (const auto& c : documentErrors()) {
    auto got = decodeBinaryPlist(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(PlistBinaryReader, RefusesDamagedObjects) {
  for (const auto& c : objectErrors()) {
    auto got = decodeBinaryPlist(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(PlistBinaryReader, ChecksAnObjectOnlyWhenItIsReached) {
  BplistBuilder b;
  const auto top = b.string("fine");
  const auto unused = b.string("never read");
  b.setOffset(unused, 100000);
  auto got = decodeBinaryPlist(b.build(top));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Value("fine"));
}

// A chain of `levels` nested arrays, the innermost one empty.
std::string nestedArrays(int levels) {
  BplistBuilder b(2);
  std::uint64_t inner = b.array({});
  for (int i = 1; i < levels; ++i) inner = b.array({inner});
  return b.build(inner);
}

TEST(PlistBinaryReader, LimitsNestingInsteadOfExhaustingTheStack) {
  // With the top at depth 0, 513 arrays put the innermost one at depth 512, the deepest accepted.
  auto deepest = decodeBinaryPlist(nestedArrays(513));  // the innermost at depth 512
  ASSERT_TRUE(deepest) << deepest.error().text();
  int depth = 0;
  // Counts each step from an array to its only element until the empty innermost one: 512 steps.
  for (const Value* v = &*deepest; !v->array()->empty(); v = &v->array()->front()) ++depth;
  EXPECT_EQ(depth, 512);

  auto tooDeep = decodeBinaryPlist(nestedArrays(514));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().text(), "bplist: nesting too deep");

  // 20000 levels give the same error, so the limit stops the descent early rather than overflowing
  // the stack.
  auto farTooDeep = decodeBinaryPlist(nestedArrays(20000));
  ASSERT_FALSE(farTooDeep);
  EXPECT_EQ(farTooDeep.error().text(), "bplist: nesting too deep");
}

TEST(PlistBinaryReader, StopsSharedReferencesFromExpandingWithoutBound) {
  // Each array holds the next one twice: 60 levels would mean 2^60 copies of the innermost.
  BplistBuilder b;
  std::uint64_t inner = b.string("leaf");
  // About 61 objects in the input, but every level doubles the leaves, so the expanded size is
  // refused instead of built.
  for (int i = 0; i < 60; ++i) inner = b.array({inner, inner});
  auto got = decodeBinaryPlist(b.build(inner));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "bplist: too large when expanded");

  // One large string referenced many times: within the input's size, each copy is real memory.
  BplistBuilder wide(2);
  const auto big = wide.string(std::string(60000, 'x'));
  std::string refs;
  // 20000 references to one 60000-byte string expand to 1.2e9 bytes from a small input.
  for (int i = 0; i < 20000; ++i) refs += wide.refs({big});
  // 0xA passed to sized with 20000 heads an array made of the 20000 references that follow.
  auto many = decodeBinaryPlist(wide.build(wide.add(testing::sized(0xA, 20000) + refs)));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "bplist: too large when expanded");
}

}  // namespace
}  // namespace kelvane::plist
