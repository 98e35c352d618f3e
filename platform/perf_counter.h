#pragma once
// The high-resolution counter: a monotonic count that only differences mean.
#include <cstdint>

namespace platform {

// Current value of the counter.
int64_t PerformanceCounter();
// Counts per second.
int64_t PerformanceFrequency();

// CPU time used so far, in nanoseconds: by the whole process, and by the
// calling thread (for measuring what one piece of work costs).
int64_t ProcessCpuTimeNs();
int64_t ThreadCpuTimeNs();

}  // namespace platform
