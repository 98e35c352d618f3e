#pragma once
// Texts the log tests compare with: a thread id as the log writes it.
#include <cstdint>
#include <cstdio>
#include <string>

namespace logtest {

inline std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

}  // namespace logtest
