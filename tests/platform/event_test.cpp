#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

using platform::Event;
using platform::WaitResult;

TEST(Event, TimesOutWhenNotSet) {
  Event e(true, false);
  EXPECT_EQ(e.wait(10), WaitResult::Timeout);
}

TEST(Event, ManualResetStaysSetForEveryWaiter) {
  Event e(true, false);
  e.set();
  EXPECT_EQ(e.wait(0), WaitResult::Signaled);
  EXPECT_EQ(e.wait(0), WaitResult::Signaled);
  e.reset();
  EXPECT_EQ(e.wait(0), WaitResult::Timeout);
}

TEST(Event, AutoResetReleasesOneWaitAndResets) {
  Event e(false, true);
  EXPECT_EQ(e.wait(0), WaitResult::Signaled);
  EXPECT_EQ(e.wait(0), WaitResult::Timeout);
}

// A set() followed at once by reset() must still release every thread that
// was already waiting (a shared receive event relies on this).
TEST(Event, SetThenImmediateResetReleasesAllCurrentWaiters) {
  Event e(true, false);
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      if (e.wait(10000) == WaitResult::Signaled) ++released;
    });
  // Every waiter is inside wait() before the set.
  EXPECT_TRUE(testsupport::Eventually([&] { return e.waiters() == kWaiters; }));
  e.set();
  e.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), kWaiters);
}
