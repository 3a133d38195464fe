/*
 * Tests Cancel tokens. Cancellation flows from a parent to its children but not back. A deadline
 * ends a token and runs its callbacks without anyone polling. sleepFor ends early when cancelled.
 * An onDone registration that is dropped never runs, while one made after the end runs at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/cancel.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, ReasonAndPropagationToChildren) {
  Cancel parent;
  Cancel child = parent.child();
  Cancel grandchild = child.withTimeout(1h);
  EXPECT_FALSE(grandchild.done());
  // check is true while the token is live and false once it has ended.
  EXPECT_TRUE(child.check());
  parent.cancel();
  ASSERT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.error()->is(errors::cancelled));
  EXPECT_FALSE(child.check());
  // Cancelling a child leaves the parent alone.
  Cancel other;
  Cancel sub = other.child();
  sub.cancel();
  EXPECT_FALSE(other.done());
}

TEST(Cancel, DeadlineFiresCallbacksWithoutAnyonePolling) {
  Cancel root;
  std::atomic<bool> fired{false};
  Cancel limited = root.withTimeout(50ms);
  // reg must stay alive for the callback to run.
  auto reg = limited.onDone([&] { fired = true; });
  limited.wait();
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(limited.error()->is(errors::timedOut));
  EXPECT_FALSE(root.done());
  // Children of a timed-out token time out too.
  EXPECT_TRUE(limited.child().error()->is(errors::timedOut));
}

TEST(Cancel, SleepEndsEarlyOnCancel) {
  Cancel c;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_FALSE(c.sleepFor(1h));
  t.join();
  // A full sleep returns true.
  EXPECT_TRUE(Cancel().sleepFor(1ms));
}

TEST(Cancel, DroppedRegistrationDoesNotRun) {
  Cancel c;
  bool ran = false;
  {
    auto reg = c.onDone([&] { ran = true; });
  }
  c.cancel();
  EXPECT_FALSE(ran);
  bool late = false;
  auto reg = c.onDone([&] { late = true; });
  EXPECT_TRUE(late);  // registering on an ended token runs at once
}

}  // namespace
}  // namespace kelvane
