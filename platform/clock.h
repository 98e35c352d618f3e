#pragma once
// Process-wide, injectable clock. Everything that measures a duration, stamps a
// record or names a file by time asks this clock, so tests can drive time.
#include <chrono>
#include <cstdint>

namespace platform {

// A broken-down date and time (no zone attached; the caller knows which).
struct CivilTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on the steady clock, truncated to 32 bits: wraps like the
  // system tick counter; compare with TicksBetween.
  virtual uint32_t ticks32() = 0;
  // The same count from the tick the kernel keeps: it may lag ticks32 by a
  // few milliseconds (never lead it) and costs a fraction of a precise read.
  // For stamps taken per write or per frame and compared over seconds.
  virtual uint32_t coarseTicks32() { return ticks32(); }
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  // Wall time (UTC).
  virtual std::chrono::system_clock::time_point now() = 0;
  // The local broken-down time of a wall-clock instant.
  virtual CivilTime toLocal(std::chrono::system_clock::time_point t) = 0;
  // Lets time pass: the real clock sleeps, a fake clock advances.
  virtual void sleepMs(uint32_t ms) = 0;

  CivilTime localNow() { return toLocal(now()); }
  CivilTime utcNow();
};

// Broken-down UTC time of an instant (pure arithmetic, no zone data).
CivilTime ToUtcCivil(std::chrono::system_clock::time_point t);

// The process's clock: the system clock unless a test installed another.
Clock& clock();
// Installs c as the process clock (nullptr restores the system clock).
// Returns the previous one. The caller keeps c alive while installed.
Clock* setClock(Clock* c);
Clock& systemClock();

}  // namespace platform
