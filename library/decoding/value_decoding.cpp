// Header splitting and value decoding of measurement reports.
#include <cmath>
#include <cstring>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "library/decoding/qx_header.h"
#include "library/decoding/source_decoder.h"
#include "library/decoding/value_text.h"

namespace {

// Indexed by the scale number that Scale() derives from the header (0..20). kScaleOffset is a
// power-of-two exponent added in ldexp, and kScaleDivisor divides the result, so index s gives m *
// 2^(e - 35 + kScaleOffset[s]) / kScaleDivisor[s]. Index 0 (offset 0, divisor 1) leaves values
// unscaled; index 3, for example, gives a factor of 2^4 / 10.
constexpr int kScaleOffset[21] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 8, 15, 15, 15, 15, 15, 15};
constexpr int kScaleDivisor[21] = {1,    2,     5,     10,    20,    50,    100,   200,   500,   1000,  2000,
                                   5000, 10000, 20000, 250,   25000, 25000, 25000, 31250, 31250, 31250};
// Decimals of ColdFire values by exponent 1..16 (index e - 1).
constexpr int kColdFireDecimals[16] = {11, 11, 11, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7, 7};
// Decimals of ESP values by their 4-bit index.
constexpr int kESPDecimals[16] = {11, 11, 11, 10, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7};

constexpr uint64_t kHighModulus = uint64_t{1} << 62;

// High[k] stays in [0, 2^62): additions and subtractions wrap there.
int64_t AddModulo62(int64_t high, int64_t delta) {
  // Done in unsigned arithmetic so that a negative delta wraps instead of overflowing; masking
  // with 2^62 - 1 then keeps only the low 62 bits. Example: high 0 with delta -2^20 gives 2^62 -
  // 2^20.
  return static_cast<int64_t>((static_cast<uint64_t>(high) + static_cast<uint64_t>(delta)) & (kHighModulus - 1));
}

// One 7-byte ColdFire value as split by ParseColdFire; the readers below take the value it stands
// for as m * 2^(e - 35).
struct TColdFireValue {
  int e = 16;      // exponent 1..16
  int nibble = 0;  // top four mantissa bits, the flag nibble
  uint64_t m = 0;  // 52-bit mantissa
};

// Reads 7 bytes from p, which must hold them. The high nibble of byte 0 is the exponent, with 0
// taken as 16. Its low nibble plus bytes 1..6 form the 52-bit mantissa, most significant byte
// first. Example: byte 0 = 0x3A gives e = 3 and nibble 0xA, and m starts as 0xA before the six
// further bytes are shifted in.
TColdFireValue ParseColdFire(const char* p) {
  TColdFireValue v;
  auto b0 = static_cast<uint8_t>(p[0]);
  v.e = b0 >> 4;
  if (v.e == 0) v.e = 16;
  v.nibble = b0 & 0x0F;
  uint64_t m = static_cast<uint64_t>(v.nibble);
  for (int i = 1; i <= 6; ++i) m = (m << 8) | static_cast<uint8_t>(p[i]);
  v.m = m;
  return v;
}

// Writes ';' with no blank after it, then the text cut to its first 25 characters and
// right-aligned in 26, so at least one blank always precedes the number.
void AppendCutField(std::string& line, const TDecimalValue& v, char sep) {
  line += ';';
  AppendDecimalField(line, v, sep, 25, 26);
}

// "; " + three 4-digit words per value, their bytes taken in the given order.
void AppendRawFields(const std::string& data, int size, int n, const int (&order)[6], std::string& line) {
  // Values are read at a stride of size bytes, but only the first six bytes of each are printed;
  // with size 7 or 8 the remaining bytes are skipped.
  for (int k = 0; k < n; ++k) {
    const auto* b = reinterpret_cast<const uint8_t*>(data.data() + k * size);
    line += "; ";
    for (int w = 0; w < 3; ++w) {
      if (w > 0) line += ',';
      // Each word takes order[2w] as its high byte and order[2w + 1] as its low byte, printed as
      // four hex digits.
      line += IntToHex(static_cast<uint32_t>(b[order[2 * w]] << 8 | b[order[2 * w + 1]]), 4);
    }
  }
}

}  // namespace

TSourceDecoder::TSourceDecoder(int logId, std::string dbgTag)
    : TSourceOutput(logId, std::move(dbgTag)), FFormatSettings(DefaultFormatSettings()) {}

