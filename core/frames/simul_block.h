#pragma once
// The blocks in which a simulated device writes its reports into the receive
// ring, and from which the simulator's report reader takes them again:
//
//   offset 0  4 bytes  marker: FB FB FB FB value block, FB FB FB FC text block
//   offset 4  2 bytes  report code, high byte first
//   offset 6  1 byte   N: values (8 bytes each) or text bytes
//   offset 7           8 x N value bytes (IEEE doubles, low byte first) or N bytes
//
// The report made from a block is its code followed by its payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kSimulValueMarker = 0xFBFBFBFBu;
inline constexpr uint32_t kSimulTextMarker = 0xFBFBFBFCu;
inline constexpr uint8_t kSimulMarkerByte = 0xFB;
inline constexpr uint8_t kSimulTextKindByte = 0xFC;
inline constexpr size_t kSimulHeadSize = 7;
inline constexpr size_t kSimulValueSize = 8;
// A count is one byte: a block carries at most this many values or bytes.
inline constexpr size_t kSimulMaxCount = 255;

// A value block; values beyond kSimulMaxCount are not written.
std::string BuildSimulValueBlock(uint16_t code, const std::vector<double>& values);
// A text block; text beyond kSimulMaxCount bytes is not written.
std::string BuildSimulTextBlock(uint16_t code, const std::string& text);
// The 8 bytes of a double, least significant first.
std::string SimulDoubleBytes(double v);
