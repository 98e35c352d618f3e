/*
 * Emulates platform::Clock with three faces (a tick count, a steady time and a wall time) kept
 * under one mutex, which advance() moves together while setTicks() and setNow() set one face
 * alone. sleepMs() never waits: it advances the time at once and yields only after noteKeeper()
 * has seen a second thread read ticks or sleep. KeptFakeClock() hands out clocks that are never
 * freed, so a late reader never touches a destroyed one.
 */
#include "tests/support/fake_clock.h"

#include <algorithm>
#include <memory>

namespace testsupport {

using namespace std::chrono;

FakeClock::FakeClock()
    : ticks_(1000),
      steady_(steady_clock::time_point{} + hours(1)),
      wall_(sys_days{year{2024} / 3 / 26} + hours(12) + minutes(34)) {}

// Called with m_ held; keepers_ only grows, so once two distinct threads have read ticks or slept,
// every later sleep yields.
bool FakeClock::noteKeeper() {
  const auto self = std::this_thread::get_id();
  if (std::find(keepers_.begin(), keepers_.end(), self) == keepers_.end()) keepers_.push_back(self);
  return keepers_.size() > 1;
}

uint32_t FakeClock::ticks32() {
  std::lock_guard<std::mutex> l(m_);
  // Only ticks32() and sleepMs() register a keeper; steadyNow() and now() do not.
  noteKeeper();
  return static_cast<uint32_t>(ticks_);
}

steady_clock::time_point FakeClock::steadyNow() {
  std::lock_guard<std::mutex> l(m_);
  return steady_;
}

system_clock::time_point FakeClock::now() {
  std::lock_guard<std::mutex> l(m_);
  return wall_;
}

platform::CivilTime FakeClock::toLocal(system_clock::time_point t) {
  int offset;
  {
    std::lock_guard<std::mutex> l(m_);
    offset = offsetMinutes_;
  }
  // The offset is read under the lock and the conversion done outside it; local time is the UTC
  // instant shifted by the offset and then broken down as UTC.
  return platform::ToUtcCivil(t + minutes(offset));
}

void FakeClock::sleepMs(uint32_t ms) {
  slept_ += ms;
  bool others;
  {
    std::lock_guard<std::mutex> l(m_);
    others = noteKeeper();
  }
  // advance() takes m_ itself, so the lock above must be released first: std::mutex is not
  // recursive.
  advance(ms);
  if (!others) return;
  // Give threads that wait on the fake time a chance to run.
  ++yields_;
  std::this_thread::yield();
}

void FakeClock::advance(uint32_t ms) {
  std::lock_guard<std::mutex> l(m_);
  // The counter is 64-bit and ticks32() truncates it, so after setTicks(0xFFFFFFF0) and
  // advance(32) it reads 16, which is a wrap.
  ticks_ += ms;
  steady_ += milliseconds(ms);
  wall_ += milliseconds(ms);
}

void FakeClock::setTicks(uint32_t ticks) {
  std::lock_guard<std::mutex> l(m_);
  ticks_ = ticks;
}

void FakeClock::setNow(system_clock::time_point t) {
  std::lock_guard<std::mutex> l(m_);
  wall_ = t;
}

void FakeClock::setLocalOffsetMinutes(int minutes) {
  std::lock_guard<std::mutex> l(m_);
  offsetMinutes_ = minutes;
}

FakeClock& KeptFakeClock() {
  static std::mutex lock;
  // Never destroyed, not even at exit, when threads may still run.
  static auto* kept = new std::vector<std::unique_ptr<FakeClock>>;
  std::lock_guard<std::mutex> l(lock);
  kept->push_back(std::make_unique<FakeClock>());
  return *kept->back();
}

}  // namespace testsupport