// A factor of zero or below is logged and refused, and the previous factor stays.
void TSourceDecoder::SetCalibFactorFloatToInt(int v) {
  if (v <= 0) {
    LogError(FLogId, FDbgTag + ".SetCalibFactorFloatToInt: invalid value " + std::to_string(v));
    return;
  }
  FCalibFactorFloatToInt = v;
}

// Clearing the flag discards all phase unwrapping state, so the next phase values start without
// offsets; setting it keeps that state.
void TSourceDecoder::SetReferenceClockError(bool Value) {
  FReferenceClockError = Value;
  if (!Value) ResetPhaseData();
}

// Drops any packed blocks still waiting from an earlier report.
void TSourceDecoder::ClearPackedReport() {
  PackedString.clear();
  PackCount = 0;
  PackLen = 0;
}

// Counts whole values only: a trailing partial value is ignored, and the count never exceeds
// kMaxChannels. Example: 30 bytes with size 7 give 4 values and leave 2 bytes unused. size must
// not be zero.
int TSourceDecoder::ValueCount(const std::string& data, int size) const {
  int n = static_cast<int>(data.size()) / size;
  return n > kMaxChannels ? kMaxChannels : n;
}

// Splits a report into its 16-bit header and its value bytes, sets the report flags and
// FDataHeader, and handles the packed form, in which several blocks share one header. data
// receives either the unpacked value bytes or all packed blocks back to back. Returns false only
// when the report is too short to hold a header.
bool TSourceDecoder::CheckHeader(const std::string& report, bool eightByteValues, std::string& data) {
  data.clear();
  // This value size is used only for the channel limit: 8 bytes for eight-byte demo values or an
  // ESP peer, 7 bytes for ColdFire values.
  const int size = (eightByteValues || DecodePeerType() == ptESP) ? 8 : 7;
  // A packed report, marked by an all-ones high nibble in byte 0, carries its real header one byte
  // later, so it needs at least 3 bytes.
  if (report.size() < 2 ||
      ((static_cast<uint8_t>(report[0]) & 0xF0) == 0xF0 && report.size() < 3)) {
    LogError(FLogId, FDbgTag + ".CheckHeader: report too short: " + StringToHex(report));
    return false;
  }
  uint32_t h = (static_cast<uint32_t>(static_cast<uint8_t>(report[0])) << 8) | static_cast<uint8_t>(report[1]);
  FHeader = h;
  FPackedDemo = eightByteValues;
  if ((h & 0xF000) == 0xF000) {
    FdasSindGepackteDaten = true;
    // The low nibble of the first byte holds the block count minus one. For example, 0xF2 means 3
    // blocks, all in the bytes from offset 3 on.
    PackCount = static_cast<int>((h >> 8) & 0x0F) + 1;
    FHeader = (static_cast<uint32_t>(static_cast<uint8_t>(report[1])) << 8) | static_cast<uint8_t>(report[2]);
    PackedString = report.substr(3);
    // The blocks are taken as equal in length, and a remainder from the division belongs to no
    // block. Example: 44 bytes in 3 blocks give PackLen 14.
    PackLen = static_cast<int>(PackedString.size()) / PackCount;
  } else {
    FdasSindGepackteDaten = false;
    data.assign(report, 2);
  }
  // Header bits 12..14 hold the report type, and 7 means no measurement data; bit 15 is masked out
  // of this test.
  FdasSindMessdaten = ((FHeader >> 12) & 7) < 7;
  if (FdasSindGepackteDaten && !FdasSindMessdaten) {
    // Only measurement blocks are packed; anything else would be read as
    // further blocks by the next requests.
    LogError(FLogId, FDbgTag + ".CheckHeader: packed report without measurement data: " + StringToHex(report));
    // The bytes are still handed back, as the value data of a single unpacked report.
    data = PackedString;
    ClearPackedReport();
    FdasSindGepackteDaten = false;
  }
  // Bit 15 of a measurement header flags data lost on the device.
  if (FdasSindMessdaten && (FHeader & 0x8000)) {
    ResetTimestampDataCounter();
    Log(FLogId, FDbgTag + ".CheckHeader: Device reports lost data" + " -> reset data/timestamp checks");
  }
  if (FdasSindMessdaten) {
    // For packed data the channel limit applies to each block separately.
    int len = FdasSindGepackteDaten ? PackLen : static_cast<int>(data.size());
    int n = len / size;
    if (n > kMaxChannels) {
      LogError(FLogId, FDbgTag + ".CheckHeader Measured data too long, " + std::to_string(n) +
                           " channels reported, truncated to " + std::to_string(kMaxChannels) + " channels");
      // Each block, or the unpacked data, is cut to its first kMaxChannels values. PackLen shrinks
      // to match, so the blocks stay aligned at their new length.
      const size_t keep = static_cast<size_t>(kMaxChannels * size);
      if (FdasSindGepackteDaten) {
        std::string cut;
        for (int b = 0; b < PackCount; ++b) cut += PackedString.substr(static_cast<size_t>(b * PackLen), keep);
        PackedString = cut;
        PackLen = static_cast<int>(keep);
      } else {
        data.resize(keep);
      }
    }
    // The stored data header drops bit 15, the lost-data flag.
    FDataHeader = FHeader & 0x7FFF;
  }
  // Packed blocks are handed back together, each PackLen bytes long.
  if (FdasSindGepackteDaten) data = PackedString;
  return true;
}

