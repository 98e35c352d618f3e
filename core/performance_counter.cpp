#include "core/performance_counter.h"

#include "platform/perf_counter.h"

namespace {
// Read once; a function-local static is ready even for callers that run
// during static initialisation.
int64_t frequency() {
  static const int64_t f = platform::PerformanceFrequency();
  return f;
}
}  // namespace

int64_t GetPerformanceCounter() { return platform::PerformanceCounter(); }

double PerformanceTicksToMicroseconds(int64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(frequency()) * 1000.0 * 1000.0;
}
