#pragma once
// A lock for short critical sections under contention: a waiter first spins,
// then yields its processor (which lets a preempted holder run and keeps the
// holder's unlock a plain store), and sleeps on the lock word only when it
// stays taken longer. Cheaper than a futex-first mutex when each hold lasts
// well under a microsecond, as in the rings and the loggers.
//
// It also serves structures that other threads hand work to: a thread
// publishes its work, then tries the lock; the holder, after it unlocks,
// looks for work published meanwhile. For that hand-over to lose nothing,
// try_lock and unlock are sequentially consistent (as the caller's own
// publish and look-up must be): of "publish, then try the lock" and "unlock,
// then look", at least one side sees the other. On x86 that costs nothing
// beyond the exchange the lock needs anyway.
//
// Not re-entrant. Meets the Lockable requirements (std::lock_guard works).
#include <atomic>
#include <thread>

#include "platform/cpu_relax.h"

namespace platform {

class FastMutex {
 public:
  FastMutex() = default;
  FastMutex(const FastMutex&) = delete;
  FastMutex& operator=(const FastMutex&) = delete;

  void lock() {
    for (int i = 0; i < kSpins + kYields; ++i) {
      if (try_lock()) return;
      if (i < kSpins)
        CpuRelax();
      else
        std::this_thread::yield();
    }
    // 2 = held with sleepers: the unlock must wake one.
    while (state_.exchange(2, std::memory_order_seq_cst) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  bool try_lock() {
    int expected = 0;
    return state_.load(std::memory_order_seq_cst) == 0 &&
           state_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst, std::memory_order_seq_cst);
  }
  // True when a sleeping waiter was woken: it takes the lock next.
  bool unlock() {
    if (state_.exchange(0, std::memory_order_seq_cst) != 2) return false;
    state_.notify_one();
    return true;
  }

 private:
  static constexpr int kSpins = 64;
  static constexpr int kYields = 16;
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held with sleepers
};

}  // namespace platform