// The ESP form has no packed variant: the header is always bytes 0-1 and the values start at
// offset 2.
bool TSourceDecoder::SplitESPReportHeader(const std::string& report, std::string& data) {
  data.clear();
  if (report.size() < 2) {
    LogError(FLogId, FDbgTag + ".SplitESPReportHeader: report too short: " + StringToHex(report));
    return false;
  }
  FHeader = (static_cast<uint32_t>(static_cast<uint8_t>(report[0])) << 8) | static_cast<uint8_t>(report[1]);
  FdasSindGepackteDaten = false;
  data.assign(report, 2);
  // Unlike CheckHeader, bit 15 takes part in this test, so a header with bit 15 set counts as no
  // measurement data.
  FdasSindMessdaten = (FHeader >> 12) < 7;
  if (FdasSindMessdaten) FDataHeader = FHeader & 0x7FFF;
  return true;
}

// Derives the scale number s from the current FHeader: bits 8..11, plus 14 when bit 1 is set. s
// can reach 29, but only 0..20 index the tables. Example: header 0x1302 gives 3 + 14 = 17, which
// means offset 15 and divisor 25000.
void TSourceDecoder::Scale(int& offset, int& divisor) {
  int s = static_cast<int>((FHeader >> 8) & 0x0F) + ((FHeader & 0x02) ? 14 : 0);
  if (s > 20) {
    // Interval bits the device cannot mean: decode in the plain form.
    if (FLastBadScaleHeader != FHeader) {
      // The error is logged once for each distinct bad header, not again for every report that
      // repeats it.
      FLastBadScaleHeader = FHeader;
      LogError(FLogId, FDbgTag + ".Scale: invalid interval in header " + IntToHex(FHeader, 4) +
                           " -> values without scaling");
    }
    s = 0;
  }
  offset = kScaleOffset[s];
  divisor = kScaleDivisor[s];
}

// For each channel k, tracks the previous value Low[k], its exponent ExpoAlt[k] and its flag
// nibble NumAlt[k], and adds whole wrap offsets to High[k], which ReadPhase adds to the printed
// value. A 52-bit mantissa at exponent e spans 2^52 * 2^(e - 35) = 2^(e + 17), so step17 is one
// full wrap at e and step16 is half of one.
void TSourceDecoder::UnwrapColdFire(int k, long double v, int e, int nibble) {
  // A previous value of exactly 0 counts as none, so the first value is only stored.
  if (Low[k] > 0) {
    const int64_t step16 = int64_t{1} << (e + 16);
    const int64_t step17 = int64_t{1} << (e + 17);
    // Exponent up by one: a value below the previous one adds 2^(e + 16), and a value more than
    // 2^(e + 16) above it takes that step back off.
    if (ExpoAlt[k] + 1 == e) {
      if (v < Low[k]) {
        High[k] = AddModulo62(High[k], step16);
      } else if (v > Low[k] + static_cast<long double>(step16)) {
        High[k] = AddModulo62(High[k], -step16);
      }
    } else if (ExpoAlt[k] == e) {
      if (v < Low[k]) High[k] = AddModulo62(High[k], step17);
    } else if (ExpoAlt[k] - 1 == e) {
      if (v < Low[k]) {
        switch (NumAlt[k] & 0x0C) {
          case 0x4:
            if (!(nibble & 0x8)) High[k] = AddModulo62(High[k], step17);
            break;
          case 0x8:
            High[k] = AddModulo62(High[k], step17);
            break;
          case 0xC:
            High[k] = AddModulo62(High[k], (nibble & 0x8) ? step17 : (int64_t{1} << (e + 18)));
            break;
          default:
            break;
        }
      }
    } else {
      // Any larger exponent change drops the accumulated offset.
      High[k] = 0;
    }
  }
  // Stored even when nothing was added, so that the next value is compared against this one.
  Low[k] = v;
  ExpoAlt[k] = e;
  NumAlt[k] = nibble;
}

