// Messages from usbmuxd and the phone's services (usbmuxd packets and length-framed property
// lists) from arbitrary bytes: errors, never crashes, and no read past the stream.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/framed.h"
#include "device/usbmux.h"

namespace {

class BytesStream : public kelvane::device::Stream {
 public:
  explicit BytesStream(std::string in) : in_(std::move(in)) {}
  kelvane::Result<std::size_t> readSome(char* buf, std::size_t n, const kelvane::Cancel&) override {
    std::size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  kelvane::Status writeAll(std::string_view, const kelvane::Cancel&) override { return {}; }
  void close() override {}

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  kelvane::Cancel c;
  {
    BytesStream s(bytes);
    if (auto reply = kelvane::device::usbmuxRead(s, c)) (void)kelvane::device::parseDeviceList(*reply);
  }
  {
    BytesStream s(bytes);
    (void)kelvane::device::readFramedPlist(s, std::chrono::seconds(1), c);
  }
  return 0;
}
