#pragma once
// The benchmarks' common baseline: every byte of the data read once and
// summed. Compiled apart, with the same optimisation in every build type (see
// bench/CMakeLists.txt), so that a ratio against it means the same in a
// Release and a RelWithDebInfo build.
#include <cstddef>
#include <cstdint>

namespace bench {

uint64_t ByteSum(const char* data, size_t size);

}  // namespace bench
