// Secrets kept on disk, bound to the current user. On Windows the bytes are protected with
// DPAPI (user scope, no extra entropy, no UI); elsewhere the file that holds them is the
// protection (mode 0600 in a 0700 folder), so the bytes pass through unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvane::platform {

// Both fail with "empty input" for empty bytes, else with the system's error text.
std::expected<std::string, std::string> protectSecret(std::string_view plain);
std::expected<std::string, std::string> unprotectSecret(std::string_view stored);

}  // namespace kelvane::platform
