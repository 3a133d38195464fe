#include "ipatool/update.h"

#include <mutex>

#include "core/log.h"
#include "ipatool/version.h"

namespace kelvane::ipatool {

Status updateIpatool(App& app, Ipatool& tool, const Cancel& stop, const UpdateTimings& timings) {
  if (!tool.ready() || !tool.managed()) return {};
  Cancel cancel = stop.withTimeout(timings.limit);
  auto latest = latestIpatool(cancel);
  if (!latest) return std::unexpected(latest.error());
  // An unreadable version of the installed copy counts as not older.
  std::string current = versionIn(tool.version(cancel));
  if (!newerVersion(*latest, current)) return {};

  // Nothing of the runner uses the executable while the operation lock is held.
  std::lock_guard op(app.opMu);
  if (app.busy()) return {};
  auto tag = tool.fetch(cancel);
  if (!tag) return std::unexpected(tag.error());
  logLine("ipatool updated: " + current + " to " + *tag);
  return {};
}

void ipatoolUpdateLoop(App& app, Ipatool& tool, const Cancel& stop, const UpdateTimings& timings) {
  if (!stop.sleepFor(timings.firstCheck)) return;
  for (;;) {
    if (auto s = updateIpatool(app, tool, stop, timings); !s) logLine("ipatool update: " + s.error().text());
    if (!stop.sleepFor(timings.interval)) return;
  }
}

}  // namespace kelvane::ipatool
