/*
 * Sums every byte of the data once, each read as unsigned.
 */
#include "bench/byte_sum_scan.h"

namespace bench {

uint64_t ByteSum(const char* data, size_t size) {
  uint64_t sum = 0;
  // The uint8_t cast counts bytes above 127 as 128 to 255, not negative.
  for (size_t i = 0; i < size; ++i) sum += static_cast<uint8_t>(data[i]);
  return sum;
}

}  // namespace bench
