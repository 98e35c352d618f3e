/*
 * Decodes a measurement report's header word into its parts: mode, measuring-interval index and
 * gate time, filter/PPI index, measuring frequency, scrambler, dithering, band and multiplier.
 * Both constructors and SetHeader store the word and run DecodeHeader, which recomputes every
 * derived field. The text getters then map those fields through fixed tables. The string
 * constructor accepts either decimal text or "$" followed by hexadecimal digits, after trimming
 * blanks and control characters.
 */
#include "library/decoding/qx_header.h"

#include "core/number_text.h"

namespace {

// Indexed by interval index 0..19; each text is the gate time that DecodeHeader computes for that
// index, e.g. index 9 → 1 * 10^3 ms → "1s".
constexpr const char* kIntervalTexts[20] = {"1ms",  "2ms",  "5ms",  "10ms",  "20ms",  "50ms",  "100ms",
                                            "200ms", "500ms", "1s",  "2s",    "5s",    "10s",   "20s",
                                            "50s",  "100s", "200s", "500s", "1000s", "2000s"};
// Indexed by the 3-bit mode; mode 7 has no entry and counts as invalid.
constexpr const char* kModeTexts[7] = {"Phase",           "Phase Average",   "Frequency",      "Frequency Avg.",
                                       "Phase Difference", "Phase Avg Diff.", "Raw Data"};

uint32_t ParseHeaderText(const std::string& text) {
  // Characters at or below space are stripped from both ends, so " $7015\r\n" becomes "$7015".
  std::string t = text;
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= ' ') t.erase(t.begin());
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ') t.pop_back();
  if (!t.empty() && t[0] == '$') {
    std::string digits = t.substr(1);
    // One to eight hex digits, so the value always fits in 32 bits.
    bool ok = !digits.empty() && digits.size() <= 8;
    uint32_t v = 0;
    for (char c : digits) {
      // A non-hex character gives -1: the loop still finishes, but ok turns false and the text is
      // rejected.
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) ok = false;
      v = v * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    if (!ok) throw EConvertError("'" + text + "' is not a valid integer value");
    return v;
  }
  // Text without "$" is left to StrToInt as decimal.
  return static_cast<uint32_t>(StrToInt(t));
}

}  // namespace

TQXHeader::TQXHeader(uint32_t aHeader) : FHeader(aHeader) { DecodeHeader(); }

TQXHeader::TQXHeader(const std::string& aHeaderString) : FHeader(ParseHeaderText(aHeaderString)) { DecodeHeader(); }

// Each new word is decoded at once, so the getters never describe an older word.
void TQXHeader::SetHeader(uint32_t v) {
  FHeader = v;
  DecodeHeader();
}

void TQXHeader::DecodeHeader() {
  FModeValid = true;
  FIntervalIndexValid = true;
  // A value above 0xFFFE marks mode and interval invalid, but decoding still runs on its low 15
  // bits.
  if (FHeader > 0xFFFE) {
    FModeValid = false;
    FIntervalIndexValid = false;
  }
  // Bit 15 is the lost-data flag; it is stripped below, so Header() afterwards returns the word
  // without it.
  FLost = (FHeader & 0x8000) != 0;
  FHeader %= 0x8000;
  // Bits 12..14 hold the mode.
  FMode = static_cast<uint8_t>((FHeader >> 12) & 7);
  FModeValid = FModeValid && FMode < 7;
  // Bits 8..11 hold the interval index and bit 1 selects long intervals (+13). Example: 0x0602 → 6
  // + 13 = 19 → "2000s"; index 0 with bit 1, or any raw index ≥14, is invalid.
  int index = static_cast<int>((FHeader >> 8) & 0x0F);
  bool longInterval = (FHeader & 0x02) != 0;
  if ((index == 0 && longInterval) || index >= 14) FIntervalIndexValid = false;
  if (longInterval) index += 13;
  // With the long bit, raw indexes 7..13 give 20..26, past the table.
  if (index > 19) FIntervalIndexValid = false;
  FIntervalIndex = index;
  static constexpr uint32_t kStep[3] = {1, 2, 5};
  // The gate time follows the 1-2-5 series: kStep[index % 3] * 10^(index / 3) ms. Example: index
  // 10 → 2 * 10^3 = 2000 ms, matching "2s".
  uint64_t gate = kStep[index % 3];
  for (int i = 0; i < index / 3; ++i) gate *= 10;
  FGateTime = static_cast<uint32_t>(gate);  // index 28 at most: 2 * 10^9
  // Bits 6..7 give the filter index; the PPI index copies them before the broadband case can zero
  // the filter.
  FFilterIndex = static_cast<int>((FHeader >> 6) & 3);
  FPPIindex = static_cast<uint8_t>(FFilterIndex);
  // Bit 5 selects 5, otherwise 10.
  FMeasFrequence = (FHeader & 0x20) ? 5 : 10;
  FScrambling = (FHeader & 0x10) != 0;
  // The scrambler index reads bits 4..5, so it overlaps the scrambling flag (bit 4) and the
  // measuring-frequency bit (bit 5).
  FScramblerIndex = static_cast<uint8_t>((FHeader >> 4) & 3);
  FDithering = (FHeader & 0x08) != 0;
  FFpgaBit = (FHeader & 0x01) != 0;
  // Bit 0 chooses between the two narrowband multipliers.
  FMultiplier = FFpgaBit ? 100000 : 1000;
  // Bit 2 means broadband, which overrides filter, measuring frequency and multiplier; the PPI
  // index keeps the filter bits.
  if (FHeader & 0x04) {
    FBand = "BB";
    FFilterIndex = 0;
    FMeasFrequence = 0;
    FMultiplier = 1;
  } else {
    FBand = "NB";
  }
}

// Only the step within a decade is returned, not the decade. Example: 200 → 1; 300 → -1.
int TQXHeader::IntervalMsToIndex(uint32_t aMs) {
  switch (aMs) {
    case 1: case 10: case 100: case 1000: case 10000: return 0;
    case 2: case 20: case 200: case 2000: case 20000: return 1;
    case 5: case 50: case 500: case 5000: return 2;
    default: return -1;
  }
}

std::string TQXHeader::IntervalText() const {
  // The range test keeps an undecodable index (up to 28) from reading past the table.
  if (!FIntervalIndexValid || FIntervalIndex < 0 || FIntervalIndex > 19) return "";
  return kIntervalTexts[FIntervalIndex];
}

std::string TQXHeader::ModeText() const { return FMode < 7 ? kModeTexts[FMode] : ""; }

// Scaled by 10^6: 10 → "10000000"; broadband's 0 → "0".
std::string TQXHeader::MeasFrequenceText() const { return std::to_string(static_cast<uint32_t>(FMeasFrequence) * 1000000u); }

// DecodeHeader sets only 1, 1000 or 100000, so any other value falls to "1E+5".
std::string TQXHeader::MultiplierText() const {
  if (FMultiplier == 1) return "1E+0";
  if (FMultiplier == 1000) return "1E+3";
  return "1E+5";
}

std::string TQXHeader::PPItext() const {
  static constexpr const char* kTexts[4] = {"default", "control PPI", "----", "used"};
  // Masking with 3 keeps the index inside the four-entry table.
  return kTexts[FPPIindex & 3];
}

std::string TQXHeader::ScramblerText() const {
  static constexpr const char* kTexts[4] = {"off", "Auto", "Trim", "used"};
  return kTexts[FScramblerIndex & 3];
}
