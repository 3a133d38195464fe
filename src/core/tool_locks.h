// Who may run ipatool, and when. Each profile keeps its own ipatool home, so runs for two
// profiles go side by side, while one profile runs one thing at a time (ipatool keeps its
// cookies and keychain in the home and does not share them between processes). Every run also
// holds the executable shared; replacing it (an update, the setup) holds it alone, and only for
// the moment of the swap: downloading a release holds nothing.
//
// Nothing here is meant to be waited on by a request thread: a request takes its turn with
// takeNow(), which answers at once with what stands in the way. Background work (a download
// job, a sign-in, an ownership check) waits with take(), on its own thread, until `stop` ends.
// The work that only asks something of ipatool in the background gives way: an ownership check
// to everybody, the start's account refresh to a sign-in of the same profile.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "cancel.h"
#include "mutex.h"

namespace kelvane {

class ToolLocks {
 public:
  // What holds a profile (or the executable), which is what a refused request is told.
  enum class Use { none, check, refresh, listing, signIn, download, remove, replace };

  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class ToolLocks;
    Hold(ToolLocks* owner, std::string profile, bool exclusive)
        : owner_(owner), profile_(std::move(profile)), exclusive_(exclusive) {}
    ToolLocks* owner_ = nullptr;
    std::string profile_;
    bool exclusive_ = false;
  };

  // Waits until the profile is free and the executable is not being replaced; an empty hold
  // once `stop` has ended. A holder that gives way to `use` is asked to (its `giveWay` token
  // is cancelled). `giveWay`, when given, is cancelled when a later taker needs the profile.
  Hold take(const std::string& profile, Use use, const Cancel& stop, std::optional<Cancel> giveWay = std::nullopt)
      EXCLUDES(mu_);
  // The same without waiting for anything but a holder that gives way (for at most `yieldWait`,
  // a killed ipatool takes a moment to go): what stands in the way when the turn is not free.
  std::expected<Hold, Use> takeNow(const std::string& profile, Use use,
                                   std::chrono::milliseconds yieldWait = std::chrono::seconds(5),
                                   std::optional<Cancel> giveWay = std::nullopt) EXCLUDES(mu_);
  // The executable alone, once no run holds it; waits until `stop` ends. Runs that want to
  // start meanwhile are not held back, so a replacement never stops a request.
  Hold replace(const Cancel& stop) EXCLUDES(mu_);

  // What holds the profile now (none when free), for the waits that say what they wait for.
  Use holder(const std::string& profile) EXCLUDES(mu_);
  // True once nothing is held, within `limit`.
  bool idleWithin(std::chrono::milliseconds limit) EXCLUDES(mu_);

 private:
  struct Holder {
    Use use = Use::none;
    std::optional<Cancel> giveWay;
  };
  static bool givesWay(Use holder, Use taker);
  bool freeLocked(const std::string& profile) const REQUIRES(mu_);
  std::optional<Cancel> giveWayLocked(const std::string& profile, Use use) REQUIRES(mu_);
  // Cancels the holder's giveWay token when it gives way to `use`; mu_ is let go meanwhile.
  void askToGiveWay(const std::string& profile, Use use) REQUIRES(mu_);
  void releaseHold(const std::string& profile, bool exclusive) EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::map<std::string, Holder> profiles_ GUARDED_BY(mu_);
  int shared_ GUARDED_BY(mu_) = 0;
  bool replacing_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvane
