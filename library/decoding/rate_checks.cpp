// Measurement-rate checks: measurements per timestamp against the interval.
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "library/decoding/qx_header.h"
#include "library/decoding/source_decoder.h"

namespace {

// Indexed by interval index 0..13 for second timestamps (0x7015). Entries 0..9 are measurements
// per second (1 ms → 1000, 1 s → 1); entries 10..13 are seconds per measurement (2 s → 2, 20 s →
// 20).
constexpr uint32_t kExpected7015[14] = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20};
// The same for tenth-second timestamps (0x7016): entries 0..6 are measurements per tenth (1 ms →
// 100, 100 ms → 1), entries 7..13 are tenths per measurement.
constexpr uint32_t kExpected7016[14] = {100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20, 50, 100, 200};
// Milliseconds per interval index, the short-interval values of the 1-2-5 series.
constexpr int kHeaderMs[14] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

// Tenths of seconds as the check's time text: "500ms", "1.2s".
std::string TenthsText(uint32_t t) {
  // Example: 5 → "500ms", 12 → "1.2s", 20 → "2s".
  if (t < 10) return std::to_string(t * 100) + "ms";
  std::string s = std::to_string(t / 10);
  if (t % 10 != 0) s.append(".").append(std::to_string(t % 10));
  return s + "s";
}

}  // namespace

// Sets FFirstCheckDataPerSecondCounter so the next check counts as the first, and any error it
// finds is dropped.
void TSourceDecoder::ResetTimestampDataCounter() {
  FFirstTimestampReceived = false;
  FTimestampCounter = 0;
  FFirstDataReceived = false;
  dataPerSecondCounter = 0;
  FFirstCheckDataPerSecondCounter = true;
}

int TSourceDecoder::GetHeaderMs() const {
  // A missing or invalid data header has no interval.
  if (FDataHeader >= kNoHeader) return 0;
  const int bits = static_cast<int>((FDataHeader >> 8) & 0x0F);
  // With bit 1 the table does not apply, and the decoded gate time of TQXHeader is used instead.
  if (FDataHeader & 0x02) {
    // Long intervals (50 s to 2000 s) as the header decodes them.
    TQXHeader h(FDataHeader);
    return h.IntervalIndexValid() ? static_cast<int>(h.GateTime()) : 0;
  }
  return bits < 14 ? kHeaderMs[bits] : 0;
}

bool TSourceDecoder::HeaderIsAverage() const {
  // Modes 1, 3 and 5 are the averaging modes in the mode table.
  const uint32_t mode = (FHeader >> 12) & 7;
  return mode == 1 || mode == 3 || mode == 5;
}

bool TSourceDecoder::HeaderIsTimestampOrZEB() const {
  // Timestamps, repeated timestamps, or any measurement header (mode below 7).
  return FHeader == 0x7015 || FHeader == 0x7016 || FHeader == 0x7114 || FHeader == 0x7115 || FHeader < 0x7000;
}

std::string TSourceDecoder::CheckDataPerSecondCounter() {
  const std::string tag = FDbgTag + ".CheckDataPerSecondCounter";
  // A check needs both a first measurement and a first timestamp, and runs only on 0x7015 or
  // 0x7016.
  if (!FFirstDataReceived || !FFirstTimestampReceived || (FHeader != 0x7015 && FHeader != 0x7016)) {
    Log(FLogId, tag + " NO data/timestamp checks: FirstDataReceived=" + BoolText(FFirstDataReceived) +
                    ", FirstTimestampReceived=" + BoolText(FFirstTimestampReceived) +
                    ", Header=" + IntToHex(FHeader, 4));
    return "";
  }
  if (FDataHeader == kNoHeader) {
    Log(FLogId, tag + " NO data/timestamp checks:  invalid DataHeader");
    return "";
  }
  const int i = TQXHeader(FDataHeader).IntervalIndex();
  const bool is7015 = FHeader == 0x7015;
  std::string message;
  // Indexes 14..19 (long intervals) and undecodable ones have no expected counts.
  if (i > 13) {
    // No table entries for the long intervals and the invalid indexes.
    Log(FLogId, tag + " NO data/timestamp checks: interval index " + std::to_string(i));
  } else {
    // Uses the copy saved when the timestamp arrived, since the live counter was zeroed then.
    const uint32_t n = dataPerSecondCounter_copy;
    const uint32_t t = FTimestampCounter;
    const uint32_t e = is7015 ? kExpected7015[i] : kExpected7016[i];
    const int period = is7015 ? 9 : 6;
    // For short intervals every timestamp needs exactly e measurements. Example: 0x7015 at index 3
    // (10 ms) gives e = 100, and n = 98 yields "Measurement missing: expected 100, found 98".
    if (i <= period) {
      if (n != e) {
        message = std::string(n <= e ? "Measurement" : "Timestamp") + " missing: expected " + std::to_string(e) +
                  ", found " + std::to_string(n);
      }
      FTimestampCounter = 0;
    } else {
      const std::string time = is7015 ? std::to_string(t) + "s" : TenthsText(t);
      if (t >= e && n != 1) {
        message = "Measurement missing: expected 1, found " + std::to_string(n) + " after " + time;
        FTimestampCounter = 0;
      } else if (t < e && n != 0) {
        message = "Timestamp missing: " + std::to_string(n) + (is7015 ? " measurements found after " : " measurements, found after ") + time;
      }
      // A measurement restarts the timestamp count.
      if (n == 1) FTimestampCounter = 0;
    }
    if (!message.empty()) {
      if (is7015) {
        LogError(FLogId, "CheckDataPerSecondCounter failed: " + message);
      } else {
        LogError(FLogId, tag + " failed: " + message);
      }
      // The returned text gets the 0x7F22 header as prefix.
      message = "7F22: " + message;
    }
  }
  // The first check after a reset never reports. When the last header seen was measurement data,
  // the counters restart, and the first flag is cleared unless a file source loops forever.
  const bool wasFirst = FFirstCheckDataPerSecondCounter;
  if (wasFirst && FLastZebHeader < 0x7000) {
    FTimestampCounter = 0;
    dataPerSecondCounter_copy = 0;
    if (FileLoopsForEver()) {
      Log(FLogId, "CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset");
    } else {
      FFirstCheckDataPerSecondCounter = false;
      Log(FLogId, "CheckDataPerSecondCounter reset FirstCheckFlag and counter");
    }
  }
  if (wasFirst && !message.empty()) {
    Log(FLogId, "CheckDataPerSecondCounter ignore error message");
    message.clear();
  }
  // Only here is 0x7015 recorded, since AfterLine and ProcessTxtReport skip it.
  if (is7015) FLastZebHeader = 0x7015;
  return message;
}
