// The header of a PNG file (signature and IHDR chunk), read without decoding any pixel: enough
// to refuse what is not a PNG and to know its size.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace kelvane::catalog {

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The signature, then an IHDR chunk of 13 bytes with a correct CRC, sizes of 1..2^31-1 and a
// valid colour type / bit depth pair, compression and filter 0 and interlace 0 or 1.
[[nodiscard]] Result<PngHeader> decodePngHeader(std::string_view bytes);

}  // namespace kelvane::catalog
