#pragma once
// A decoder with a scripted connection, its log captured, and helpers that
// build report bytes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "library/decoding/source_decoder.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace decodingtest {

class ScriptedDecoder : public TSourceDecoder {
 public:
  explicit ScriptedDecoder(int logId) : TSourceDecoder(logId, "TSourceItem[0]") {}

  bool open = true;
  TQX_PeerType peer = ptColdfire;
  uint32_t receivedSec = 0;
  // 255 is the register ID the decoder reads until a test sets another.
  uint8_t registerId = 255;
  std::string answer7902 = "7902; settings";
  bool ulmOnly = false;
  bool loops = false;
  int reSyncCalls = 0;
  // Every SetIsULMonly argument is appended in call order, so a test can check both how often it
  // was called and with what.
  std::vector<bool> ulmOnlySet;
  // Exposes the base class's protected flag so tests can assert on it.
  bool referenceClockError() const { return FReferenceClockError; }

 protected:
  bool DecodeDeviceOpen() const override { return open; }
  TQX_PeerType DecodePeerType() const override { return peer; }
  uint32_t DecodeReceivedSec() const override { return receivedSec; }
  void DecodeSetReceivedSec(uint32_t v) override { receivedSec = v; }
  uint8_t DecodeRegisterID() const override { return registerId; }
  std::string DecodeCheck7902Report(const std::string&) override { return answer7902; }
  bool ReaderIsULMonly() const override { return ulmOnly; }
  void SetIsULMonly(bool v) override { ulmOnlySet.push_back(v); }
  // Only counts calls; a test compares the count before and after a report.
  void ReSync() override { ++reSyncCalls; }
  bool FileLoopsForEver() const override { return loops; }
};

// High byte first: 0x7015 becomes the bytes 0x70, 0x15.
inline std::string Word(uint16_t w) {
  return std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
}

// Big-endian: 13 becomes 00 00 00 0D.
inline std::string BE32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A ColdFire value: exponent e (16 is written as 0) and 52-bit mantissa m.
inline std::string CfValue(int e, uint64_t m) {
  std::string s(7, '\0');
  // The high nibble holds the exponent and the low nibble holds mantissa bits 48-51; for e=1 and
  // m=1<<35 this byte is 0x10.
  s[0] = static_cast<char>(((e == 16 ? 0 : e) << 4) | static_cast<int>((m >> 48) & 0x0F));
  // Bytes 1-6 hold mantissa bits 40-0, highest first; 1<<35 lands in byte 2 as 0x08.
  for (int i = 1; i <= 6; ++i) s[static_cast<size_t>(i)] = static_cast<char>((m >> (8 * (6 - i))) & 0xFF);
  return s;
}

inline std::string LEDouble(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  std::string s(8, '\0');
  // Built from the bit pattern by shifts, so the bytes come out least significant first whatever
  // the host's byte order.
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return s;
}

// An ESP value: the double with its 4-bit index in bits 2-5 of byte 7.
inline std::string EspValue(double v, int index) {
  std::string s = LEDouble(v);
  auto b7 = static_cast<uint8_t>(s[7]);
  // ~0x3C clears bits 2-5 before the index goes in; index 5 gives 0x14, and any index above 15
  // keeps only its low four bits.
  b7 = static_cast<uint8_t>((b7 & ~0x3C) | ((index & 0x0F) << 2));
  s[7] = static_cast<char>(b7);
  return s;
}

inline std::string Blanks(size_t n) { return std::string(n, ' '); }

}  // namespace decodingtest