// Turns each 7-byte value into a phase text with the channel's accumulated wrap offset added. Only
// the average type (field value 1) is scaled; all other reports keep offset 0 and divisor 1.
void TSourceDecoder::ReadPhase(const std::string& data, std::string& line) {
  const int n = ValueCount(data, 7);
  const bool average = ((FHeader >> 12) & 7) == 1;
  int offset = 0, divisor = 1;
  if (average) Scale(offset, divisor);
  const char sep = FFormatSettings.DecimalSeparator;
  for (int k = 0; k < n; ++k) {
    TColdFireValue c = ParseColdFire(data.data() + k * 7);
    const int d = kColdFireDecimals[c.e - 1];
    long double v;
    TDecimalValue text;
    // The exact dyadic text needs no rounding through long double; the float path is taken only
    // when a real scale applies.
    if (!average || (offset == 0 && divisor == 1)) {
      // Example: e = 1 and m = 2^34 give v = 1.0, printed with 11 decimals.
      v = std::ldexp(static_cast<long double>(c.m), c.e - 35);
      text = DecimalFromDyadic(c.m, 35 - c.e, false, d);
    } else {
      v = std::ldexp(static_cast<long double>(c.m), c.e - 35 + offset) / divisor;
      text = DecimalFromFloat(v, d);
    }
    // The numeric v, not the rounded text, is compared with the previous value of the channel.
    UnwrapColdFire(k, v, c.e, c.nibble);
    // The offset is added in integers to the whole part of the already rounded text, so the
    // fraction digits keep their rounding.
    AppendCutField(line, AddWholeOffset(text, High[k]), sep);
  }
}

// Frequency values get five more decimals than phase values. Scale is read for every report: a
// non-average report applies only the divisor, while an average one (type 3) applies the
// power-of-two offset and divides twice.
void TSourceDecoder::ReadFrequency(const std::string& data, std::string& line) {
  const int n = ValueCount(data, 7);
  const bool average = ((FHeader >> 12) & 7) == 3;
  int offset = 0, divisor = 1;
  Scale(offset, divisor);
  const char sep = FFormatSettings.DecimalSeparator;
  for (int k = 0; k < n; ++k) {
    TColdFireValue c = ParseColdFire(data.data() + k * 7);
    const int d = kColdFireDecimals[c.e - 1] + 5;
    TDecimalValue text;
    // The exact dyadic text is used when nothing would change the value: divisor 1, and for
    // average reports offset 0 as well.
    if (divisor == 1 && (!average || offset == 0)) {
      text = DecimalFromDyadic(c.m, 35 - c.e, false, d);
    } else if (!average) {
      text = DecimalFromFloat(std::ldexp(static_cast<long double>(c.m), c.e - 35) / divisor, d);
    } else {
      text = DecimalFromFloat(
          std::ldexp(static_cast<long double>(c.m), c.e - 35 + offset) / divisor / divisor, d);
    }
    line += ';';
    // Fixed layout: the whole part is right-aligned in 25 - d characters before the separator.
    AppendFixedWholeField(line, text, sep);
  }
}

// Phase differences carry a sign and get no wrap tracking. Average reports (type 5) are scaled,
// except the first value of a report that holds more than one value, which keeps the exact form.
void TSourceDecoder::ReadPhaseDiff(const std::string& data, std::string& line) {
  const int n = ValueCount(data, 7);
  const bool average = ((FHeader >> 12) & 7) == 5;
  int offset = 0, divisor = 1;
  if (average) Scale(offset, divisor);
  const char sep = FFormatSettings.DecimalSeparator;
  for (int k = 0; k < n; ++k) {
    TColdFireValue c = ParseColdFire(data.data() + k * 7);
    const int d = kColdFireDecimals[c.e - 1];
    // 52-bit two's complement: bit 3 of the flag nibble is the sign.
    const bool negative = (c.nibble & 0x8) != 0;
    // Example: m = 2^52 - 1 has bit 3 of the nibble set, so it gives magnitude 1, that is -2^(e -
    // 35).
    const uint64_t magnitude = negative ? (uint64_t{1} << 52) - c.m : c.m;
    const bool scaled = average && !(k == 0 && n > 1) && !(offset == 0 && divisor == 1);
    TDecimalValue text;
    if (!scaled) {
      text = DecimalFromDyadic(magnitude, 35 - c.e, negative, d);
    } else {
      long double v = std::ldexp(static_cast<long double>(magnitude), c.e - 35 + offset) / divisor;
      text = DecimalFromFloat(negative ? -v : v, d);
    }
    line += ';';
    AppendFixedWholeField(line, text, sep);
  }
}

