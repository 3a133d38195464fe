#include "settings.h"

#include "platform/platform.h"

namespace kelvane::settings {

std::string fromEnv(const char* variable, const char* fallback) {
  std::string v = platform::getEnv(variable);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace kelvane::settings
