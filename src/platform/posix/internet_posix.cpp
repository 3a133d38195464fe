#include "platform/internet.h"

namespace kelvane::platform {

// Linux desktops announce proxies through the environment, which the caller reads first.
std::string systemProxy() { return ""; }

bool useNativeCertificates() { return false; }

}  // namespace kelvane::platform