void TSourceDecoder::ReadRawData(const std::string& data, std::string& line) {
  // Bytes 0-1, 2-3, 4-5, most significant first.
  static constexpr int kOrder[6] = {0, 1, 2, 3, 4, 5};
  // Only bytes 0..5 of each 7-byte value are printed; byte 6 is not shown.
  AppendRawFields(data, 7, ValueCount(data, 7), kOrder, line);
}

// Reads 8-byte ESP phase values: a double read by LeDouble, whose byte 7 carries in bits 2-5 a
// 4-bit index that selects the decimals and the wrap step. Wraps are detected on the restored
// double through PhaseDoubleOld[k] and added through High[k], as for ColdFire phases.
void TSourceDecoder::ReadESPPhase(const std::string& data, std::string& line) {
  const int n = ValueCount(data, 8);
  const char sep = FFormatSettings.DecimalSeparator;
  for (int k = 0; k < n; ++k) {
    uint8_t b[8];
    std::memcpy(b, data.data() + k * 8, 8);
    const int index = (b[7] & 0x3C) >> 2;
    // The index took four exponent bits of the double: put them back.
    b[7] &= static_cast<uint8_t>(~0x3C);
    // Bits 2-5 are restored as the opposite of bit 6, the highest exponent bit below the sign: all
    // set when bit 6 is clear, all clear when it is set.
    if (!(b[7] & 0x40)) b[7] |= 0x3C;
    const double v = LeDouble(b);
    const std::string tag = "ReadESPPhase[" + std::to_string(k + 1) + "]";
    // Only the first channel's raw bytes are logged for each report.
    if (k == 0) {
      std::string raw(reinterpret_cast<const char*>(data.data() + k * 8), 8);
      Log(FLogId, tag + " Expo=" + std::to_string(index) + " Bytes=" + StringToHex(raw) + " Double=" +
                      FloatToShortest(v, TFormatSettings{}));
    }
    if (v < 0) LogError(FLogId, tag + " Double < 0 =" + FloatToShortest(v, TFormatSettings{}));
    const int d = kESPDecimals[index];
    TDecimalValue text;
    text.Decimals = d;
    // A non-finite value, or one beyond roughly the int64 range, prints as zero with d decimals
    // plus the channel offset, and it leaves the wrap state untouched.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) {
      LogError(FLogId, tag + " invalid Phase");
    } else {
      // A fall below the previous value counts as a wrap of 2^(18 + index), and index 15 adds
      // nothing. Example: index 2 adds 2^20.
      if (PhaseDoubleOld[k] > v) {
        const uint64_t stepSize = index == 15 ? 0 : (uint64_t{1} << (18 + index));
        if (k == 0) {
          Log(FLogId, tag + " Overflow" + " old=" + FloatToShortest(PhaseDoubleOld[k], TFormatSettings{}) +
                          " new=" + FloatToShortest(v, TFormatSettings{}) + " Mask=" + Int64ToHex(stepSize, 10));
        }
        High[k] = AddModulo62(High[k], static_cast<int64_t>(stepSize));
      }
      PhaseDoubleOld[k] = v;
      // The fraction is rounded to d decimals on its own; any carry into the whole part is kept
      // when intMagnitude is added.
      THighResValue split = SplitHighResValue(v);
      TDecimalValue whole = DecimalFromFloat(split.Frac, d);
      // Whole part as split (exact), fraction rounded with its carry.
      const bool negative = v < 0;
      const uint64_t intMagnitude = static_cast<uint64_t>(negative ? -split.IntPart : split.IntPart);
      text = whole;
      text.Whole += intMagnitude;
      // A value that rounds to zero is printed without a minus sign.
      text.Negative = negative && (text.Whole != 0 || text.Frac != 0);
    }
    // This layout differs from the ColdFire phase: the field starts with "; " and the text is cut
    // to 25 characters in a width of 25.
    text = AddWholeOffset(text, High[k]);
    line += "; ";
    AppendDecimalField(line, text, sep, 25, 25);
  }
}

