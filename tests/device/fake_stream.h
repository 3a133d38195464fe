// An in-memory stream: hands out the bytes it was given, then the end (or, when `stall` is
// set, nothing until the caller's token ends); records what is written.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "device/stream.h"

namespace kelvane::testing {

class FakeStream : public device::Stream {
 public:
  explicit FakeStream(std::string input = {}, bool stall = false) : in_(std::move(input)), stall_(stall) {}

  Result<std::size_t> readSome(char* buf, std::size_t n, const Cancel& c) override {
    if (pos_ == in_.size()) {
      if (!stall_) return std::size_t{0};
      c.wait();
      return fail(*c.error());
    }
    std::size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status writeAll(std::string_view bytes, const Cancel&) override {
    written += bytes;
    return {};
  }
  void close() override { closed = true; }

  std::string written;
  bool closed = false;

 private:
  std::string in_;
  std::size_t pos_ = 0;
  bool stall_;
};

// Little- and big-endian 32-bit fields.
inline std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace kelvane::testing
