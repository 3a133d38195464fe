/*
 * Checks the first 33 bytes of a PNG without touching any pixel data: the fixed signature, then an
 * IHDR chunk whose length, type, CRC and fields are tested in turn, giving the width and height or
 * the first reason for refusal. be32 reads the big-endian integers the format uses, crc32
 * recomputes the chunk checksum and validDepth applies the colour-type table.
 */
#include "catalog/png.h"

#include <array>

namespace kelvane::catalog {

namespace {

// The caller must ensure at + 4 <= size; decodePngHeader checks for 33 bytes before any call.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

std::uint32_t crc32(std::string_view data) {
  // The table is built once, on the first call, for a byte-at-a-time CRC-32 as PNG uses.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

bool validDepth(int colourType, int depth) {
  switch (colourType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

}  // namespace

Result<PngHeader> decodePngHeader(std::string_view b) {
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  // Signature (8), chunk length and type (8), IHDR data (13), CRC (4).
  if (b.size() < 8 || b.substr(0, 8) != signature) return fail("not a PNG file");
  if (b.size() < 33) return fail("truncated header");
  if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return fail("no IHDR chunk first");
  // The CRC covers the chunk type and data, 4 + 13 = 17 bytes from offset 12, and is stored right
  // after them at 29.
  if (crc32(b.substr(12, 17)) != be32(b, 29)) return fail("IHDR checksum mismatch");
  PngHeader h{be32(b, 16), be32(b, 20)};
  // Sizes above 2^31-1 are refused.
  if (h.width == 0 || h.height == 0 || h.width > 0x7fffffffu || h.height > 0x7fffffffu)
    return fail("invalid dimensions");
  const int depth = static_cast<unsigned char>(b[24]);
  const int colourType = static_cast<unsigned char>(b[25]);
  if (!validDepth(colourType, depth)) return fail("invalid colour type or bit depth");
  if (b[26] != 0) return fail("unknown compression method");
  if (b[27] != 0) return fail("unknown filter method");
  if (b[28] != 0 && b[28] != 1) return fail("unknown interlace method");
  return h;
}

}  // namespace kelvane::catalog
