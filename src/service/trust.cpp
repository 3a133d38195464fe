// The service's addresses and trust anchors as this build carries them. Kept alone in its file
// so that the test build of the program can link its own in its place, which takes a loopback
// service's key and pin from the environment (tests/service/service_trust_from_env.cpp).
#include "core/settings.h"
#include "kelvane_version.h"
#include "service/service.h"

namespace kelvane::service {

ServiceConfig serviceConfigFromBuild() {
  return {settings::serviceAPIs(), std::string(settings::kServicePublicKey), std::string(settings::kServicePin),
          KELVANE_VERSION};
}

}  // namespace kelvane::service
