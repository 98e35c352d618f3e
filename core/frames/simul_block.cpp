/*
 * Serialises a simulated device's reports into value and text blocks. The local head writes the
 * marker, code and count, and each builder then appends doubles or text bytes. Both builders cap
 * the count at kSimulMaxCount so that it fits its byte.
 */
#include "core/frames/simul_block.h"

#include <bit>

namespace {

std::string head(uint8_t kind, uint16_t code, size_t count) {
  // Three marker bytes $FB, then the kind as the fourth: $FB for a value block, $FC for a text
  // block.
  std::string s(4, static_cast<char>(kSimulMarkerByte));
  s[3] = static_cast<char>(kind);
  s += static_cast<char>(code >> 8);
  s += static_cast<char>(code & 0xFF);
  s += static_cast<char>(count);
  return s;
}

}  // namespace

std::string SimulDoubleBytes(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>(bits >> (8 * i));
  return s;
}

std::string BuildSimulValueBlock(uint16_t code, const std::vector<double>& values) {
  const size_t n = values.size() < kSimulMaxCount ? values.size() : kSimulMaxCount;
  std::string s = head(kSimulMarkerByte, code, n);
  for (size_t i = 0; i < n; ++i) s += SimulDoubleBytes(values[i]);
  return s;
}

std::string BuildSimulTextBlock(uint16_t code, const std::string& text) {
  const size_t n = text.size() < kSimulMaxCount ? text.size() : kSimulMaxCount;
  return head(kSimulTextKindByte, code, n) + text.substr(0, n);
}
