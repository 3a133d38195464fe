#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/internet.h"
#include "platform/win/common.h"

namespace kelvane::platform {

std::string systemProxy() {
  const std::wstring settings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // A DWORD as a rule, but only its first byte is looked at, so other value types that fit
  // are read the same way.
  auto enable = win::readRegistry(HKEY_CURRENT_USER, settings, L"ProxyEnable", 4);
  if (!enable || enable->bytes.empty() || enable->bytes[0] == 0) return "";
  // A longer value counts as no proxy, as does one of at most one byte (not even one UTF-16
  // unit).
  auto server = win::readRegistry(HKEY_CURRENT_USER, settings, L"ProxyServer", 4096);
  if (!server || server->bytes.size() <= 1) return "";
  return win::narrow(win::registryText(*server));
}

// libcurl is told to trust the Windows certificate store; no CA file ships with the program.
bool useNativeCertificates() { return true; }

}  // namespace kelvane::platform
