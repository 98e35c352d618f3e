/*
 * Tests of platform::RunOnUiThread, which runs a callable on the UI thread and returns whether it
 * ran it. Called on the UI thread, the work runs inline, nested sends included, and its exception
 * reaches the caller. Called from another thread, the call returns only after the UI thread has
 * run the work, so the test thread keeps pumping events with PumpEventsUntil meanwhile. Sent work
 * never starts inside work that is already running, even when that work pumps events.
 */
#include "platform/qt/ui_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qt/ui_pump.h"

using namespace std::chrono_literals;

namespace {

TEST(UiDispatchTest, RunsInlineOnTheUiThread) {
  ASSERT_TRUE(platform::HasUiApplication());
  ASSERT_TRUE(platform::IsUiThread());
  bool ran = false;
  EXPECT_TRUE(platform::RunOnUiThread([&] { ran = true; }));
  EXPECT_TRUE(ran);
  // A null callable is not run and the call reports false.
  EXPECT_FALSE(platform::RunOnUiThread(nullptr));

  // Inline work may send more work: it runs at once as well.
  std::vector<int> order;
  EXPECT_TRUE(platform::RunOnUiThread([&] {
    order.push_back(1);
    platform::RunOnUiThread([&] { order.push_back(2); });
    order.push_back(3);
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(UiDispatchTest, WorkFromAnotherThreadRunsOnTheUiThreadBeforeTheCallReturns) {
  std::atomic<bool> done{false};
  // workerIsUi starts true so the later EXPECT_FALSE passes only if the worker really asked and
  // got false.
  bool workerIsUi = true, ranOnUi = false, result = false;
  int value = 0;
  std::thread worker([&] {
    workerIsUi = platform::IsUiThread();
    EXPECT_TRUE(platform::HasUiApplication());
    result = platform::RunOnUiThread([&] {
      ranOnUi = platform::IsUiThread();
      value = 42;
    });
    EXPECT_EQ(value, 42);  // written on the UI thread, seen here at once
    done = true;
  });
  // The worker's call waits for the UI thread, so events must be pumped here before join, or join
  // would never return.
  ASSERT_TRUE(testsupport::PumpEventsUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_FALSE(workerIsUi);
  EXPECT_TRUE(ranOnUi);
  EXPECT_TRUE(result);
}

TEST(UiDispatchTest, AnExceptionReachesTheSendingThread) {
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      platform::RunOnUiThread([] { throw std::runtime_error("window failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    done = true;
  });
  ASSERT_TRUE(testsupport::PumpEventsUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "window failed");
  // On the UI thread the exception leaves the inline call directly.
  EXPECT_THROW(platform::RunOnUiThread([] { throw std::logic_error("inline"); }), std::logic_error);
}

// Work that processes events (a window repainting at once) must not find
// other sent work running in its middle.
TEST(UiDispatchTest, SentWorkDoesNotNestInsideRunningWork) {
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* s) {
    std::lock_guard lock(m);
    order.push_back(s);
  };
  std::atomic<bool> sending{false}, done{false};
  std::thread worker;
  ASSERT_TRUE(platform::RunOnUiThread([&] {
    note("outer begins");
    worker = std::thread([&] {
      sending = true;
      EXPECT_TRUE(platform::RunOnUiThread([&] { note("sent work"); }));
      done = true;
    });
    while (!sending.load()) std::this_thread::yield();
    // The worker's request is delivered during this pump yet must wait, which is why "sent work"
    // is expected after "outer ends".
    testsupport::PumpEventsFor(100ms);  // the sent work's wake-up arrives here
    note("outer ends");
  }));
  ASSERT_TRUE(testsupport::PumpEventsUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends", "sent work"}));
}

TEST(UiDispatchTest, ManyThreadsEachGetTheirWorkDone) {
  constexpr int kThreads = 4, kCalls = 200;
  std::atomic<int> finished{0};
  // No lock is needed because each increment runs on the UI thread.
  int counter = 0;  // touched only on the UI thread
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(platform::RunOnUiThread([&] { ++counter; }));
      ++finished;
    });
  ASSERT_TRUE(testsupport::PumpEventsUntil([&] { return finished.load() == kThreads; }));
  for (auto& t : threads) t.join();
  // With 4 threads of 200 calls each, 800 shows no call was lost or run twice.
  EXPECT_EQ(counter, kThreads * kCalls);
}

}  // namespace
