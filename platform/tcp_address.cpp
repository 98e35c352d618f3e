/*
 * Converts between dotted decimal IPv4 text and the uint32_t form that has the first octet in the
 * lowest byte.
 */
#include "platform/tcp_address.h"

namespace platform {

bool ParseIPv4(std::string_view text, uint32_t& address) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  uint32_t result = 0;
  int part = 0;
  size_t i = begin;
  while (true) {
    // Each part must start with a digit, so empty parts, signs and a leading or doubled dot fail.
    if (i >= end || text[i] < '0' || text[i] > '9') return false;
    unsigned value = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    result |= value << (8 * part);
    ++part;
    if (part == 4) break;
    if (i >= end || text[i] != '.') return false;
    ++i;
  }
  // Anything after the fourth part fails, for example the ".5" of "1.2.3.4.5".
  if (i != end) return false;
  address = result;
  return true;
}

std::string IPv4ToText(uint32_t address) {
  std::string s;
  for (int part = 0; part < 4; ++part) {
    if (part) s += '.';
    s += std::to_string((address >> (8 * part)) & 0xFF);
  }
  return s;
}

}  // namespace platform
