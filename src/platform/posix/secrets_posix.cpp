#include "platform/secrets.h"

namespace kelvane::platform {

std::expected<std::string, std::string> protectSecret(std::string_view plain) {
  if (plain.empty()) return std::unexpected("empty input");
  return std::string(plain);
}

std::expected<std::string, std::string> unprotectSecret(std::string_view stored) {
  if (stored.empty()) return std::unexpected("empty input");
  return std::string(stored);
}

}  // namespace kelvane::platform
