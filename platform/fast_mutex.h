#pragma once
// A lock for short critical sections under contention: a waiter first spins,
// then yields its processor (which lets a preempted holder run and keeps the
// holder's unlock a plain store), and sleeps on the lock word only when it
// stays taken longer. Cheaper than a futex-first mutex when each hold lasts
// well under a microsecond, as in the rings and the log list.
// Not re-entrant. Meets the Lockable requirements (std::lock_guard works).
#include <atomic>
#include <thread>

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
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  bool try_lock() {
    int expected = 0;
    return state_.load(std::memory_order_relaxed) == 0 &&
           state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  static constexpr int kSpins = 64;
  static constexpr int kYields = 16;
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held with sleepers
};

}  // namespace platform
