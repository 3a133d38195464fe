// Builds "bplist00" documents byte by byte, so that tests can say exactly which marker,
// length, reference or trailer field is wrong.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::plist::testing {

inline std::string bigEndian(std::uint64_t v, unsigned width) {
  std::string out(width, '\0');
  for (unsigned i = 0; i < width && i < 8; ++i) out[width - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Marker and length of a sized object (data, strings, arrays, dictionaries); lengths of 15 and
// more take the extended form, a marker 0x1n integer after the object's marker.
inline std::string sized(unsigned type, std::uint64_t n) {
  if (n < 15) return std::string(1, static_cast<char>(type << 4 | n));
  std::string out(1, static_cast<char>(type << 4 | 0xF));
  unsigned k = n <= 0xFF ? 0 : n <= 0xFFFF ? 1 : n <= 0xFFFFFFFF ? 2 : 3;
  out += static_cast<char>(0x10 | k);
  return out + bigEndian(n, 1u << k);
}

inline std::string asciiObject(const std::string& s) { return sized(0x5, s.size()) + s; }
inline std::string intObject(std::int64_t v) { return "\x13" + bigEndian(static_cast<std::uint64_t>(v), 8); }

class BplistBuilder {
 public:
  explicit BplistBuilder(unsigned refSize = 1) : refSize_(refSize) {}

  // Adds an object from its raw bytes; returns its index.
  std::uint64_t add(const std::string& bytes) {
    offsets_.push_back(8 + objects_.size());
    objects_ += bytes;
    return offsets_.size() - 1;
  }
  std::uint64_t string(const std::string& s) { return add(asciiObject(s)); }
  std::uint64_t integer(std::int64_t v) { return add(intObject(v)); }
  std::string refs(std::initializer_list<std::uint64_t> refs) const {
    std::string out;
    for (auto r : refs) out += bigEndian(r, refSize_);
    return out;
  }
  std::uint64_t array(std::initializer_list<std::uint64_t> elements) {
    return add(sized(0xA, elements.size()) + refs(elements));
  }
  std::uint64_t dict(std::initializer_list<std::uint64_t> keys, std::initializer_list<std::uint64_t> values) {
    return add(sized(0xD, keys.size()) + refs(keys) + refs(values));
  }
  // Reserves an index now and gives it its bytes later (for objects that refer to later ones).
  std::uint64_t reserve() {
    offsets_.push_back(0);
    return offsets_.size() - 1;
  }
  void place(std::uint64_t index, const std::string& bytes) {
    offsets_[index] = 8 + objects_.size();
    objects_ += bytes;
  }
  void setOffset(std::uint64_t index, std::uint64_t offset) { offsets_[index] = offset; }

  // Trailer fields; those left empty take the values that describe the document truthfully.
  struct Trailer {
    unsigned offsetSize = 8;
    std::optional<unsigned> refSize;
    std::optional<std::uint64_t> count;
    std::uint64_t top = 0;
    std::optional<std::uint64_t> tablePos;
  };
  std::string build(std::uint64_t top) const {
    Trailer t;
    t.top = top;
    return build(t);
  }
  std::string build(const Trailer& t) const {
    std::string out = "bplist00" + objects_;
    const std::uint64_t tablePos = out.size();
    for (auto o : offsets_) out += bigEndian(o, t.offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(t.offsetSize);
    out += static_cast<char>(t.refSize.value_or(refSize_));
    out += bigEndian(t.count.value_or(offsets_.size()), 8);
    out += bigEndian(t.top, 8);
    out += bigEndian(t.tablePos.value_or(tablePos), 8);
    return out;
  }

 private:
  unsigned refSize_;
  std::string objects_;
  std::vector<std::uint64_t> offsets_;
};

}  // namespace kelvane::plist::testing
