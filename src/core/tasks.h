// Background tasks on detached threads that their owner can wait for before it goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvane {

class TaskGroup {
 public:
  // Runs `fn` on a thread of its own.
  void start(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  // Returns once no task runs.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace kelvane
