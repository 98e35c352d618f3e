#pragma once
// The high-resolution performance counter, for measuring short intervals.
#include <cstdint>

// Current value of the counter.
int64_t GetPerformanceCounter();
// A counter difference in microseconds (ticks / frequency * 1e6), with the
// frequency read once at program start.
double PerformanceTicksToMicroseconds(int64_t ticks);
