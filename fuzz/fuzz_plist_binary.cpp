/*
 * Decodes arbitrary bytes as a binary property list and, whenever that succeeds, requires the
 * value to survive checkRoundTrip's XML write and reread.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plist_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = kelvane::plist::decodeBinaryPlist(bytes);
  if (value) kelvane::fuzz::checkRoundTrip(*value);
  return 0;
}
