// The parts of the platform layer that read the same on both systems.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win/common.h"
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include "platform/internet.h"
#include "platform/process.h"

namespace kelvane::platform {

namespace {
bool isSlash(char c) { return c == '\\' || c == '/'; }
}  // namespace

// Drive letters come first: "c:\x" gives "c:". A digit before the colon does not count.
std::string windowsVolumeName(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return p.substr(0, 2);
  // \\server\share: both parts must be there, and a third slash means no server.
  if (p.size() >= 5 && isSlash(p[0]) && isSlash(p[1]) && !isSlash(p[2])) {
    std::size_t hostEnd = 2;
    while (hostEnd < p.size() && !isSlash(p[hostEnd])) ++hostEnd;
    // For "\\srv\share\dir", hostEnd stops at 5, shareEnd at 11, and the result is "\\srv\share".
    // Both "\\srv" and "\\srv\\x" give an empty string.
    if (hostEnd + 1 >= p.size() || isSlash(p[hostEnd + 1])) return "";
    std::size_t shareEnd = hostEnd + 1;
    while (shareEnd < p.size() && !isSlash(p[shareEnd])) ++shareEnd;
    return p.substr(0, shareEnd);
  }
  return "";
}

const char* arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  // Any build that is not aarch64 reports amd64.
  return "amd64";
#endif
}

std::optional<std::array<unsigned char, 16>> parseIPAddress(const std::string& text) {
  std::array<unsigned char, 16> out{};
#ifdef _WIN32
  // inet_pton needs Winsock started on Windows.
  if (!win::startWinsock()) return std::nullopt;
#endif
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // An IPv4 address is stored in its IPv4-mapped IPv6 form: ten zero bytes, two 0xff bytes, then
    // the four address bytes. This lets callers compare both families in one 16-byte array.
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
