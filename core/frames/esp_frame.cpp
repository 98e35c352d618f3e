#include "core/frames/esp_frame.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/byte_string.h"
#include "core/number_text.h"

namespace {

// Values that are really present, whatever a damaged header claims.
int valueCount(const TESPFrame& f) { return std::min<int>(f.ValueCount, kEspMaxValueCount); }

// A byte count the compiler cannot bound. Copies and zeroings of at most one
// frame's values, with their bound known, are compiled into string
// instructions whose slow start costs more than the library's copy; a frame
// is cut and converted per report.
size_t unbounded(size_t n) {
  volatile size_t v = n;
  return v;
}

// The values lie back to back, so the payload is one run of bytes.
static_assert(sizeof(TESPFrame::Values) == kEspValueSize * kEspMaxValueCount);
char* valueBytes(TESPFrame& f) { return reinterpret_cast<char*>(f.Values.data()); }
const char* valueBytes(const TESPFrame& f) { return reinterpret_cast<const char*>(f.Values.data()); }
size_t payloadSize(const TESPFrame& f) { return unbounded(static_cast<size_t>(valueCount(f)) * kEspValueSize); }

std::string payloadBytes(const TESPFrame& f) { return std::string(valueBytes(f), payloadSize(f)); }

uint8_t byteSum(std::string_view bytes) {
  uint8_t sum = 0;
  for (char c : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return sum;
}

std::string rightAlign(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Early data frames borrow exponent bits 58-61 of their doubles; put the
// exponent back (bits set for values below 2, clear above) before showing it.
uint64_t repairTopByte(uint64_t v) {
  uint8_t top = static_cast<uint8_t>(v >> 56);
  top = static_cast<uint8_t>(top & ~0x3Cu);
  if ((top & 0x40u) == 0) top = static_cast<uint8_t>(top | 0x3Cu);
  return (v & 0x00FFFFFFFFFFFFFFull) | uint64_t{top} << 56;
}

bool isType(const TESPFrame& f, uint8_t t) { return f.Type == t; }

}  // namespace

// --- Cutting and building -----------------------------------------------------

bool ESPFrameFromAnsi(TESPFrame& Frame, std::string_view Data, bool HeaderOnly) {
  if (Data.size() < kEspHeaderSize) return false;
  for (size_t i = 0; i < 4; ++i) Frame.Magic[i] = Data[i];
  Frame.Type = static_cast<uint8_t>(Data[4]);
  Frame.ValueCount = static_cast<uint8_t>(Data[5]);
  Frame.Code = static_cast<uint16_t>(static_cast<uint8_t>(Data[6]) | static_cast<uint8_t>(Data[7]) << 8);
  Frame.Flags = Le32At(Data, 8);
  Frame.Control = Le32At(Data, 12);
  const bool valid = Data.substr(0, kEspMagic.size()) == kEspMagic && Frame.ValueCount <= kEspMaxValueCount;
  const size_t payload = kEspValueSize * Frame.ValueCount;
  const bool whole = valid && !HeaderOnly && Data.size() >= kEspHeaderSize + payload;
  // A frame is cut per report: the values are copied in one piece and only
  // the rest is zeroed (a zeroing of the whole frame first compiles to a slow
  // string store).
  const size_t copied = whole ? payload : 0;
  if (copied != 0) std::memcpy(valueBytes(Frame), Data.data() + kEspHeaderSize, unbounded(copied));
  std::memset(valueBytes(Frame) + copied, 0, unbounded(sizeof Frame.Values - copied));
  if (!valid) return false;
  return HeaderOnly || whole;
}

std::string ESPFrameToAnsi(const TESPFrame& Frame) {
  std::string s(Frame.Magic.data(), Frame.Magic.size());
  s.push_back(static_cast<char>(Frame.Type));
  s.push_back(static_cast<char>(Frame.ValueCount));
  AppendBytesLE(s, Frame.Code, 2);
  AppendBytesLE(s, Frame.Flags, 4);
  AppendBytesLE(s, Frame.Control, 4);
  return s.append(valueBytes(Frame), payloadSize(Frame));
}

bool HasESPMagic(const TESPFrame& Frame) {
  return std::string_view(Frame.Magic.data(), Frame.Magic.size()) == kEspMagic;
}

std::string ESPFrameMagic(const TESPFrame& Frame) { return std::string(Frame.Magic.data(), Frame.Magic.size()); }

bool HasESPMagicAt8(const std::string& Data) {
  return Data.size() >= kEspHeaderSize && std::string_view(Data).substr(8, 4) == kEspMagic;
}

int FindMagicInValues(const TESPFrame& Frame) {
  for (int i = 0; i < valueCount(Frame); ++i)
    if (std::string_view(reinterpret_cast<const char*>(Frame.Values[i].data()), 4) == kEspMagic) return i + 1;
  return 0;
}

void BuildESPMessageFrame(TESPFrame& Frame, const std::string& Text) {
  // Longer texts (error texts with hex dumps) are cut: the length byte and
  // the text must fit the 24 values.
  const std::string text = Text.substr(0, kEspMessageTextMax);
  std::string payload(1, static_cast<char>(text.size()));
  payload += text;
  payload.resize((payload.size() + kEspValueSize - 1) / kEspValueSize * kEspValueSize, '\0');

  Frame = TESPFrame{};
  for (size_t i = 0; i < 4; ++i) Frame.Magic[i] = kEspMagic[i];
  Frame.Type = kEspTypeMessage;
  Frame.ValueCount = static_cast<uint8_t>(payload.size() / kEspValueSize);
  Frame.Code = kReportFramesLost;
  for (size_t i = 0; i < payload.size(); ++i)
    Frame.Values[i / kEspValueSize][i % kEspValueSize] = static_cast<uint8_t>(payload[i]);
}

std::string BuildCounterReport(uint32_t counter) { return std::string("p\x16", 2) + CardinalToBytesBE(counter); }
std::string BuildCounterReportString(uint32_t counter) { return BuildCounterReport(counter); }

uint64_t ESPFrameValue(const TESPFrame& Frame, int index) {
  if (index < 0 || index >= valueCount(Frame)) return 0;
  uint64_t v = 0;
  for (int b = static_cast<int>(kEspValueSize) - 1; b >= 0; --b) v = v << 8 | Frame.Values[index][b];
  return v;
}

// --- Header values ------------------------------------------------------------

int ESPFrameSize(const TESPFrame& Frame) { return ESPFrameHeaderSize() + ESPFramePayloadSize(Frame); }
int ESPFramePayloadSize(const TESPFrame& Frame) { return static_cast<int>(kEspValueSize) * Frame.ValueCount; }
uint32_t ESPFrameSizeFromHeader(const char* head) {
  const uint8_t count = static_cast<uint8_t>(head[5]);
  return count > kEspMaxValueCount ? 0 : static_cast<uint32_t>(kEspHeaderSize + kEspValueSize * count);
}
uint32_t ESPFrameSizeFromValidHeader(const char* head) {
  return std::memcmp(head, kEspMagic.data(), kEspMagic.size()) == 0 ? ESPFrameSizeFromHeader(head) : 0;
}
uint32_t ESPFrameBufferPtr(const TESPFrame& Frame) { return Frame.Control & kEspBufferPtrMask; }

uint32_t ESPFrameNextBufferPtr(const TESPFrame& Frame) {
  return (ESPFrameBufferPtr(Frame) + (uint32_t{Frame.ValueCount} + 2u) * 2u) & kEspBufferPtrWrapMask;
}

int ESPFrameUserID(const TESPFrame& Frame) { return static_cast<int>((Frame.Control & 0xF00000u) >> 20) + 1; }
uint8_t ESPFrameChecksum(const TESPFrame& Frame) { return static_cast<uint8_t>(Frame.Control >> 24); }

int ESPFrameScramblerIndex(const TESPFrame& Frame, bool opt7019) {
  if (opt7019) return static_cast<int>(Frame.Flags & 3u);
  return static_cast<int>((Frame.Control & 0xC0000u) >> 18);
}

int ESPFrameFlagBits23(const TESPFrame& Frame) { return static_cast<int>((Frame.Flags & 12u) >> 2); }

int ESPFrameGateTimeMs(const TESPFrame& Frame) {
  static constexpr int kGateMs[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  if (!IsDataFrame(Frame)) return -1;
  const unsigned sel = Frame.Type & 0x0Fu;
  return sel < std::size(kGateMs) ? kGateMs[sel] : -1;
}

int ESPFrameMessageCode(const TESPFrame& Frame) { return IsMessageFrame(Frame) ? Frame.Code : 0; }
int ESPFrameNVSId(const TESPFrame& Frame) { return IsNVSFrame(Frame) ? (Frame.Code & 0xFF) : -1; }
int ESPFrameNVSIndexByte(const TESPFrame& Frame) { return IsNVSFrame(Frame) ? (Frame.Code >> 8) : -1; }
int ESPFrameNVSIndexB(const TESPFrame& Frame) { return IsNVSFrameB(Frame) ? (Frame.Code >> 8) : -1; }

// --- Finding the next frame -------------------------------------------------------

// The transports write whole frames into the receive ring, so a reader that
// took whole frames finds the next one at the ring's head; the head's magic
// and value count are then all it looks at (a frame with a wrong check byte
// is still the device's frame). Bytes that someone else took from the ring
// (a poll that reads single bytes) or that were left in it put the reader
// out of step. Out of step, nothing but the bytes tells where a frame
// begins, and a payload may hold the magic (a version text holds it twice).
// So a place k is taken as the next frame only when the bytes there vouch
// for it, looked at in this order:
//
//   bytes at k                                              | k is
//   --------------------------------------------------------+-------------------------------
//   not the magic, or the magic and a count above 24        | no frame: look on from k + 1
//   the magic, its frame not whole in bytes                 | kept: wait for more bytes at k,
//                                                           |   unless a later place is taken
//   a whole frame whose bytes do not sum to 0               | no frame: look on
//   a whole frame summing to 0, the magic right after it    | the next frame
//   the same, 1-3 bytes after it that begin the magic, or   | the next frame (the ring ends
//   none, and bytes is all the ring holds                   |   where a write ended)
//   the same, fewer than 4 bytes after it, more may come    | kept: wait for more bytes at k
//   a whole frame summing to 0, anything else after it      | no frame: look on
//   no place kept or taken                                  | all but the last 3 bytes dropped
//                                                           |   (they may begin a magic)
//
// A frame made up from dropped bytes would need the magic, a count of at most
// 24, a byte sum of 0 and the start of a frame (or the ring's end) right
// behind it, all by chance. What this costs: out of step, a frame whose
// check byte is wrong (the host's own $7F21 text frames carry none) is
// dropped with the bytes before the next one that sums to 0.
TESPFrameSearch ESPFindNextFrame(std::string_view bytes, bool complete) {
  const std::string_view magic = kEspMagic;
  const size_t n = bytes.size();
  const auto beginsMagic = [&](size_t at) {
    const size_t len = std::min(magic.size(), n - at);
    return bytes.compare(at, len, magic.substr(0, len)) == 0;
  };
  size_t kept = std::string_view::npos;
  for (size_t k = bytes.find(magic); k != std::string_view::npos; k = bytes.find(magic, k + 1)) {
    if (n - k < kEspHeaderSize) {
      kept = std::min(kept, k);
      break;  // every later magic lies in this header's bytes
    }
    const uint32_t size = ESPFrameSizeFromHeader(bytes.data() + k);
    if (size == 0) continue;
    if (n - k < size) {
      kept = std::min(kept, k);
      continue;
    }
    if (byteSum(bytes.substr(k, size)) != 0) continue;
    const size_t after = k + size;
    if (n - after >= magic.size()) {
      if (beginsMagic(after)) return {true, k};
      continue;
    }
    if (!complete) {
      kept = std::min(kept, k);
      continue;
    }
    if (beginsMagic(after)) return {true, k};
  }
  if (kept != std::string_view::npos) return {false, kept};
  return {false, n > magic.size() - 1 ? n - (magic.size() - 1) : 0};
}

// --- Type tests -----------------------------------------------------------------

bool IsDataFrame(const TESPFrame& Frame) { return Frame.Type < kEspTypeMessage; }
bool IsMessageFrame(const TESPFrame& Frame) { return isType(Frame, kEspTypeMessage); }
bool IsFrameQ(const TESPFrame& Frame) { return isType(Frame, kEspTypeToolsText); }
bool IsFrameQorV(const TESPFrame& Frame) { return IsFrameQ(Frame) || IsFrameV(Frame); }
bool IsCounterFrame(const TESPFrame& Frame) { return isType(Frame, kEspTypeCounter); }
bool IsStatusFrame(const TESPFrame& Frame) { return isType(Frame, kEspTypeStatus); }
bool IsFrameT(const TESPFrame& Frame) { return isType(Frame, kEspTypeT); }
bool IsFrameV(const TESPFrame& Frame) { return isType(Frame, kEspTypeToolsRaw); }
bool IsFrameW(const TESPFrame& Frame) { return isType(Frame, kEspTypeW); }
bool IsNVSFrame(const TESPFrame& Frame) { return isType(Frame, kEspTypeNVS); }
bool IsFrameBrace(const TESPFrame& Frame) { return isType(Frame, kEspTypeBrace); }
bool IsFrameTilde(const TESPFrame& Frame) { return isType(Frame, kEspTypeTilde); }
bool IsNVSFrameB(const TESPFrame& Frame) { return ESPFrameNVSId(Frame) == kEspNvsIdB; }
bool IsNVSFrameI5(const TESPFrame& Frame) { return ESPFrameNVSId(Frame) == kEspNvsIdI && ESPFrameNVSIndexByte(Frame) == 5; }
bool IsStatusHeader(const TESPFrame& Frame) { return IsStatusFrame(Frame) && Frame.Code < kEspStatusHeaderLimit; }
bool IsStatus253(const TESPFrame& Frame) { return IsStatusFrame(Frame) && Frame.Code == kEspStatus253; }
bool IsTooManyUsersFrame(const TESPFrame& Frame) { return IsStatusFrame(Frame) && Frame.Code == kEspStatusTooManyUsers; }
bool IsStatusFrameFF(const TESPFrame& Frame) { return IsStatusFrame(Frame) && Frame.Code == kEspStatusDiscarded; }

// --- Texts for logs ---------------------------------------------------------------

std::string ESPFrameChecksumText(const TESPFrame& Frame) {
  const uint8_t sum = byteSum(ESPFrameToAnsi(Frame));
  if (sum == 0) return {};
  return "CheckSum: " + IntToHex(ESPFrameChecksum(Frame), 2) + " Sum: " + IntToHex(sum, 2);
}

std::string ESPFrameHeaderText(const TESPFrame& Frame, bool opt7019) {
  std::string s = "Magic: " + ESPFrameMagic(Frame) + " Type: 0x" + IntToHex(Frame.Type, 2) +
                  " ValueCount: " + std::to_string(Frame.ValueCount);
  if (IsMessageFrame(Frame))
    s += " Message: 0x" + IntToHex(Frame.Code, 4);
  else if (IsStatusHeader(Frame))
    s += " Header: 0x" + IntToHex(Frame.Code, 4);
  else if (IsStatusFrame(Frame))
    s += " Status: 0x" + IntToHex(Frame.Code, 4);
  else if (IsNVSFrame(Frame))
    s += " NVS " + std::string(1, static_cast<char>(ESPFrameNVSId(Frame))) + " " +
         std::to_string(ESPFrameNVSIndexByte(Frame));
  else
    s += " FPGAtime: " + std::to_string(Frame.Code);
  if (IsCounterFrame(Frame) || (IsDataFrame(Frame) && !opt7019))
    s += " 100msCounter: " + std::to_string(Frame.Flags);
  else
    s += " Flags: 0x" + IntToHex(Frame.Flags, 8);
  s += " CheckSum: 0x" + IntToHex(ESPFrameChecksum(Frame), 2) + " UserID: 0x" +
       IntToHex((Frame.Control >> 20) & 0xFu, 1) + " Scrambler: 0x" + IntToHex((Frame.Control >> 18) & 0x3u, 1) +
       " BufferPtr: 0x" + IntToHex(ESPFrameBufferPtr(Frame), 5);
  return s;
}

std::string ESPFrameValuesText(const TESPFrame& Frame) {
  const bool asNumber = IsFrameT(Frame) || IsFrameTilde(Frame) || IsFrameBrace(Frame);
  std::string s = " Values: ";
  for (int i = 0; i < valueCount(Frame); ++i) {
    if (i > 0) s += "; ";
    s += "0x" + (asNumber ? Int64ToHex(ESPFrameValue(Frame, i), 16) : Bytes8ToHex(Frame.Values[i]));
  }
  return s;
}

std::string ESPFrameText(const TESPFrame& Frame, bool opt7019) {
  return ESPFrameHeaderText(Frame, opt7019) + ESPFrameValuesText(Frame);
}

std::string ESPFrameLine(const TESPFrame& Frame) {
  if (!HasESPMagic(Frame)) return AnsiToHex(ESPFrameToAnsi(Frame));
  std::string field;
  if (IsNVSFrame(Frame))
    field = std::string(1, static_cast<char>(ESPFrameNVSId(Frame))) + " " + std::to_string(ESPFrameNVSIndexByte(Frame));
  else if (IsMessageFrame(Frame))
    field = std::string("x").append(IntToHex(Frame.Code, 4));
  else
    field = std::to_string(Frame.Code);
  std::string s = AnsiToHex(ESPFrameMagic(Frame)) + " " + IntToHex(Frame.Type, 2) + " " +
                  IntToHex(Frame.ValueCount, 2) + " " + rightAlign(field, 5) + " " + IntToHex(Frame.Flags, 8) +
                  " " + IntToHex(ESPFrameChecksum(Frame), 2) + " " + IntToHex((Frame.Control >> 20) & 0xFu, 1) +
                  " " + IntToHex((Frame.Control >> 18) & 0x3u, 1) + " " + IntToHex(ESPFrameBufferPtr(Frame), 5) +
                  " ";
  if (IsFrameBrace(Frame)) {
    for (int i = 0; i < valueCount(Frame); ++i) {
      const uint64_t v = ESPFrameValue(Frame, i);
      s.append(" ")
          .append(IntToHex(static_cast<uint32_t>(v), 8))
          .append(" ")
          .append(IntToHex(static_cast<uint32_t>(v >> 32), 8));
    }
  } else if (valueCount(Frame) > 0) {
    s += AnsiToHex(payloadBytes(Frame));
    if (Frame.Type < 0x60) {
      s += "   ";
      for (int i = 0; i < valueCount(Frame); ++i) {
        uint64_t v = ESPFrameValue(Frame, i);
        if (Frame.Type < 0x20) v = repairTopByte(v);
        s.append(" ").append(FloatToShortest(std::bit_cast<double>(v), TFormatSettings{}));
      }
    }
  }
  return s;
}

std::string ESPFrameLine(const std::string& Data) {
  TESPFrame f;
  if (!ESPFrameFromAnsi(f, Data, false)) return AnsiToHex(Data);
  return ESPFrameLine(f);
}

std::string ESPFramePayloadText(const TESPFrame& Frame) {
  if (IsDataFrame(Frame) || IsFrameW(Frame)) return {};
  const std::string payload = payloadBytes(Frame);
  if (IsFrameV(Frame) || IsFrameBrace(Frame)) return payload;
  if (payload.empty()) return {};
  return payload.substr(1, static_cast<uint8_t>(payload[0]));
}

// --- Conversion to report strings -------------------------------------------------

namespace {

// The report of a frame that is neither a data nor a "w" frame.
std::string otherLegacyReport(const TESPFrame& Frame) {
  // A counter frame's report is its counter alone; values it may carry have
  // no place in the $7016 report.
  if (IsCounterFrame(Frame)) return BuildCounterReport(Frame.Flags);
  if (IsMessageFrame(Frame)) {
    std::string r;
    r.push_back(static_cast<char>(Frame.Code >> 8));
    r.push_back(static_cast<char>(Frame.Code & 0xFFu));
    return r + ESPFramePayloadText(Frame);
  }
  const int indexB = ESPFrameNVSIndexB(Frame);
  if (indexB == 0) return std::string("y\x01", 2) + ESPFramePayloadText(Frame);
  if (indexB >= 1 && indexB <= 4) return std::string("y\x02", 2) + ESPFramePayloadText(Frame);
  if (IsNVSFrameI5(Frame)) return std::string("p\x19", 2) + ESPFramePayloadText(Frame);
  if (IsStatusHeader(Frame)) {
    std::string r = "p ";
    r.push_back(static_cast<char>(Frame.Code & 0xFFu));
    r.push_back(static_cast<char>(Frame.Code >> 8));
    return r;
  }
  if (IsFrameT(Frame)) {
    std::string r("q\x00", 2);
    for (int i = 0; i < valueCount(Frame); ++i)
      r.append(" ").append(IntToHex(static_cast<uint32_t>(ESPFrameValue(Frame, i)), 8));
    return r;
  }
  if (IsStatusFrameFF(Frame)) return "p\"";
  if (IsTooManyUsersFrame(Frame)) return "\x7F\xFAToo many users";
  if (IsStatus253(Frame)) return "~\xFE";
  if (IsFrameBrace(Frame)) {
    std::string r("~\xFF", 2);
    for (int i = 0; i < valueCount(Frame); ++i) {
      const uint64_t v = ESPFrameValue(Frame, i);
      r.append(";")
          .append(IntToHex(static_cast<uint32_t>(v), 8))
          .append(";")
          .append(IntToHex(static_cast<uint32_t>(v >> 32), 8));
    }
    return r;
  }
  return "\x7F " + AnsiToHex(ESPFrameToAnsi(Frame).substr(4));
}

}  // namespace

void ESPFrameToLegacyReport(const TESPFrame& Frame, bool opt7019, std::string& Report) {
  if (IsDataFrame(Frame)) {
    uint32_t b = static_cast<uint32_t>(ESPFrameScramblerIndex(Frame, opt7019)) << 4;
    if (opt7019) b |= static_cast<uint32_t>(ESPFrameFlagBits23(Frame)) << 6;
    const char head[2] = {static_cast<char>(Frame.Type), static_cast<char>(b & 0xFFu)};
    Report.assign(head, 2).append(valueBytes(Frame), payloadSize(Frame));
    return;
  }
  if (IsFrameW(Frame)) {
    Report.assign("y\x00", 2).append(valueBytes(Frame), payloadSize(Frame));
    return;
  }
  Report = otherLegacyReport(Frame);
}

std::string ESPFrameToLegacyReport(const TESPFrame& Frame, bool opt7019) {
  std::string r;
  ESPFrameToLegacyReport(Frame, opt7019, r);
  return r;
}

std::string ESPFrameToLegacyReportString(const TESPFrame& Frame, bool opt7019) {
  return ESPFrameToLegacyReport(Frame, opt7019);
}
