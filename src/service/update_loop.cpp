// The background check for a newer release, over the service client.
#include "core/log.h"
#include "service/service.h"
#include "service/update.h"

namespace kelvane::service {

void updateLoop(Updater& updater, ServiceClient& client, const Cancel& stop, const UpdateLoopTimings& timings) {
  // Without a service or a download address nothing could ever be offered: no requests at all.
  if (!client.configured() || !updater.offersUpdates()) {
    logLine(client.configured() ? "update: no download address is configured" : "update: no service is configured");
    return;
  }
  for (;;) {
    auto body = client.send(stop, "GET", "/update");
    auto r = body ? verifyRelease(client.pub(), *body) : Result<Release>(std::unexpected(body.error()));
    if (stop.done()) return;
    if (r) {
      updater.useRelease(*r);
    } else {
      logLine("update: " + r.error().text());
    }
    if (!stop.sleepFor(r ? timings.afterSuccess : timings.afterError)) return;
  }
}

}  // namespace kelvane::service
