/*
 * Holds process-wide flags and the wake-up counter of the main loop.
 */
#include "signals.h"

#include <atomic>
#include <cstdint>

#include "mutex.h"

namespace kelvane {
namespace {
std::atomic<bool> updated{false};
std::atomic<bool> windowClosed{false};
Mutex loopMu;
CondVar loopCv;
// Counts wake-ups so a waiter can tell a real notify from a spurious return.
std::uint64_t wakeups GUARDED_BY(loopMu) = 0;
}  // namespace

bool justUpdated() { return updated.load(); }
void setJustUpdated() { updated.store(true); }

void raiseWindowClosed() {
  windowClosed.store(true);
  notifyMainLoop();
}
bool windowClosedRaised() { return windowClosed.load(); }

void notifyMainLoop() {
  {
    MutexLock lock(loopMu);
    ++wakeups;
  }
  loopCv.notify_all();
}

void waitMainLoop(std::chrono::steady_clock::time_point until) {
  MutexLock lock(loopMu);
  std::uint64_t seen = wakeups;
  // Only a wake-up after the snapshot in seen ends the wait early; one that came before this call
  // does not.
  loopCv.wait_until(lock, until, [&]() REQUIRES(loopMu) { return wakeups != seen; });
}

}  // namespace kelvane
