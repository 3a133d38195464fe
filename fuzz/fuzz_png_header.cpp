// The PNG header check of downloaded catalog icons from arbitrary bytes: no crash, no read
// past the input, and every accepted header within the limits it promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = kelvane::catalog::decodePngHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (h && (h->width == 0 || h->height == 0 || h->width > 0x7fffffffu || h->height > 0x7fffffffu || size < 33))
    std::abort();
  return 0;
}
