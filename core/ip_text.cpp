/*
 * Converts IPv4 addresses between dotted decimal text, a uint32_t and a 4-byte string, with the
 * first text part in the lowest byte. StrToIP parses strictly and throws. StrToIPDef and
 * IPStrToBytes keep only the low byte of each number. IsValidIPAddress checks text without
 * converting it.
 */
#include "core/ip_text.h"

#include <vector>

#include "core/number_text.h"

namespace {

// Each dot ends a part and empty parts are kept: "1..2." gives "1", "", "2", "", and "" gives one
// empty part.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// 1+ decimal digits, value <= 255.
bool parseOctet(const std::string& p, uint32_t* out) {
  // Stops as soon as the value passes 255, so a long run of digits cannot overflow v.
  if (p.empty()) return false;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 255) return false;
  }
  *out = v;
  return true;
}

bool inRange(const std::string& s, int64_t max) {
  int64_t v;
  return TryStrToInt64(s, &v) && v >= 0 && v <= max;
}

}  // namespace

std::string IPToStr(uint32_t ip) {
  return std::to_string(ip & 0xFF) + "." + std::to_string(ip >> 8 & 0xFF) + "." + std::to_string(ip >> 16 & 0xFF) +
         "." + std::to_string(ip >> 24);
}

std::string IPToStr2(uint32_t ip) { return IPToStr(ip); }

uint32_t StrToIP(const std::string& s) {
  auto parts = splitDots(s);
  uint32_t ip = 0;
  bool ok = parts.size() == 4;
  for (size_t i = 0; ok && i < 4; ++i) {
    uint32_t v;
    ok = parseOctet(parts[i], &v);
    ip |= v << (8 * i);
  }
  if (!ok) throw EConvertError("'" + s + "' is not a valid IP address");
  return ip;
}

uint32_t StrToIPDef(const std::string& s) {
  auto parts = splitDots(s);
  // Parts after the fourth are ignored.
  if (parts.size() < 4) return 0xFFFFFFFFu;
  uint32_t ip = 0;
  for (size_t i = 0; i < 4; ++i) ip |= (static_cast<uint32_t>(StrToInt(parts[i])) & 0xFF) << (8 * i);
  return ip;
}

std::string IPStrToBytes(const std::string& s) {
  auto parts = splitDots(s);
  if (parts.size() < 4) return {};
  std::string r(4, '\0');
  for (size_t i = 0; i < 4; ++i) r[i] = static_cast<char>(StrToInt(parts[i]) & 0xFF);
  return r;
}

std::string IPBytesToStr(const std::string& s) {
  if (s.size() != 4) return {};
  uint32_t ip = 0;
  // Each char goes through uint8_t first, so bytes above 0x7F are not sign-extended into the upper
  // bits.
  for (size_t i = 0; i < 4; ++i) ip |= static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << (8 * i);
  return IPToStr(ip);
}

bool IsByteValue(const std::string& s) { return inRange(s, 255); }
bool IsWordValue(const std::string& s) { return inRange(s, 65535); }

bool IsValidIPAddress(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  std::string t = s.substr(b, e - b);
  int dots = 0;
  for (char c : t) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  // With only digits and exactly three dots, the text splits into four parts; the loop below
  // rejects empty parts such as those in "1..2.3".
  if (dots != 3) return false;
  for (const auto& p : splitDots(t))
    if (p.empty() || !IsByteValue(p)) return false;
  return true;
}
