// The "bplist00" reader. Every length, offset and reference comes from outside, so each one is
// checked against the input before it is used, with arithmetic that cannot overflow.
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/text.h"
#include "plist/plist.h"

namespace kelvane::plist {

namespace {

constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kMinSize = 8 + kTrailerSize;  // magic and trailer

// The reader descends once per nesting level; past this depth it fails instead of running
// the thread out of stack. Real property lists nest a handful of levels.
constexpr int kMaxDepth = 512;

// A shared object is decoded once per reference, so a few hundred bytes of references to
// references could otherwise expand into more values than memory holds. Decoding is charged
// roughly by the memory it produces (a slot per element and entry, plus the bytes of strings
// and data), and stops when that exceeds what a reasonable document of this size produces.
constexpr std::uint64_t kSlotCost = 64;
constexpr std::uint64_t kExpansionPerInputByte = 64;
constexpr std::uint64_t kExpansionAllowance = 4 << 20;

// 2001-01-01T00:00:00Z, the reference date of binary dates, in seconds since 1970.
constexpr std::int64_t kReferenceDate = 978307200;

std::uint64_t readBigEndian(const unsigned char* p, std::uint64_t n) {
  // Of longer integers only the last eight bytes count.
  if (n > 8) {
    p += n - 8;
    n = 8;
  }
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Seconds after the reference date, kept to the nanosecond (truncated toward zero). Instants
// beyond what a 64-bit nanosecond count since 1970 holds saturate; NaN reads as the reference date.
Date binaryDate(double seconds) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t reference = kReferenceDate * 1'000'000'000;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  const double nanos = std::isnan(seconds) ? 0 : seconds * 1e9;
  if (nanos >= limit) return Date{max};
  if (nanos >= -limit) {
    const auto n = static_cast<std::int64_t>(nanos);
    std::int64_t total;
    return Date{__builtin_add_overflow(n, reference, &total) ? max : total};
  }
  // Before 1678 or so: nanosecond precision is long gone, so doubles will do.
  const double total = nanos + static_cast<double>(reference);
  return Date{total < -limit ? min : static_cast<std::int64_t>(total)};
}

std::string utf16ToUTF8(const unsigned char* p, std::uint64_t units) {
  std::string out;
  out.reserve(units);
  for (std::uint64_t i = 0; i < units; ++i) {
    char32_t c = static_cast<char32_t>(p[2 * i] << 8 | p[2 * i + 1]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      const char32_t low = static_cast<char32_t>(p[2 * i + 2] << 8 | p[2 * i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a surrogate without its partner
    appendUTF8(out, c);
  }
  return out;
}

class BplistReader {
 public:
  BplistReader(std::string_view in, unsigned refSize, std::vector<std::uint64_t> offsets)
      : in_(reinterpret_cast<const unsigned char*>(in.data())),
        size_(in.size()),
        refSize_(refSize),
        offsets_(std::move(offsets)),
        onPath_(offsets_.size()),
        budget_(kExpansionAllowance + kExpansionPerInputByte * size_) {}

  Result<Value> object(std::uint64_t index, int depth);

 private:
  struct Span {
    std::uint64_t length;
    std::uint64_t content;  // position of the content
  };

  // Whether the n bytes at pos lie within the input; cannot overflow.
  bool within(std::uint64_t pos, std::uint64_t n) const { return pos <= size_ && n <= size_ - pos; }
  Result<Span> length(std::uint64_t pos, unsigned info) const;
  Result<Value> decodeAt(std::uint64_t pos, int depth);
  Result<Value> container(std::uint64_t pos, unsigned info, bool isDict, int depth);
  Result<std::string> bytesAt(std::uint64_t pos, unsigned marker);
  Result<std::string> key(std::uint64_t index, int depth);
  Status charge(std::uint64_t cost);

  const unsigned char* in_;
  std::uint64_t size_;
  unsigned refSize_;
  std::vector<std::uint64_t> offsets_;
  std::vector<bool> onPath_;  // objects being decoded, from the top object down
  std::uint64_t budget_;
};

Status BplistReader::charge(std::uint64_t cost) {
  if (cost > budget_) return fail("bplist: too large when expanded");
  budget_ -= cost;
  return {};
}

Result<BplistReader::Span> BplistReader::length(std::uint64_t pos, unsigned info) const {
  if (info != 0xF) return Span{info, pos + 1};
  if (!within(pos + 1, 1)) return fail("bplist: out of range");
  const unsigned marker = in_[pos + 1];
  if (marker >> 4 != 0x1) return fail("bplist: bad length marker");
  const std::uint64_t n = std::uint64_t{1} << (marker & 0xF);
  if (!within(pos + 2, n)) return fail("bplist: out of range");
  return Span{readBigEndian(in_ + pos + 2, n), pos + 2 + n};
}

Result<Value> BplistReader::object(std::uint64_t index, int depth) {
  if (index >= offsets_.size()) return fail("bplist: bad object ref");
  if (onPath_[index]) return fail("bplist: cycle");
  if (depth > kMaxDepth) return fail("bplist: nesting too deep");
  onPath_[index] = true;
  auto value = decodeAt(offsets_[index], depth);
  onPath_[index] = false;
  return value;
}

Result<Value> BplistReader::decodeAt(std::uint64_t pos, int depth) {
  if (pos >= size_) return fail("bplist: out of range");
  const unsigned marker = in_[pos];
  const unsigned info = marker & 0xF;
  switch (marker >> 4) {
    case 0x0:
      if (marker == 0x08) return Value(false);
      if (marker == 0x09) return Value(true);
      return Value();  // null and fill

    case 0x1: {
      const std::uint64_t n = std::uint64_t{1} << info;
      if (!within(pos + 1, n)) return fail("bplist: out of range");
      const std::uint64_t bits = readBigEndian(in_ + pos + 1, n);
      // Sixteen bytes is how values from 2^63 to 2^64-1 are written; when the upper half is
      // zero such a value is kept as the unsigned integer it is, not as a negative one.
      if (n == 16 && bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
          readBigEndian(in_ + pos + 1, 8) == 0)
        return Value(bits);
      return Value(static_cast<std::int64_t>(bits));
    }

    case 0x2: {
      const std::uint64_t n = std::uint64_t{1} << info;
      if (!within(pos + 1, n)) return fail("bplist: out of range");
      if (n == 4)
        return Value(
            static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(readBigEndian(in_ + pos + 1, 4)))));
      if (n == 8) return Value(std::bit_cast<double>(readBigEndian(in_ + pos + 1, 8)));
      return fail("bplist: bad real");
    }

    case 0x3:
      if (!within(pos + 1, 8)) return fail("bplist: out of range");
      return Value(binaryDate(std::bit_cast<double>(readBigEndian(in_ + pos + 1, 8))));

    case 0x4:
    case 0x5:
    case 0x6: {
      auto bytes = bytesAt(pos, marker);
      if (!bytes) return fail(bytes.error());
      if (marker >> 4 == 0x4) return Value(Data{std::move(*bytes)});
      return Value(std::move(*bytes));
    }

    case 0x8: {
      const std::uint64_t n = info + 1;
      if (!within(pos + 1, n)) return fail("bplist: out of range");
      return Value(readBigEndian(in_ + pos + 1, n));
    }

    case 0xA:
    case 0xC: return container(pos, info, false, depth);
    case 0xD: return container(pos, info, true, depth);

    default: {
      char text[40];
      std::snprintf(text, sizeof text, "bplist: unknown marker 0x%02x", marker);
      return fail(text);
    }
  }
}

// The content of data (0x4), an ASCII string (0x5, taken as it is, without checking the
// characters) or a UTF-16 string (0x6, converted to UTF-8).
Result<std::string> BplistReader::bytesAt(std::uint64_t pos, unsigned marker) {
  auto span = length(pos, marker & 0xF);
  if (!span) return fail(span.error());
  if (marker >> 4 == 0x6) {
    if (span->length > size_ / 2 || !within(span->content, 2 * span->length)) return fail("bplist: out of range");
    if (auto st = charge(2 * span->length); !st) return fail(st.error());
    return utf16ToUTF8(in_ + span->content, span->length);
  }
  if (!within(span->content, span->length)) return fail("bplist: out of range");
  if (auto st = charge(span->length); !st) return fail(st.error());
  return std::string(reinterpret_cast<const char*>(in_ + span->content), span->length);
}

// A dictionary key. String objects, all there is in practice, are read straight into the text
// the dictionary keeps; anything else goes the general way and is refused once decoded. The
// outcome is that of object() followed by the check, one copy of every key cheaper.
Result<std::string> BplistReader::key(std::uint64_t index, int depth) {
  if (index < offsets_.size() && depth <= kMaxDepth) {
    const std::uint64_t pos = offsets_[index];
    // A string is never on the path of objects being decoded: only containers are.
    if (pos < size_ && (in_[pos] >> 4 == 0x5 || in_[pos] >> 4 == 0x6)) return bytesAt(pos, in_[pos]);
  }
  auto value = object(index, depth);
  if (!value) return fail(value.error());
  if (const std::string* name = value->string()) return *name;
  return fail("bplist: non-string key");
}

// Arrays and sets (which become arrays), and dictionaries: n references, or n key references
// followed by n value references.
Result<Value> BplistReader::container(std::uint64_t pos, unsigned info, bool isDict, int depth) {
  auto span = length(pos, info);
  if (!span) return fail(span.error());
  const std::uint64_t n = span->length;
  const std::uint64_t c = span->content;
  // The references must all be in the input before n sizes anything.
  const std::uint64_t perElement = isDict ? 2 * std::uint64_t{refSize_} : refSize_;
  if (c > size_ || n > (size_ - c) / perElement) return fail("bplist: out of range");
  if (auto st = charge(n * kSlotCost); !st) return fail(st.error());
  auto ref = [&](std::uint64_t i) { return readBigEndian(in_ + c + i * refSize_, refSize_); };

  if (!isDict) {
    Array array;
    array.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto element = object(ref(i), depth + 1);
      if (!element) return element;
      array.push_back(std::move(*element));
    }
    return Value(std::move(array));
  }
  Dict dict;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto name = key(ref(i), depth + 1);
    if (!name) return fail(name.error());
    auto value = object(ref(n + i), depth + 1);
    if (!value) return value;
    dict.insert_or_assign(std::move(*name), std::move(*value));
  }
  return Value(std::move(dict));
}

}  // namespace

Result<Value> decodeBinaryPlist(std::string_view bytes) {
  if (bytes.size() < kMinSize) return fail("bplist: too short");
  const auto* trailer = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() - kTrailerSize;
  const unsigned offsetSize = trailer[6];
  const unsigned refSize = trailer[7];
  const std::uint64_t count = readBigEndian(trailer + 8, 8);
  const std::uint64_t top = readBigEndian(trailer + 16, 8);
  const std::uint64_t tablePos = readBigEndian(trailer + 24, 8);
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8) return fail("bplist: bad trailer");

  const std::uint64_t size = bytes.size();
  // count <= size keeps offsetSize * count far from overflowing.
  if (count > size || tablePos > size || offsetSize * count > size - tablePos) return fail("bplist: bad offset table");

  std::vector<std::uint64_t> offsets(count);
  const auto* table = reinterpret_cast<const unsigned char*>(bytes.data()) + tablePos;
  for (std::uint64_t j = 0; j < count; ++j) offsets[j] = readBigEndian(table + j * offsetSize, offsetSize);

  BplistReader reader(bytes, refSize, std::move(offsets));
  return reader.object(top, 0);
}

}  // namespace kelvane::plist
