// Messages from usbmuxd and the phone's services (usbmuxd packets and length-framed property
// lists) from arbitrary bytes: errors, never crashes, and no read past the stream. The first
// byte picks the reader (odd: usbmuxd, even: a framed list), so each input is decoded once; the
// stream is the input itself, with no socket, copy or wait.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "device/framed.h"
#include "device/usbmux.h"

namespace {

class BytesStream : public kelvane::device::Stream {
 public:
  explicit BytesStream(std::string_view in) : in_(in) {}
  kelvane::Result<std::size_t> readSome(char* buf, std::size_t n, const kelvane::Cancel&) override {
    std::size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  kelvane::Status writeAll(std::string_view, const kelvane::Cancel&) override { return {}; }
  void close() override {}

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const kelvane::Cancel never;  // no read here waits, so nothing is ever cancelled
  BytesStream s(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (data[0] & 1) {
    if (auto reply = kelvane::device::usbmuxRead(s, never)) (void)kelvane::device::parseDeviceList(*reply);
  } else {
    (void)kelvane::device::readFramedPlist(s, std::chrono::seconds(1), never);
  }
  return 0;
}
