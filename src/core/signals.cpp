#include "signals.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kelvane {
namespace {
std::atomic<bool> updated{false};
std::atomic<bool> windowClosed{false};
std::mutex loopMu;
std::condition_variable loopCv;
std::uint64_t wakeups = 0;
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
    std::lock_guard lock(loopMu);
    ++wakeups;
  }
  loopCv.notify_all();
}

void waitMainLoop(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(loopMu);
  std::uint64_t seen = wakeups;
  loopCv.wait_until(lock, until, [&] { return wakeups != seen; });
}

}  // namespace kelvane
