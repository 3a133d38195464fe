#include <windows.h>
#include <dpapi.h>

#include <cstdint>

#include "platform/secrets.h"
#include "platform/win/common.h"

namespace kelvane::platform {

namespace {

// Both DPAPI calls take the same seven arguments (the second differs only in type): no
// description, no extra entropy, nothing reserved, no prompt, and never any UI, so the
// protection is bound to the user account alone.
template <typename Call>
std::expected<std::string, std::string> blobCall(Call call, std::string_view bytes) {
  if (bytes.empty()) return std::unexpected("empty input");
  if (bytes.size() > UINT32_MAX) return std::unexpected("input too large");
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
  DATA_BLOB out{};
  if (!call(&in, &out)) return std::unexpected(win::errorText(::GetLastError()));
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return result;
}

}  // namespace

std::expected<std::string, std::string> protectSecret(std::string_view plain) {
  return blobCall(
      [](DATA_BLOB* in, DATA_BLOB* out) {
        return ::CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
      },
      plain);
}

std::expected<std::string, std::string> unprotectSecret(std::string_view stored) {
  return blobCall(
      [](DATA_BLOB* in, DATA_BLOB* out) {
        return ::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
      },
      stored);
}

}  // namespace kelvane::platform
