#pragma once
// An event object with the semantics device code expects from the original
// platform: manual or automatic reset, and a set() that releases every thread
// already waiting even when a reset() follows at once (a generation counter,
// not just a flag, decides who was released).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

enum class WaitResult { Signaled, Timeout, Error };

class Event {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  explicit Event(bool manualReset = true, bool initialState = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  virtual ~Event() = default;

  void set();
  void reset();
  // Waits up to ms milliseconds (kInfinite: no limit) for the event.
  WaitResult wait(uint32_t ms);
  bool isSet() const;
  bool manualReset() const { return manual_; }
  // How many threads are inside wait() now (blocked, or about to block under
  // the event's lock): tests order a set() after their waiters with it.
  int waiters() const;

 private:
  const bool manual_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Written under mutex_ (sequentially consistent); read without it only by
  // set()'s fast path.
  std::atomic<bool> signaled_;
  // Bumped by every set(), under mutex_; read without it while wait() spins.
  std::atomic<uint64_t> generation_{0};
  int waiters_ = 0;  // under mutex_
  static constexpr int kWaitSpins = 200;  // a few microseconds
};

}  // namespace platform
