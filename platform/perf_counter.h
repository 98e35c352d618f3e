#pragma once
// The high-resolution counter: a monotonic count that only differences mean.
#include <cstdint>

namespace platform {

// Current value of the counter.
int64_t PerformanceCounter();
// Counts per second.
int64_t PerformanceFrequency();

}  // namespace platform
