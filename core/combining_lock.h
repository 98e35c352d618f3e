#pragma once
// The lock of a structure that other threads hand work to: a thread publishes
// its work, then tries the lock; the holder, after it unlocks, looks for work
// published meanwhile. For that hand-over to lose nothing, try_lock, unlock
// and the caller's own publish and look-up loads are sequentially consistent:
// of "publish, then try the lock" and "unlock, then look", at least one side
// sees the other. On x86 that costs nothing beyond the plain lock's own
// exchange.
//
// A waiter spins, then yields its processor, then sleeps on the lock word.
// Not re-entrant; meets the Lockable requirements.
#include <atomic>
#include <thread>

class CombiningLock {
 public:
  CombiningLock() = default;
  CombiningLock(const CombiningLock&) = delete;
  CombiningLock& operator=(const CombiningLock&) = delete;

  bool try_lock() {
    int expected = 0;
    return state_.load(std::memory_order_seq_cst) == 0 &&
           state_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst, std::memory_order_seq_cst);
  }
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
  // True when a sleeping waiter was woken: it takes the lock next.
  bool unlock() {
    if (state_.exchange(0, std::memory_order_seq_cst) != 2) return false;
    state_.notify_one();
    return true;
  }

  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  static constexpr int kSpins = 64;
  static constexpr int kYields = 16;
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held with sleepers
};
