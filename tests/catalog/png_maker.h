// Small PNG files for the icon tests: a correct header of any size, an empty image body.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace kelvane {

inline void putBE32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

inline std::string makePng(std::uint32_t width, std::uint32_t height, int depth = 8, int colourType = 6) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = "IHDR";
  putBE32(ihdr, width);
  putBE32(ihdr, height);
  ihdr += {static_cast<char>(depth), static_cast<char>(colourType), 0, 0, 0};
  putBE32(out, 13);
  out += ihdr;
  putBE32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size())));
  putBE32(out, 0);
  out += "IEND";
  putBE32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("IEND"), 4)));
  return out;
}

}  // namespace kelvane
