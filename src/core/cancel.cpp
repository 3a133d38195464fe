#include "cancel.h"

#include <map>
#include <thread>
#include <vector>

#include "mutex.h"

namespace kelvane {

struct Cancel::State {
  State() = default;
  explicit State(std::optional<Clock::time_point> d) : deadline(d) {}

  Mutex m;
  CondVar cv;
  bool done GUARDED_BY(m) = false;
  bool settled GUARDED_BY(m) = false;  // every onDone callback has run
  const ErrorKind* reason GUARDED_BY(m) = nullptr;
  std::optional<Clock::time_point> deadline GUARDED_BY(m);
  std::map<std::uint64_t, std::function<void()>> callbacks GUARDED_BY(m);
  std::uint64_t nextID GUARDED_BY(m) = 1;
  Registration parentLink;  // keeps the parent's callback only as long as this token lives

  void finish(const ErrorKind& why) EXCLUDES(m) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      MutexLock lock(m);
      if (done) return;
      done = true;
      reason = &why;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    {
      MutexLock lock(m);
      settled = true;
    }
    cv.notify_all();
  }
};

namespace {

// One thread for the whole process ends tokens whose deadline has passed, so that callbacks
// (killing a child process, closing a socket) run on time even when nobody is polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(Cancel::Clock::time_point when, std::weak_ptr<Cancel::State> s) EXCLUDES(m_) {
    {
      MutexLock lock(m_);
      // Tokens that ended before their deadline (most of them: a read that finished in time)
      // leave their entry; it goes here rather than at its deadline, so the queue holds only
      // live tokens however many short waits there are.
      std::erase_if(queue_, [](const auto& entry) { return entry.second.expired(); });
      queue_.emplace(when, std::move(s));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      // The thread wakes by itself at wakeAt_ and looks again; only an earlier deadline needs
      // it now (a wake-up per short read cost a context switch each).
      if (when >= wakeAt_) return;
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      MutexLock lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() EXCLUDES(m_) {
    MutexLock lock(m_);
    while (!stop_) {
      if (queue_.empty()) {
        wakeAt_ = Cancel::Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Cancel::Clock::now()) {
        // A copy: add() may remove the entry while this waits.
        wakeAt_ = first->first;
        const auto until = wakeAt_;
        cv_.wait_until(lock, until);
        wakeAt_ = Cancel::Clock::time_point::min();  // awake: looks at the queue before waiting again
        continue;
      }
      auto s = first->second.lock();
      queue_.erase(first);
      if (!s) continue;
      lock.unlock();
      s->finish(errors::timedOut);
      lock.lock();
    }
  }

  Mutex m_;
  CondVar cv_;
  std::multimap<Cancel::Clock::time_point, std::weak_ptr<Cancel::State>> queue_ GUARDED_BY(m_);
  bool stop_ GUARDED_BY(m_) = false;
  // When the thread looks next.
  Cancel::Clock::time_point wakeAt_ GUARDED_BY(m_) = Cancel::Clock::time_point::min();
  std::thread thread_;  // started under m_ by the first add(), joined by the destructor
};

}  // namespace

Cancel::Cancel() : state_(std::make_shared<State>()) {}

Cancel Cancel::child() const {
  std::optional<Clock::time_point> inherited;
  {
    MutexLock lock(state_->m);
    inherited = state_->deadline;
  }
  auto s = std::make_shared<State>(inherited);
  std::weak_ptr<State> weakChild = s;
  std::weak_ptr<State> weakParent = state_;
  s->parentLink = onDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    if (!c) return;
    // A parent that timed out makes its children time out too.
    const ErrorKind* why = &errors::cancelled;
    if (auto p = weakParent.lock()) {
      MutexLock lock(p->m);
      if (p->reason) why = p->reason;
    }
    c->finish(*why);
  });
  return Cancel(std::move(s));
}

Cancel Cancel::withDeadline(Clock::time_point deadline) const {
  Cancel c = child();
  {
    MutexLock lock(c.state_->m);
    if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    c.state_->finish(errors::timedOut);
  } else {
    DeadlineTimer::get().add(deadline, c.state_);
  }
  return c;
}

Cancel Cancel::withTimeout(Clock::duration limit) const { return withDeadline(Clock::now() + limit); }

void Cancel::cancel() const { state_->finish(errors::cancelled); }

bool Cancel::done() const {
  MutexLock lock(state_->m);
  return state_->done;
}

std::optional<Error> Cancel::error() const {
  MutexLock lock(state_->m);
  if (!state_->done) return std::nullopt;
  return Error(*state_->reason);
}

Status Cancel::check() const {
  if (auto e = error()) return fail(*e);
  return {};
}

std::optional<Cancel::Clock::time_point> Cancel::deadline() const {
  MutexLock lock(state_->m);
  return state_->deadline;
}

bool Cancel::sleepFor(Clock::duration d) const {
  MutexLock lock(state_->m);
  return !state_->cv.wait_for(lock, d, [&]() REQUIRES(state_->m) { return state_->done; });
}

void Cancel::wait() const {
  MutexLock lock(state_->m);
  state_->cv.wait(lock, [&]() REQUIRES(state_->m) { return state_->settled; });
}

Cancel::Registration Cancel::onDone(std::function<void()> fn) const {
  MutexLock lock(state_->m);
  if (state_->done) {
    lock.unlock();
    fn();
    return {};
  }
  std::uint64_t id = state_->nextID++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Cancel::Registration& Cancel::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Cancel::Registration::reset() {
  if (auto s = state_.lock(); s && id_) {
    MutexLock lock(s->m);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace kelvane
