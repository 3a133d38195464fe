// A mutex whose rules the compiler checks. Members say which lock guards them (GUARDED_BY),
// functions say which lock their caller must hold (REQUIRES) or must not hold (EXCLUDES), and
// clang's -Wthread-safety proves every access and call against the locks taken on the way
// there. Other compilers read the annotations as nothing; the types behave as std::mutex,
// std::unique_lock and std::condition_variable do.
//
// The checks are static and local: a lambda is a function of its own that holds nothing (a
// callback run under a lock says so with REQUIRES on the lambda), and two names of one lock
// (this->app_.mu here, app.mu there) are two locks to the analysis.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KELVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KELVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KELVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KELVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KELVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KELVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kelvane {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it for a while and take it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable for a MutexLock. A wait lets go of the mutex and takes it again
// before it returns, so the lock counts as held across it. Predicates run with the mutex
// held; one that reads guarded members says so: [&]() REQUIRES(mu_) { return ready_; }.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate ready) {
    cv_.wait(lock.lock_, std::move(ready));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& limit) {
    return cv_.wait_for(lock.lock_, limit);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& limit, Predicate ready) {
    return cv_.wait_for(lock.lock_, limit, std::move(ready));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& until) {
    return cv_.wait_until(lock.lock_, until);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& until, Predicate ready) {
    return cv_.wait_until(lock.lock_, until, std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace kelvane
