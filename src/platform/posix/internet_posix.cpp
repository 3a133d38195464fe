#include <arpa/inet.h>

#include <cstring>

#include "platform/internet.h"

namespace kelvane::platform {

// Linux desktops announce proxies through the environment, which the caller reads first.
std::string systemProxy() { return ""; }

bool useNativeCertificates() { return false; }

std::optional<std::array<unsigned char, 16>> parseIPAddress(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace kelvane::platform
