/*
 * Runs a simulator's pacing thread. It sleeps until a deadline on a fixed grid, advances the
 * deadline, and under its lock decides whether this wake-up brings a time stamp, data, or both. It
 * then calls the owner's ticks without holding that lock. SetWaitMs turns a data interval into a
 * grid step and a ratio between data ticks and time-stamp ticks. The destructor raises the
 * terminate flag, wakes the thread and joins it.
 */
#include "library/devices/simulated/simul_thread.h"

#include <algorithm>
#include <exception>
#include <string>

#include "core/log/log.h"
#include "library/devices/simulated/simul_device.h"
#include "platform/clock.h"
#include "platform/thread.h"

using std::chrono::milliseconds;

TQX_SimulThread::TQX_SimulThread(TQX_SimulDevice& aOwner) : FOwner(aOwner), FLogId(aOwner.LogId()) {
  SetWaitMs(kFirstWaitMs);
  // The grid starts on the creating thread, so the first wake-up does not
  // depend on when the new thread gets to run.
  FDeadline = platform::clock().steadyNow() + milliseconds(FnextWaitMs);
  // The thread starts last, after every field Execute reads has been set.
  FThread = std::thread([this] { Execute(); });
}

TQX_SimulThread::~TQX_SimulThread() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Setting the flag under FLock ensures the thread cannot miss it between its check and its
    // wait.
    FTerminated = true;
  }
  FWaitEvent.notify_all();
  if (FThread.joinable()) FThread.join();
}

uint32_t TQX_SimulThread::WaitMs() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWaitMs;
}

void TQX_SimulThread::SetWaitMs(uint32_t ms) {
  // No caller passes 0; it would divide by zero below.
  if (ms == 0) ms = 1;
  uint32_t dataPer, stampPer, next;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FWaitMs = ms;
    // Both counters restart, so the new ratio counts from the next tick.
    FDataCounter = 0;
    FTimestampCounter = 0;
    if (ms < 1000) {
      // Below 1000 ms, the grid step is the interval, with a time stamp every 1000 / ms data ticks
      // (10 ms gives one stamp per 100). Otherwise the step is 1000 ms and data comes with every
      // (ms / 1000)th stamp; 3000 ms gives every third, and 1500 ms rounds down to every stamp.
      FDataPerTimestamp = 1000 / ms;
      FnextWaitMs = ms;
      FTimestampPerData = 0;
    } else {
      FTimestampPerData = ms / 1000;
      FnextWaitMs = 1000;
      FDataPerTimestamp = 0;
    }
    dataPer = FDataPerTimestamp;
    stampPer = FTimestampPerData;
    next = FnextWaitMs;
  }
  Log(FLogId, "TQX_SimulThread.SetWaitMs " + std::to_string(ms) + ": DataPerTimestamp=" + std::to_string(dataPer) +
                  ", TimestampPerData=" + std::to_string(stampPer) + ", nextWaitMs=" + std::to_string(next));
}

TQX_SimulThread::Ticks TQX_SimulThread::nextTicksLocked() {
  // The first wake-up after start brings only a time stamp.
  if (FFirstTimestampNeeded) {
    FFirstTimestampNeeded = false;
    return Ticks::TimeStamp;
  }
  if (FTimestampPerData < 1) {
    bool stamp = false;
    // With a ratio of 2 (500 ms) and the counter at 0, ticks run data, data, then stamp plus data.
    // The counter then restarts at 1, so from then on a stamp comes every second tick, once per
    // 1000 ms.
    if (FDataCounter == FDataPerTimestamp) {
      stamp = true;
      FDataCounter = 0;
    }
    ++FDataCounter;
    return stamp ? Ticks::TimeStampAndData : Ticks::Data;
  }
  // On a grid of 1000 ms or more, every tick is a time stamp, and every FTimestampPerData-th tick
  // also brings data.
  if (++FTimestampCounter == FTimestampPerData) {
    FTimestampCounter = 0;
    return Ticks::TimeStampAndData;
  }
  return Ticks::TimeStamp;
}

void TQX_SimulThread::Execute() {
  platform::SetCurrentThreadName("SimulThread");
  try {
    for (;;) {
      Ticks ticks;
      {
        std::unique_lock<std::mutex> lock(FLock);
        for (;;) {
          if (FTerminated) break;
          const auto now = platform::clock().steadyNow();
          if (now >= FDeadline) break;
          // Each wait is capped at kPollMs so the clock and the flag are checked again; notify_all
          // ends it early.
          FWaitEvent.wait_for(lock,
                              std::min<std::chrono::steady_clock::duration>(FDeadline - now, milliseconds(kPollMs)));
        }
        if (FTerminated) break;
        const auto now = platform::clock().steadyNow();
        // The deadline advances from the previous deadline, not from now, so late wake-ups do not
        // shift the grid.
        FDeadline += milliseconds(FnextWaitMs);
        // After a long stall (a suspended machine) the grid starts again
        // instead of producing every missed report at once.
        if (now - FDeadline > milliseconds(kMaxLagMs)) FDeadline = now + milliseconds(FnextWaitMs);
        if (FFirstTimestampNeeded) Log(FLogId, "TQX_SimulThread.Execute: first timestamp");
        ticks = nextTicksLocked();
      }
      // The ticks run without FLock because they take the device's lock, which the device holds
      // when it calls SetWaitMs.
      if (ticks == Ticks::TimeStamp || ticks == Ticks::TimeStampAndData) FOwner.TimeStampTick();
      if (ticks == Ticks::Data || ticks == Ticks::TimeStampAndData) FOwner.DataTick();
    }
  } catch (const std::exception& e) {
    // Any exception ends the loop; it is logged and the thread function returns.
    LogException(FLogId, "TQX_SimulThread.Execute", e);
  } catch (...) {
    LogError(FLogId, "TQX_SimulThread.Execute: unknown exception");
  }
  // This line is logged on every exit, whether by termination or by exception.
  LogError(FLogId + 1, "############################## TERMINATED ##############################");
}
