// The service's addresses and trust anchors as this build carries them. Kept alone in its file
// so that a test build of the program can link the same code with its own loopback key and pin.
#include "core/settings.h"
#include "service/service.h"

#ifndef KELVANE_VERSION
#error "KELVANE_VERSION must be defined by the build"
#endif

namespace kelvane::service {

ServiceConfig serviceConfigFromBuild() {
  return {settings::serviceAPIs(), std::string(settings::kServicePublicKey), std::string(settings::kServicePin),
          KELVANE_VERSION};
}

}  // namespace kelvane::service
