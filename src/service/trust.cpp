// The service's addresses and trust anchors as this build carries them. Kept alone in its file
// so that a test build of the program can link the same code with its own loopback key and pin.
#include "core/settings.h"
#include "kelvane_version.h"
#include "service/service.h"

namespace kelvane::service {

ServiceConfig serviceConfigFromBuild() {
  return {settings::serviceAPIs(), std::string(settings::kServicePublicKey), std::string(settings::kServicePin),
          KELVANE_VERSION};
}

}  // namespace kelvane::service
