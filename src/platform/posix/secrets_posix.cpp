/*
 * Passes secrets through unchanged on this system, with the file's permissions as the protection.
 * Empty input fails either way, and an empty stored value is reported as damaged.
 */
#include "platform/secrets.h"

namespace kelvane::platform {

std::expected<std::string, SecretError> protectSecret(std::string_view plain) {
  if (plain.empty()) return std::unexpected(SecretError{"empty input"});
  return std::string(plain);
}

std::expected<std::string, SecretError> unprotectSecret(std::string_view stored) {
  if (stored.empty()) return std::unexpected(SecretError{"empty input", true});
  return std::string(stored);
}

}  // namespace kelvane::platform
