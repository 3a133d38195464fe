// Background tasks on detached threads that their owner can wait for before it goes away.
#pragma once

#include <functional>
#include <thread>

#include "mutex.h"

namespace kelvane {

class TaskGroup {
 public:
  // Runs `fn` on a thread of its own.
  void start(std::function<void()> fn) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      MutexLock lock(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  // Returns once no task runs.
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock, [this]() REQUIRES(mu_) { return running_ == 0; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvane
