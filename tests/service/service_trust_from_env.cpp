// Linked into the test build of the program in place of the build's own trust anchors: the
// service's key and pin come from KELVANE_TEST_SERVICE_KEY and KELVANE_TEST_SERVICE_PIN, so
// that the whole program can be run against a loopback service that a test made. Everything
// else is the program's own code.
#include "core/settings.h"
#include "kelvane_version.h"
#include "platform/platform.h"
#include "service/service.h"

namespace kelvane::service {

ServiceConfig serviceConfigFromBuild() {
  return {settings::serviceAPIs(), platform::getEnv("KELVANE_TEST_SERVICE_KEY"),
          platform::getEnv("KELVANE_TEST_SERVICE_PIN"), KELVANE_VERSION};
}

}  // namespace kelvane::service
