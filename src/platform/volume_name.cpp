#include "platform/process.h"

namespace kelvane::platform {

namespace {
bool isSlash(char c) { return c == '\\' || c == '/'; }
}  // namespace

std::string windowsVolumeName(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return p.substr(0, 2);
  // \\server\share: both parts must be there, and a third slash means no server.
  if (p.size() >= 5 && isSlash(p[0]) && isSlash(p[1]) && !isSlash(p[2])) {
    std::size_t hostEnd = 2;
    while (hostEnd < p.size() && !isSlash(p[hostEnd])) ++hostEnd;
    if (hostEnd + 1 >= p.size() || isSlash(p[hostEnd + 1])) return "";
    std::size_t shareEnd = hostEnd + 1;
    while (shareEnd < p.size() && !isSlash(p[shareEnd])) ++shareEnd;
    return p.substr(0, shareEnd);
  }
  return "";
}

}  // namespace kelvane::platform
