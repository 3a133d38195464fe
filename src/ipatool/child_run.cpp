#include "ipatool/child_run.h"

namespace kelvane::ipatool {

ChildRun runChild(const platform::ChildLaunch& launch, const Cancel& cancel) {
  ChildRun run;
  if (auto e = cancel.error()) {
    run.failure = *e;
    return run;
  }
  auto child = platform::startChild(launch);
  if (!child) {
    run.failure = Error(child.error());
    return run;
  }
  run.started = true;
  // The callback keeps the child object alive; kill() is harmless once it has been reaped.
  auto reg = cancel.onDone([c = *child] { c->kill(); });
  run.output = (*child)->collect();
  reg.reset();
  if (!run.output.end.ok()) run.failure = Error(run.output.end.text());
  return run;
}

}  // namespace kelvane::ipatool
