#include "ipatool/update.h"

#include "core/log.h"
#include "core/version_compare.h"
#include "ipatool/version.h"

namespace kelvane::ipatool {

bool moveTo(const std::string& chosen, const std::string& current, const Steering& steering) {
  if (chosen.empty() || chosen == current) return false;
  // A pin holds the copy to one release, an avoided copy goes (downwards too); otherwise only
  // a newer release replaces it. An unreadable version of the installed copy counts as not
  // older and not avoided.
  return !steering.pin.empty() || steering.avoids(current) || newerVersion(chosen, current);
}

Status updateIpatool(App& app, Ipatool& tool, const Cancel& stop, const UpdateTimings& timings) {
  if (!tool.ready()) return {};
  Cancel cancel = stop.withTimeout(timings.limit);
  // Read for every copy, so that the page can say when one the user placed is avoided.
  std::string current;
  {
    // "--version" is a run of the executable like any other: no swap while it runs.
    auto turn = app.tools.take("", ToolLocks::Use::check, cancel);
    current = versionIn(tool.version(cancel));
  }
  if (!tool.managed()) return {};
  Steering steering = tool.steering();
  auto release = chosenRelease(cancel, steering);
  if (!release) return std::unexpected(release.error());
  std::string chosen = versionIn(release->Tag);
  if (!moveTo(chosen, current, steering)) return {};

  // A program at work (a download, an installation) is not disturbed: the update waits for
  // the next round. Only the swap holds the executable alone, once no ipatool runs; the
  // download before it holds up nobody.
  if (app.busy()) return {};
  auto tag = tool.fetch(cancel, {}, &app.tools);
  if (!tag) return std::unexpected(tag.error());
  logLine("ipatool updated: " + current + " to " + *tag);
  return {};
}

void ipatoolUpdateLoop(App& app, Ipatool& tool, const Cancel& stop, const UpdateTimings& timings) {
  // The page names the version in use (and whether it is avoided) from the start.
  if (tool.ready()) (void)tool.version(stop);
  if (!stop.sleepFor(timings.firstCheck)) return;
  for (;;) {
    if (auto s = updateIpatool(app, tool, stop, timings); !s) logLine("ipatool update: " + s.error().text());
    if (!stop.sleepFor(timings.interval)) return;
  }
}

}  // namespace kelvane::ipatool
