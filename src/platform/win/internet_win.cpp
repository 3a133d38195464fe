#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/internet.h"
#include "platform/win/common.h"

namespace kelvane::platform {

namespace {

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (key_) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::string systemProxy() {
  RegKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, KEY_READ,
                      key.out()) != ERROR_SUCCESS)
    return "";
  // A DWORD as a rule, but only its first byte is looked at, so other value types that fit
  // are read the same way.
  BYTE enable[4] = {};
  DWORD size = sizeof enable;
  if (::RegQueryValueExW(key.get(), L"ProxyEnable", nullptr, nullptr, enable, &size) != ERROR_SUCCESS || enable[0] == 0)
    return "";
  // A longer value fails with ERROR_MORE_DATA and counts as no proxy, as does one of at most
  // one byte (not even one UTF-16 unit).
  BYTE server[4096];
  size = sizeof server;
  if (::RegQueryValueExW(key.get(), L"ProxyServer", nullptr, nullptr, server, &size) != ERROR_SUCCESS || size <= 1)
    return "";
  std::wstring text(size / 2, L'\0');
  std::memcpy(text.data(), server, text.size() * sizeof(wchar_t));
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return win::narrow(text);
}

// libcurl is told to trust the Windows certificate store; no CA file ships with the program.
bool useNativeCertificates() { return true; }

}  // namespace kelvane::platform
