#pragma once
// TQX_SimulThread: paces a simulated device's reports. It wakes every
// nextWaitMs on the process clock and asks its owner for a time-stamp report
// once a second and for data reports once per measuring interval.
//
// Time: the wake-ups follow one another on a fixed grid of the process
// clock's steady time (a late wake-up catches up, by at most kMaxLagMs), so
// a test that moves a fake clock by t sees exactly the reports of t. The
// wait looks at the clock at least every kPollMs, because a fake clock moves
// without notice.
//
// Threads: the owner creates it (the thread starts at once) and destroys it,
// which stops and joins the thread. SetWaitMs may be called from any thread.
// The ticks run outside the thread's lock; the owner guards its own state.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class TQX_SimulDevice;

class TQX_SimulThread {
 public:
  static constexpr uint32_t kFirstWaitMs = 1000;
  static constexpr uint32_t kPollMs = 10;
  static constexpr uint32_t kMaxLagMs = 5000;

  explicit TQX_SimulThread(TQX_SimulDevice& aOwner);
  ~TQX_SimulThread();
  TQX_SimulThread(const TQX_SimulThread&) = delete;
  TQX_SimulThread& operator=(const TQX_SimulThread&) = delete;

  uint32_t WaitMs() const;
  // ms below 1000: one data report per wake-up every ms, a time stamp every
  // 1000 / ms of them; else a wake-up (and time stamp) per second, data every
  // ms / 1000 of them. 0 counts as 1.
  void SetWaitMs(uint32_t ms);

 private:
  enum class Ticks { None, TimeStamp, Data, TimeStampAndData };
  void Execute();
  // The next wake-up's work; updates the counters.
  Ticks nextTicksLocked();

  TQX_SimulDevice& FOwner;
  const int FLogId;
  mutable std::mutex FLock;
  std::condition_variable FWaitEvent;  // notified only to end the thread
  bool FTerminated = false;
  uint32_t FWaitMs = 0;
  uint32_t FnextWaitMs = 0;
  uint32_t FDataPerTimestamp = 0;
  uint32_t FTimestampPerData = 0;
  bool FFirstTimestampNeeded = true;
  uint32_t FDataCounter = 0;
  uint32_t FTimestampCounter = 0;
  std::chrono::steady_clock::time_point FDeadline;
  std::thread FThread;
};
