/*
 * Supplies the Linux clock behind the platform Clock interface, and the process-wide switch that
 * lets another Clock take its place. clock() returns the clock installed with setClock and falls
 * back to a SystemClock built on first use. Millisecond tick counts come from the monotonic clock
 * and are cut to 32 bits, so they wrap after 2^32 ms, about 49.7 days. Wall time converts to
 * calendar fields in local time through the C library, or in UTC through std::chrono.
 */
#include "platform/clock.h"

#include <ctime>
#include <atomic>
#include <thread>

namespace platform {
namespace {

class SystemClock final : public Clock {
 public:
  uint32_t ticks32() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
  }
  // The steady clock counts CLOCK_MONOTONIC, so both counts share one origin.
  uint32_t coarseTicks32() override {
    timespec ts{};
    // When the coarse clock is unavailable, the precise count is used instead; both are on the
    // same millisecond scale.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return ticks32();
    // The arithmetic runs in 64 bits and is cut to 32 bits only at the end, so the result wraps
    // exactly as ticks32() does.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  }
  std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  CivilTime toLocal(std::chrono::system_clock::time_point t) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    int milli = static_cast<int>(ms % 1000);
    // Before the epoch, % gives a negative remainder: ms = -1500 yields secs -1 and milli -500,
    // which this corrects to secs -2 and milli 500.
    if (milli < 0) {
      milli += 1000;
      --secs;
    }
    struct tm tmv {};
    localtime_r(&secs, &tmv);
    return CivilTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, milli};
  }
  void sleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Null means no clock is installed and clock() uses systemClock().
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

CivilTime ToUtcCivil(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch());
  // floor, not truncation, keeps rest in [0, 86400000): ms = -1 gives day -1 and rest 86399999,
  // which is 23:59:59.999 on 1969-12-31.
  auto days = floor<std::chrono::days>(ms);
  year_month_day ymd{sys_days{days}};
  auto rest = ms - days;
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  long long r = rest.count();
  c.hour = static_cast<int>(r / 3600000);
  c.minute = static_cast<int>(r / 60000 % 60);
  c.second = static_cast<int>(r / 1000 % 60);
  c.millisecond = static_cast<int>(r % 1000);
  return c;
}

CivilTime Clock::utcNow() { return ToUtcCivil(now()); }

Clock& systemClock() {
  static SystemClock instance;
  return instance;
}

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  // The acquire load pairs with setClock's exchange, so a clock installed on another thread is
  // seen fully built.
  return c ? *c : systemClock();
}

// Returns the previous clock so the caller can put it back; the pointer is stored as given and not
// owned here.
Clock* setClock(Clock* c) { return g_clock.exchange(c, std::memory_order_acq_rel); }

}  // namespace platform