// Shared by ESP frequency (divisor 1000) and ESP phase difference (divisor 1); the index chooses
// only the number of decimals.
void TSourceDecoder::AppendESPValues(const std::string& data, long double divisor, std::string& line) {
  const int n = ValueCount(data, 8);
  const char sep = FFormatSettings.DecimalSeparator;
  for (int k = 0; k < n; ++k) {
    const auto* b = reinterpret_cast<const uint8_t*>(data.data() + k * 8);
    const int index = (b[7] & 0x3C) >> 2;
    const long double v = static_cast<long double>(LeDouble(b)) / divisor;
    AppendCutField(line, DecimalFromFloat(v, kESPDecimals[index]), sep);
  }
}

// The index bits stay in the double for frequency and phase difference.
void TSourceDecoder::ReadESPFrequency(const std::string& data, std::string& line) { AppendESPValues(data, 1000, line); }

void TSourceDecoder::ReadESPPhaseDiff(const std::string& data, std::string& line) { AppendESPValues(data, 1, line); }

void TSourceDecoder::ReadESPRawData(const std::string& data, std::string& line) {
  // Words of bytes 4-5, 2-3, 0-1, least significant first.
  static constexpr int kOrder[6] = {5, 4, 3, 2, 1, 0};
  // Bytes 6-7 of each 8-byte value are not printed.
  AppendRawFields(data, 8, ValueCount(data, 8), kOrder, line);
}

// Demo values are 8-byte doubles. Headers 0x2000..0x3FFF get 15 decimals and all others get 11,
// each cut to 26 characters in a width of 26.
void TSourceDecoder::FormatDemoValues(const std::string& data, std::string& line) {
  const int n = ValueCount(data, 8);
  const int d = (FHeader >= 0x2000 && FHeader <= 0x3FFF) ? 15 : 11;
  const char sep = FFormatSettings.DecimalSeparator;
  for (int k = 0; k < n; ++k) {
    const double v = LeDouble(data.data() + k * 8);
    line += ';';
    AppendDecimalField(line, DecimalFromFloat(v, d), sep, 26, 26);
  }
}

// Clears the wrap state of every channel and sets both stored headers to kNoHeader, so the next
// values of any kind start without offsets.
void TSourceDecoder::ResetPhaseData() {
  High.fill(0);
  Low.fill(0);
  ExpoAlt.fill(0);
  NumAlt.fill(0);
  PhaseDoubleOld.fill(0);
  FDataHeader = kNoHeader;
  FLastZebHeader = kNoHeader;
  ResetTimestampDataCounter();
  Log(FLogId, FDbgTag + ".ResetPhaseData -> reset data/timestamp checks");
}

// Builds one text line: first the header as four hex digits, then one field for each 16-byte block
// after the first 2 report bytes. Each block holds an integer part in bytes 0..7, with byte 7 most
// significant, and a double fraction in bytes 8..15. Reports shorter than 2 bytes give n = 0, and
// a trailing partial block is ignored. Example: a 35-byte report holds two blocks and one ignored
// byte.
std::string FormatFPGABlocks(const TFormatSettings& fs, const std::string& report, uint16_t header, int logId) {
  std::string line = IntToHex(header, 4);
  const long long n = (static_cast<long long>(report.size()) - 2) / 16;
  for (long long i = 0; i < n; ++i) {
    const auto* b = reinterpret_cast<const uint8_t*>(report.data() + 2 + i * 16);
    uint64_t whole = 0;
    for (int j = 7; j >= 0; --j) whole = (whole << 8) | b[j];
    THighResValue v;
    v.IntPart = static_cast<int64_t>(whole);
    v.Frac = LeDouble(b + 8);
    line += ';';
    // A fraction that is no number or beyond 64 bits converts to nothing
    // defined: the block is refused as it came.
    if (!TryNormalizeHighResValue(v)) {
      LogError(logId, "FormatFPGABlocks: invalid value in block " + std::to_string(i + 1) + ": " +
                          StringToHex(std::string(reinterpret_cast<const char*>(b), 16)));
      line += kHighResInvalidText;
      continue;
    }
    line += FormatHighResValue(v, 8, fs);
  }
  return line;
}
