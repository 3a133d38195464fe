/*
 * Coordinates ipatool work per profile. take and takeNow record one Holder per profile and count
 * shared holds in shared_. replace waits until shared_ is zero, then sets replacing_, which blocks
 * every profile. Each grant returns a move-only Hold that hands itself back through releaseHold. A
 * holder whose use gives way can be pushed out by cancelling the token it supplied.
 */
#include "tool_locks.h"

namespace kelvane {

ToolLocks::Hold::Hold(Hold&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), profile_(std::move(o.profile_)), exclusive_(o.exclusive_) {}

ToolLocks::Hold& ToolLocks::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // This Hold's current lock is given back before it takes over the other one.
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    profile_ = std::move(o.profile_);
    exclusive_ = o.exclusive_;
  }
  return *this;
}

void ToolLocks::Hold::release() {
  // exchange makes a second release, or a release after a move, a no-op.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->releaseHold(profile_, exclusive_);
}

bool ToolLocks::givesWay(Use holder, Use taker) {
  // An ownership check is asked again later; a refresh is answered by the sign-in itself.
  if (holder == Use::check) return taker != Use::check;
  // A check yields to any other use; a refresh yields only to signIn or remove; every other holder
  // never yields.
  if (holder == Use::refresh) return taker == Use::signIn || taker == Use::remove;
  return false;
}

// While replacing_ is set, no profile counts as free.
bool ToolLocks::freeLocked(const std::string& profile) const { return !replacing_ && !profiles_.contains(profile); }

std::optional<Cancel> ToolLocks::giveWayLocked(const std::string& profile, Use use) {
  auto it = profiles_.find(profile);
  // Returns a copy of the holder's token only if the holder gives way to this use.
  if (it != profiles_.end() && givesWay(it->second.use, use)) return it->second.giveWay;
  return std::nullopt;
}

void ToolLocks::askToGiveWay(const std::string& profile, Use use) {
  // Cancelling kills the holder's ipatool on this thread; that is done without mu_.
  if (auto token = giveWayLocked(profile, use); token && !token->done()) {
    // The caller's MutexLock stays in scope, so mu_ must be held again before returning. State may
    // change meanwhile, which is why callers test freeLocked afresh.
    mu_.unlock();
    token->cancel();
    mu_.lock();
  }
}

ToolLocks::Hold ToolLocks::take(const std::string& profile, Use use, const Cancel& stop,
                                std::optional<Cancel> giveWay) {
  // Waking under mu_ means a cancel cannot slip in between the loop's stop check and its wait.
  auto wake = stop.onDone([this] {
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  MutexLock lock(mu_);
  for (;;) {
    // A cancelled stop gives an empty Hold, which releases nothing.
    if (stop.done()) return {};
    if (freeLocked(profile)) break;
    askToGiveWay(profile, use);
    if (freeLocked(profile) || stop.done()) continue;
    cv_.wait(lock);
  }
  // giveWay is the token others may cancel to push this holder out.
  profiles_[profile] = Holder{use, std::move(giveWay)};
  ++shared_;
  return Hold(this, profile, false);
}

std::expected<ToolLocks::Hold, ToolLocks::Use> ToolLocks::takeNow(const std::string& profile, Use use,
                                                                  std::chrono::milliseconds yieldWait,
                                                                  std::optional<Cancel> giveWay) {
  MutexLock lock(mu_);
  // takeNow never waits for a replace, only for a holder that gives way.
  if (replacing_) return std::unexpected(Use::replace);
  if (auto it = profiles_.find(profile); it != profiles_.end()) {
    if (!givesWay(it->second.use, use)) return std::unexpected(it->second.use);
    askToGiveWay(profile, use);
    // Waits at most yieldWait for the holder to let go; false means it still holds after the
    // limit.
    if (!cv_.wait_for(lock, yieldWait, [&]() REQUIRES(mu_) { return freeLocked(profile); })) {
      auto now = profiles_.find(profile);
      // Reports what blocks the profile now, which may differ from the holder first seen.
      return std::unexpected(replacing_ ? Use::replace : now != profiles_.end() ? now->second.use : use);
    }
  }
  profiles_[profile] = Holder{use, std::move(giveWay)};
  ++shared_;
  return Hold(this, profile, false);
}

ToolLocks::Hold ToolLocks::replace(const Cancel& stop) {
  auto wake = stop.onDone([this] {
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  MutexLock lock(mu_);
  for (;;) {
    if (stop.done()) return {};
    // Waits until there are no shared holds and no other replace.
    if (!replacing_ && shared_ == 0) break;
    cv_.wait(lock);
  }
  replacing_ = true;
  // The empty profile is never used for an exclusive hold; release clears replacing_ instead.
  return Hold(this, "", true);
}

ToolLocks::Use ToolLocks::holder(const std::string& profile) {
  MutexLock lock(mu_);
  if (auto it = profiles_.find(profile); it != profiles_.end()) return it->second.use;
  // A profile without its own holder is still blocked while a replace runs.
  return replacing_ ? Use::replace : Use::none;
}

bool ToolLocks::idleWithin(std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  // True once nothing holds a lock within limit; false if work remains when it expires.
  return cv_.wait_for(lock, limit, [this]() REQUIRES(mu_) { return shared_ == 0 && !replacing_; });
}

void ToolLocks::releaseHold(const std::string& profile, bool exclusive) {
  {
    MutexLock lock(mu_);
    if (exclusive) {
      replacing_ = false;
    } else {
      profiles_.erase(profile);
      --shared_;
    }
  }
  // Wakes all waiters in take, takeNow, replace and idleWithin, since any of them may now proceed.
  cv_.notify_all();
}

}  // namespace kelvane
