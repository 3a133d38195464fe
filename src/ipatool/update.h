// Keeping the managed ipatool up to date in the background. A copy the user placed next to
// the program, in its "bin" folder or on the search path is never replaced.
#pragma once

#include <chrono>

#include "core/app.h"
#include "core/cancel.h"
#include "core/error.h"
#include "ipatool/manager.h"

namespace kelvane::ipatool {

struct UpdateTimings {
  std::chrono::milliseconds firstCheck = std::chrono::seconds(20);  // after start-up
  std::chrono::milliseconds interval = std::chrono::hours(6);
  std::chrono::milliseconds limit = std::chrono::minutes(20);  // for one check with its download
};

// Whether the managed copy of version `current` moves to the chosen release's version.
bool moveTo(const std::string& chosen, const std::string& current, const Steering& steering);

// One check: when the managed copy should move to the release the steering chooses (a newer
// one, the pinned one, or any other when the copy in use is avoided) and the program is not
// busy (no unfinished job, no installation), installs the release; only its swap holds the
// executable alone, once no ipatool runs.
[[nodiscard]] Status updateIpatool(App& app, Ipatool& tool, const Cancel& stop = Cancel(),
                                   const UpdateTimings& timings = {});

// Checks 20 s after start-up and then every 6 hours until `stop` ends; failures are logged.
void ipatoolUpdateLoop(App& app, Ipatool& tool, const Cancel& stop, const UpdateTimings& timings = {});

}  // namespace kelvane::ipatool
