#include "platform/event.h"

#include <chrono>

#include "platform/cpu_relax.h"

namespace platform {

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), signaled_(initialState) {}

void Event::set() {
  // Setting a set event changes nothing (as on the original platform); this
  // keeps the producer of a busy ring off the event's mutex. Sequentially
  // consistent with reset()'s store: a ring that publishes its data before
  // this look and checks for data after a reset never loses a set.
  if (signaled_.load(std::memory_order_seq_cst)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
    ++generation_;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

int Event::waiters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaled_;
}

WaitResult Event::wait(uint32_t ms) {
  // A set() often follows within microseconds (a busy ring's next write):
  // looking for it a little while before sleeping spares both sides the
  // sleep and the wake-up. A set() in that time releases this wait as a
  // set() during the sleep would, even when a reset() follows at once.
  const uint64_t spinGeneration = generation_.load(std::memory_order_acquire);
  if (ms != 0) {
    for (int i = 0; i < kWaitSpins; ++i) {
      if (signaled_.load(std::memory_order_acquire) ||
          generation_.load(std::memory_order_acquire) != spinGeneration)
        break;
      CpuRelax();
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (signaled_) {
    if (!manual_) signaled_ = false;
    return WaitResult::Signaled;
  }
  if (manual_ && generation_.load(std::memory_order_relaxed) != spinGeneration) return WaitResult::Signaled;
  const uint64_t startGeneration = generation_;
  // A manual-reset waiter is released by any set() after it began waiting,
  // whether or not the event is still set when it wakes.
  auto released = [&] {
    if (manual_) return generation_ != startGeneration || signaled_.load();
    return signaled_.load();
  };
  // Counted while the lock is held: once waiters() saw this thread, a set()
  // can only come after it began waiting.
  ++waiters_;
  bool got = true;
  if (ms == kInfinite)
    cv_.wait(lock, released);
  else
    got = cv_.wait_for(lock, std::chrono::milliseconds(ms), released);
  --waiters_;
  if (!got) return WaitResult::Timeout;
  if (!manual_) signaled_ = false;
  return WaitResult::Signaled;
}

}  // namespace platform
