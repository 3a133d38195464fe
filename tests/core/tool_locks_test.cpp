// ipatool's turns: profiles side by side, one thing per profile, background checks that give
// way, and a swap of the executable that waits for the runs but never holds up a request.
#include "core/tool_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Use = ToolLocks::Use;

constexpr const char* kAnn = "aaaaaaaaaaaa";
constexpr const char* kBob = "bbbbbbbbbbbb";

TEST(ToolLocks, ProfilesGoSideBySideAndABusyOneAnswersAtOnceWithItsHolder) {
  struct Case {
    Use holder;
    Use taker;
    bool taken;  // the holder gives way
  };
  const Case cases[] = {
      {Use::download, Use::listing, false}, {Use::signIn, Use::listing, false},  {Use::listing, Use::remove, false},
      {Use::download, Use::check, false},   {Use::check, Use::listing, true},    {Use::check, Use::download, true},
      {Use::refresh, Use::signIn, true},    {Use::refresh, Use::listing, false}, {Use::check, Use::check, false},
  };
  for (const auto& c : cases) {
    ToolLocks locks;
    Cancel giveWay;
    auto held = locks.takeNow(kAnn, c.holder, 0ms, giveWay);
    ASSERT_TRUE(held);
    // A holder that gives way lets go once its work was cut short, as a killed ipatool does.
    std::thread letGo;
    auto reg = giveWay.onDone([&] { letGo = std::thread([&] { held->release(); }); });
    auto other = locks.takeNow(kBob, c.taker, 0ms);
    EXPECT_TRUE(other) << "another profile is never held up";

    auto t0 = std::chrono::steady_clock::now();
    auto same = locks.takeNow(kAnn, c.taker, 30s);
    EXPECT_EQ(same.has_value(), c.taken) << static_cast<int>(c.holder) << " " << static_cast<int>(c.taker);
    EXPECT_EQ(giveWay.done(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(same.error(), c.holder);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "a refusal is not a wait";
      held->release();
    } else {
      EXPECT_EQ(locks.holder(kAnn), c.taker);
    }
    reg.reset();
    if (letGo.joinable()) letGo.join();
  }
}

TEST(ToolLocks, TheSwapWaitsForRunsWithoutHoldingUpNewOnesAndRefusesRequestsWhileItHolds) {
  ToolLocks locks;
  auto run = locks.takeNow(kAnn, Use::download);
  ASSERT_TRUE(run);
  std::atomic<bool> swapped{false};
  ToolLocks::Hold alone;
  std::thread swap([&] {
    alone = locks.replace(Cancel());
    swapped = true;
  });
  // The swap waits for the download; a listing for another profile starts meanwhile.
  auto listing = locks.takeNow(kBob, Use::listing);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(swapped.load());
  listing->release();
  run->release();
  swap.join();
  ASSERT_TRUE(alone);
  EXPECT_EQ(locks.takeNow(kBob, Use::listing, 0ms).error(), Use::replace);
  EXPECT_EQ(locks.holder(kBob), Use::replace);

  // Background work waits for the swap rather than failing.
  std::atomic<bool> took{false};
  std::thread job([&] {
    auto turn = locks.take(kAnn, Use::download, Cancel());
    took = turn.operator bool();
  });
  EXPECT_FALSE(locks.idleWithin(50ms));
  alone.release();
  job.join();
  EXPECT_TRUE(took.load());
  EXPECT_TRUE(locks.idleWithin(1s));
}

TEST(ToolLocks, AWaitEndsWithItsToken) {
  ToolLocks locks;
  auto held = locks.takeNow(kAnn, Use::download);
  ASSERT_TRUE(held);
  Cancel stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.cancel();
  });
  EXPECT_FALSE(locks.take(kAnn, Use::download, stop));
  Cancel stopSwap;
  stopSwap.cancel();
  EXPECT_FALSE(locks.replace(stopSwap));
  t.join();
  EXPECT_EQ(locks.holder(kAnn), Use::download);
}

}  // namespace
}  // namespace kelvane
