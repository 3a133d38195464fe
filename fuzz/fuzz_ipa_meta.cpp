// IPA metadata from arbitrary bytes: no crash, no leak, and no entry read past its limit.
#include <cstdint>
#include <cstring>

#include "device/ipa_meta.h"

namespace {

// Serves the fuzz input as the random-access source that ipaMetaFrom reads; it keeps a pointer to
// the bytes, not a copy, so it must not outlive them.
class MemoryReader : public kelvane::device::RandomAccess {
 public:
  MemoryReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  kelvane::Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t off) override {
    if (off >= size_) return std::size_t{0};
    // A read past the end is cut short rather than failing: with 100 bytes, 32 asked at offset 90
    // copies 10.
    std::size_t k = std::min<std::uint64_t>(n, size_ - off);
    std::memcpy(buf, data_ + off, k);
    return k;
  }
  std::uint64_t size() const override { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryReader reader(data, size);
  auto meta = kelvane::device::ipaMetaFrom(reader);
  // An accepted result must name a bundle and keep both blobs within their limits; anything else
  // traps.
  if (meta) {
    if (meta->BundleID.empty()) __builtin_trap();
    if (meta->SINF.size() > kelvane::device::kSINFLimit || meta->ITunesMeta.size() > kelvane::device::kITunesMetaLimit)
      __builtin_trap();
  }
  return 0;
}
