#pragma once
// A clock that moves only when told to. Install it for a test's lifetime with
// ScopedFakeClock; every GetTicks, log time stamp and paced wait then reads it.
//
//   ScopedFakeClock clk;             // ticks start at 1000, 2024-03-26 12:34 UTC
//   clk->advance(250);               // 250 ms pass
//   clk->setTicks(0xFFFFFFF0u);      // park the tick counter just before a wrap
//
// sleepMs() advances the fake time at once, so code that sleeps in slices
// (waits, pacing) runs without real delay. It yields the processor only when
// another thread keeps time by this clock too (has read or slept on it), so
// that thread sees the time move; a wait alone on the clock costs nothing,
// however many slices it takes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace testsupport {

class FakeClock final : public platform::Clock {
 public:
  FakeClock();

  uint32_t ticks32() override;
  std::chrono::steady_clock::time_point steadyNow() override;
  std::chrono::system_clock::time_point now() override;
  platform::CivilTime toLocal(std::chrono::system_clock::time_point t) override;
  void sleepMs(uint32_t ms) override;

  // Moves every face of the clock (ticks, steady, wall) forward.
  void advance(uint32_t ms);
  // Sets the tick counter without moving wall time.
  void setTicks(uint32_t ticks);
  // Sets wall time (UTC).
  void setNow(std::chrono::system_clock::time_point t);
  // Local time = UTC + offset (default 0).
  void setLocalOffsetMinutes(int minutes);
  // Total of all sleepMs() calls so far.
  uint64_t sleptMs() const { return slept_.load(); }
  // How often sleepMs() gave other threads the processor.
  uint64_t yields() const { return yields_.load(); }

 private:
  mutable std::mutex m_;
  uint64_t ticks_;  // 64-bit inside, truncated on read
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point wall_;
  int offsetMinutes_ = 0;
  std::atomic<uint64_t> slept_{0};
  std::atomic<uint64_t> yields_{0};
  // Every thread that has read the ticks or slept; guarded by m_.
  std::vector<std::thread::id> keepers_;
  // Notes the calling thread; true when another one keeps time by the clock.
  bool noteKeeper();
};

// A new FakeClock that lives as long as the process: a thread that took the
// process clock just before a scope ended (the log's flusher, say) may still
// read it afterwards.
FakeClock& KeptFakeClock();

// Installs a FakeClock as the process clock for its scope.
class ScopedFakeClock {
 public:
  ScopedFakeClock() : clock_(KeptFakeClock()), previous_(platform::setClock(&clock_)) {}
  ~ScopedFakeClock() { platform::setClock(previous_); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock* operator->() { return &clock_; }
  FakeClock& get() { return clock_; }

 private:
  FakeClock& clock_;
  platform::Clock* previous_;
};

}  // namespace testsupport
