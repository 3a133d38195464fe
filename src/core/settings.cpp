/*
 * Reads build settings, letting a non-empty environment variable replace a default.
 */
#include "settings.h"

#include "platform/platform.h"

namespace kelvane::settings {

std::string fromEnv(const char* variable, const char* fallback) {
  std::string v = platform::getEnv(variable);
  return v.empty() ? std::string(fallback) : v;
}

std::vector<std::string> serviceAPIs() {
  std::string fromEnvironment = platform::getEnv("KELVANE_SERVICE_API");
  if (!fromEnvironment.empty()) {
    while (!fromEnvironment.empty() && fromEnvironment.back() == '/') fromEnvironment.pop_back();
    return {fromEnvironment};
  }
  std::vector<std::string> bases;
  // Empty build entries are skipped, so the list may end up empty.
  for (std::string_view base : build::kServiceAPIs)
    if (!base.empty()) bases.emplace_back(base);
  return bases;
}

}  // namespace kelvane::settings
