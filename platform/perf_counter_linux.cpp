/*
 * The counters read CLOCK_MONOTONIC and the CPU-time clocks and return nanoseconds, so the
 * frequency is fixed at one billion per second.
 */
#include "platform/perf_counter.h"

#include <time.h>

namespace platform {

int64_t PerformanceCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t PerformanceFrequency() { return 1000000000; }

namespace {
int64_t cpuClockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

int64_t ProcessCpuTimeNs() { return cpuClockNs(CLOCK_PROCESS_CPUTIME_ID); }
int64_t ThreadCpuTimeNs() { return cpuClockNs(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace platform
