// Secrets kept on disk, bound to the current user. On Windows the bytes are protected with
// DPAPI (user scope, no extra entropy, no UI); elsewhere the file that holds them is the
// protection (mode 0600 in a 0700 folder), so the bytes pass through unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvane::platform {

struct SecretError {
  std::string text;      // "empty input", or the system's error text
  bool damaged = false;  // the bytes can never be opened (as opposed to: not now)
};

// Both fail with "empty input" for empty bytes (damaged when unprotecting), else with the
// system's error text.
[[nodiscard]] std::expected<std::string, SecretError> protectSecret(std::string_view plain);
[[nodiscard]] std::expected<std::string, SecretError> unprotectSecret(std::string_view stored);

}  // namespace kelvane::platform
