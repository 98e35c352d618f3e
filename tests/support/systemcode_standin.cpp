/*
 * Builds S-record text: SRecordLine formats one record, and SystemCodeStandIn joins a header, a
 * lower run and the pairs of SystemCodeStandInRoutine, so tests can compare a transfer with the
 * same pairs.
 */
#include "tests/support/systemcode_standin.h"

#include <cstdio>

namespace testsupport {

std::string SRecordLine(int type, uint32_t address, const std::string& data) {
  // Types 0, 1, 5 and 9 carry 2 address bytes, 2 and 8 carry 3, and every other type carries 4.
  const int addrBytes = type == 1 || type == 9 || type == 0 || type == 5 ? 2 : type == 2 || type == 8 ? 3 : 4;
  const int count = addrBytes + static_cast<int>(data.size()) + 1;
  char buf[16];
  std::string line = std::string("S").append(std::to_string(type));
  std::snprintf(buf, sizeof buf, "%02X", count);
  line += buf;
  unsigned sum = static_cast<unsigned>(count);
  for (int i = addrBytes - 1; i >= 0; --i) {
    const unsigned b = (address >> (8 * i)) & 0xFF;
    std::snprintf(buf, sizeof buf, "%02X", b);
    line += buf;
    sum += b;
  }
  for (char c : data) {
    const unsigned b = static_cast<uint8_t>(c);
    std::snprintf(buf, sizeof buf, "%02X", b);
    line += buf;
    sum += b;
  }
  // The checksum is the ones' complement of the low byte of the count, address and data sum: S7 at
  // 0x2000FBF0 with no data sums 0x210, giving S7052000FBF0EF.
  std::snprintf(buf, sizeof buf, "%02X", 0xFF - (sum & 0xFF));
  return line + buf;
}

namespace {

std::string bytesAt(uint32_t address, size_t n) {
  std::string d;
  for (size_t i = 0; i < n; ++i) d += static_cast<char>((address + i * 7) & 0xFF);
  return d;
}

}  // namespace

std::vector<std::pair<uint32_t, std::string>> SystemCodeStandInRoutine() {
  std::vector<std::pair<uint32_t, std::string>> out;
  uint32_t a = 0x2000F700;
  // 64 records of 27 bytes and one of 44, each starting where the last ended, end at 0x2000FDEB.
  for (int i = 0; i < 65; ++i) {
    const size_t n = i < 64 ? 27 : 44;
    out.emplace_back(a, bytesAt(a, n));
    a += static_cast<uint32_t>(n);
  }
  return out;
}

std::string SystemCodeStandIn() {
  std::string text = "S0030000FC\r\n";
  uint32_t a = 0x20000000;
  for (int i = 0; i < 28; ++i) {
    const size_t n = i < 24 ? 28 : 24;
    text += SRecordLine(3, a, bytesAt(a, n)) + "\r\n";
    a += static_cast<uint32_t>(n);
  }
  for (const auto& [address, data] : SystemCodeStandInRoutine()) text += SRecordLine(3, address, data) + "\r\n";
  text += SRecordLine(7, 0x2000FBF0, "") + "\r\n";
  return text;
}

}  // namespace testsupport
