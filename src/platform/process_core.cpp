/*
 * Turns a ChildEnd into log text and runs the collection loop shared by both systems. It asks the
 * system layer whether the child has ended or was killed, and starts one abandon clock at the
 * first of those. It then waits in bounded steps until the streams close or that clock runs out,
 * and finally reads how the child ended.
 */
#include "platform/process_core.h"

#include <algorithm>

#include "platform/capture.h"

namespace kelvane::platform {

std::string ChildEnd::text() const {
  switch (how) {
    // A clean exit gives empty text, so callers can log only what went wrong, e.g. code 2 gives
    // "exit status 2".
    case How::exited: return code == 0 ? std::string() : "exit status " + std::to_string(code);
    case How::killed: return "signal: killed";
    case How::signalled: return "signal: " + signalName(code);
    case How::unknown: break;
  }
  return "exit status unknown";
}

void CollectedChild::keep(ChildOutput& out, bool isOut, const char* data, std::size_t n) const {
  // Each stream keeps its own text, truncation flag and limit, so a noisy stderr never eats into
  // stdout's allowance.
  appendLimited(isOut ? out.out : out.err, isOut ? out.outTruncated : out.errTruncated, isOut ? outLimit_ : errLimit_,
                data, n);
}

ChildOutput CollectedChild::collect() {
  using Clock = std::chrono::steady_clock;
  ChildOutput res;
  std::optional<Clock::time_point> abandonAt;
  bool exited = false;
  beginCollect();
  for (;;) {
    // exited is latched, so ended() is not called again once it has reported the end.
    if (!exited && ended()) {
      exited = true;
      if (!abandonAt) abandonAt = Clock::now() + abandonAfter_;
    }
    // A kill starts the clock even before the child has gone, so a child that ignores its death
    // still gives up its streams after abandonAfter.
    if (killed() && !abandonAt) abandonAt = Clock::now() + abandonAfter_;
    bool pastAbandon = abandonAt && Clock::now() >= *abandonAt;
    if (exited && (!streamsOpen() || pastAbandon)) break;
    if (!exited && pastAbandon) {
      // Killed and still not gone: wait for the system to finish it.
      waitEnd();
      continue;
    }
    std::optional<std::chrono::milliseconds> limit;
    if (abandonAt) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*abandonAt - Clock::now());
      // The clamp plus one millisecond keeps the wait positive: with 5 ms already overdue the
      // limit is 1 ms, and the next pass sees pastAbandon and leaves.
      limit = std::max(std::chrono::milliseconds(0), left) + std::chrono::milliseconds(1);
    }
    if (!waitOnce(limit, !exited, res)) {
      // Nothing more can be waited for: end the child rather than report it as finished.
      kill();
      waitEnd();
      break;
    }
  }
  closeStreams();
  res.end = end();
  return res;
}

}  // namespace kelvane::platform
