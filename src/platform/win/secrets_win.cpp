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
// The codes with which DPAPI refuses bytes that it did not make or that were changed, or that
// another user or computer protected (a data folder copied over: "key not valid for use in
// specified state"); any other failure (the service unavailable for a moment, no user profile
// loaded) may pass.
bool damagedData(DWORD code) {
  return code == ERROR_INVALID_DATA || code == static_cast<DWORD>(NTE_BAD_DATA) ||
         code == static_cast<DWORD>(CRYPT_E_BAD_ENCODE) || code == static_cast<DWORD>(NTE_BAD_KEY_STATE);
}

template <typename Call>
std::expected<std::string, SecretError> blobCall(Call call, std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(SecretError{"empty input", true});
  if (bytes.size() > UINT32_MAX) return std::unexpected(SecretError{"input too large", true});
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
  DATA_BLOB out{};
  if (!call(&in, &out)) {
    DWORD code = ::GetLastError();
    return std::unexpected(SecretError{win::errorText(code), damagedData(code)});
  }
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return result;
}

}  // namespace

std::expected<std::string, SecretError> protectSecret(std::string_view plain) {
  return blobCall(
      [](DATA_BLOB* in, DATA_BLOB* out) {
        return ::CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
      },
      plain);
}

std::expected<std::string, SecretError> unprotectSecret(std::string_view stored) {
  return blobCall(
      [](DATA_BLOB* in, DATA_BLOB* out) {
        return ::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
      },
      stored);
}

}  // namespace kelvane::platform
