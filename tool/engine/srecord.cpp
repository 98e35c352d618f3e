/*
 * Reads one S-record text line into a TSRecord field by field. hexAt decodes fixed-width hex at a
 * 0-based offset. SRecordAddressBytes turns the type into the address width, which places every
 * later field. ParseSRecord stops at the first field it cannot read and leaves a message with the
 * 1-based position. SRecordChecksumOk recomputes the sum from the stored fields.
 */
#include "tool/engine/srecord.h"

#include "core/number_text.h"

namespace {

// The value of n hex digits at 0-based offset; false when the line is too
// short or a character is no hex digit.
bool hexAt(const std::string& line, size_t offset, size_t n, uint32_t& value) {
  // The bounds check comes first, so a truncated line fails without reading past its end.
  if (offset + n > line.size()) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexDigitValue(line[offset + i]);
    if (d < 0) return false;
    // Each digit shifts in 4 bits. For "1F", 1 becomes 0x10 | 0xF = 31.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

}  // namespace

bool IsSRecord(const std::string& line) {
  if (line.size() < 2 || line[0] != 'S') return false;
  switch (line[1]) {
    // Types 4 and 6 fall through to default and are rejected.
    case '0': case '1': case '2': case '3': case '5': case '7': case '8': case '9': return true;
    default: return false;
  }
}

bool HexToInt(const std::string& text, uint32_t& value) { return ParseHex32(text, value); }

bool HexStrToInt(const std::string& text, uint32_t& value) { return HexToInt(text, value); }

int SRecordAddressBytes(uint8_t typ) {
  switch (typ) {
    case 0: case 1: case 5: case 9: return 2;
    case 2: case 8: return 3;
    case 3: case 7: return 4;
    default: return 0;
  }
}

void ParseSRecord(const std::string& line, TSRecord& r) {
  r = TSRecord{};
  if (line.empty()) {
    r.Error = "Null string";
    return;
  }
  if (!IsSRecord(line)) {
    r.Error = "No S-Record: unknown type=" + line.substr(0, 2);
    return;
  }
  // line[1] is one of the accepted digits, so Typ is 0..9.
  r.Typ = static_cast<uint8_t>(line[1] - '0');
  uint32_t v = 0;
  if (!hexAt(line, 2, 2, v)) {
    r.Error = "No hex value (" + line + ") on position 3";
    return;
  }
  r.Count = static_cast<uint8_t>(v);
  const int addrBytes = SRecordAddressBytes(r.Typ);
  if (!hexAt(line, 4, static_cast<size_t>(addrBytes) * 2, v)) {
    r.Error = "No address value (" + line + ") on position 5";
    return;
  }
  r.Address = v;
  // 0-based offset of the field after the address.
  size_t p = 4 + static_cast<size_t>(addrBytes) * 2;
  if (r.Typ >= 1 && r.Typ <= 3) {
    // Signed: a count smaller than the address needs yields no data.
    const int n = static_cast<int>(r.Count) - addrBytes - 1;
    if (n > 0) r.Data.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (!hexAt(line, p, 2, v)) {
        r.Data.resize(static_cast<size_t>(i));  // the bytes read before the fault
        r.Error = "No hex value (" + line + ") on position " + std::to_string(p + 1);
        return;
      }
      r.Data[static_cast<size_t>(i)] = static_cast<char>(v);
      p += 2;
    }
  }
  // For types other than 1..3 no data is read, so the checksum is taken right after the address.
  if (!hexAt(line, p, 2, v)) {
    r.Error = "No hex value (" + line + ") on position " + std::to_string(p + 1);
    return;
  }
  r.CheckSum = static_cast<uint8_t>(v);
}

bool SRecordChecksumOk(const TSRecord& r) {
  uint32_t sum = r.Count + r.CheckSum;
  const int addrBytes = SRecordAddressBytes(r.Typ);
  for (int i = 0; i < addrBytes; ++i) sum += (r.Address >> (8 * i)) & 0xFF;
  for (char c : r.Data) sum += static_cast<uint8_t>(c);
  // The stored checksum complements the sum of the other bytes, so the total's low byte is 0xFF.
  // For example, Count 3, address 0 and checksum 0xFC give 0xFF.
  return (sum & 0xFF) == 0xFF;
}
