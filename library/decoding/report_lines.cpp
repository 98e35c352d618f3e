// Report lines: measurement reports and device messages into text lines.
#include <cstdio>

#include "core/byte_string.h"
#include "core/library_version.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "library/decoding/source_decoder.h"
#include "library/decoding/value_text.h"

namespace {

// data[from..from+count) most significant first; the caller checked the size.
uint32_t BigEndian(const std::string& d, size_t from, size_t count) {
  // Example: bytes 01 02 → 0x0102. count must be at most 4 for the value to fit.
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i) v = (v << 8) | ByteAt(d, from + i);
  return v;
}

// Device text, trimmed, after ": ".
std::string General(const std::string& data) { return ": " + Trim(data); }

// Fixed layouts: fields of the form prefix + hex of the bytes [from, from+count).
// A field whose bytes are not all present ends the line (nothing made up).
class FieldBuilder {
 public:
  // Keeps a reference, so data must outlive the builder.
  explicit FieldBuilder(const std::string& data) : data_(data) {}
  FieldBuilder& hex(const char* prefix, size_t from, size_t count, int digits) {
    // Once a field is short, every later field is skipped even when its bytes exist. Example:
    // 0x7004 with 3 bytes gives "; $xxxx" and stops.
    if (done_ || from + count > data_.size()) {
      done_ = true;
      return *this;
    }
    text_ += prefix;
    text_ += IntToHex(BigEndian(data_, from, count), digits);
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  const std::string& data_;
  std::string text_;
  bool done_ = false;
};

}  // namespace

// Returns true when the measurement falls inside an ignore window after a repeated timestamp, so
// the caller drops it. Otherwise it marks the first measurement and counts it once a timestamp has
// been seen.
bool TSourceDecoder::TakeMeasurement(const char* routine) {
  if (ignoreDataPerSecondCounter > 0) {
    --ignoreDataPerSecondCounter;
    if (ignoreDataPerSecondCounter == 0) Log(FLogId, FDbgTag + "." + routine + " END ignore Data");
    return true;
  }
  if (!FFirstDataReceived) {
    Log(FLogId, FDbgTag + "." + routine + ": FirstDataReceived");
    FFirstDataReceived = true;
  }
  if (FFirstTimestampReceived) ++dataPerSecondCounter;
  return false;
}

void TSourceDecoder::AfterLine(const std::string& line, const char* routine) {
  (void)routine;
  // Logged only when enabled, converted from Latin-1 to UTF-8.
  if (FReportLog && !line.empty() && IsLogEnabled(FLogId)) Log(FLogId, "         " + Latin1ToUtf8(line));
  WriteReport(line);
  // Records the last timestamp or measurement header; 0x7015 is recorded by
  // CheckDataPerSecondCounter instead.
  if (HeaderIsTimestampOrZEB() && FHeader != 0x7015) FLastZebHeader = FHeader;
}

void TSourceDecoder::ResetWithText(const std::string& routine, const std::string& text) {
  ResetTimestampDataCounter();
  // A space is inserted unless the text is empty or starts with one.
  Log(FLogId, FDbgTag + "." + routine + ":" + (text.empty() || text[0] == ' ' ? "" : " ") + text);
}

void TSourceDecoder::ProcessBinReport(const std::string& report, std::string& line) {
  line.clear();
  const bool esp = DecodePeerType() == ptESP;
  // data refers to a member, so its buffer stays allocated across reports.
  std::string& data = FValues;  // reused: no allocation per report
  // ESP reports have their own header split; if either step fails, the line stays empty.
  if (!(esp ? SplitESPReportHeader(report, data) : CheckHeader(report, false, data))) return;
  if (FdasSindMessdaten && TakeMeasurement("ProcessBinReport")) {
    // A dropped packed measurement still consumes one block of the pack.
    if (FdasSindGepackteDaten && PackCount > 0) --PackCount;
    return;
  }
  if (esp) {
    ProcessESPBinData(data, line);
  } else {
    ProcessBinData(data, line);
  }
  AfterLine(line, "ProcessBinReport");
}

void TSourceDecoder::ProcessBinData(const std::string& data, std::string& line) {
  line = IntToHex(FHeader, 4);
  if (!FdasSindMessdaten) {
    line = MessageLine(Column::ColdFire, data);
    return;
  }
  if (FdasSindGepackteDaten) {
    // In a packed report only the first PackLen bytes form this block.
    AppendMeasurementFields(data.substr(0, static_cast<size_t>(PackLen)), false, line);
  } else {
    AppendMeasurementFields(data, false, line);
  }
  if (FdasSindGepackteDaten) {
    // After the block, the pack count drops and bit 15 is cleared, so later blocks of the pack are
    // decoded without the lost flag.
    --PackCount;
    FHeader &= 0x7FFF;
  }
}

void TSourceDecoder::ProcessESPBinData(const std::string& data, std::string& line) {
  line = IntToHex(FHeader, 4);
  if (!FdasSindMessdaten) {
    line = MessageLine(Column::ESP, data);
    return;
  }
  AppendMeasurementFields(data, true, line);
}

void TSourceDecoder::AppendMeasurementFields(const std::string& block, bool esp, std::string& line) {
  const uint32_t mode = (FHeader >> 12) & 7;
  // Raw-data mode is decoded only when FOptRawData is set.
  if (mode == 6 && !FOptRawData) {
    line = "7FF0; unsupported mode";
    return;
  }
  // Per mode pair: phase (0, 1), frequency (2, 3), phase difference (4, 5), raw data (6).
  switch (mode / 2) {
    case 0:
      esp ? ReadESPPhase(block, line) : ReadPhase(block, line);
      break;
    case 1:
      esp ? ReadESPFrequency(block, line) : ReadFrequency(block, line);
      break;
    case 2:
      esp ? ReadESPPhaseDiff(block, line) : ReadPhaseDiff(block, line);
      break;
    default:
      esp ? ReadESPRawData(block, line) : ReadRawData(block, line);
      break;
  }
}

bool TSourceDecoder::NextPackedBlock(const char* routine) {
  // Without blocks left, no line is produced.
  if (PackCount <= 0) return false;
  // Drops the previous block from the front, so the block now at the front is the one read next.
  PackedString.erase(0, static_cast<size_t>(PackLen));
  --PackCount;
  FHeader &= 0x7FFF;
  // A block inside an ignore window is consumed but not decoded.
  if (ignoreDataPerSecondCounter > 0) {
    --ignoreDataPerSecondCounter;
    if (ignoreDataPerSecondCounter == 0) Log(FLogId, FDbgTag + "." + routine + " END ignore Data");
    return false;
  }
  return true;
}

void TSourceDecoder::ProcessPackedReport(std::string& line) {
  line.clear();
  if (!NextPackedBlock("ProcessPackedReport")) return;
  // Counted here directly, since this path skips TakeMeasurement.
  if (FFirstTimestampReceived) ++dataPerSecondCounter;
  const std::string block = PackedString.substr(0, static_cast<size_t>(PackLen));
  line = IntToHex(FHeader, 4);
  if (FPackedDemo) {
    FormatDemoValues(block, line);
  } else {
    // One block at a time: ProcessBinData must not count it again.
    const bool packed = FdasSindGepackteDaten;
    const int count = PackCount;
    FdasSindGepackteDaten = false;
    std::string blockLine;
    ProcessBinData(block, blockLine);
    FdasSindGepackteDaten = packed;
    PackCount = count;
    // Only the block's line is kept; ProcessBinData's packed path never ran.
    line = blockLine;
  }
  // Written directly rather than through AfterLine, so no report log and no last-header update.
  WriteReport(line);
}

void TSourceDecoder::ProcessFPGAReport(const std::string& report, std::string& line) {
  line.clear();
  if (report.size() < 2) {
    LogError(FLogId, FDbgTag + ".ProcessFPGAReport: report too short: " + StringToHex(report));
    return;
  }
  // The header is the report's first two bytes, big-endian.
  const uint32_t h = BigEndian(report, 0, 2);
  FHeader = h;
  FdasSindGepackteDaten = false;
  // Mode 7 is a device message, lower modes are measurements.
  FdasSindMessdaten = ((h >> 12) & 7) < 7;
  if (FdasSindMessdaten) {
    // A lost-data flag restarts the rate checks before the measurement is counted.
    if (h & 0x8000) {
      ResetTimestampDataCounter();
      Log(FLogId, FDbgTag + ".ProcessFPGAReport:" + " Device reports lost data  -> reset data/timestamp checks");
    }
    FDataHeader = h & 0x7FFF;
    if (TakeMeasurement("ProcessFPGAReport")) return;
    // Bit 0 is cleared in the header passed on for formatting.
    line = FormatFPGABlocks(FFormatSettings, report, static_cast<uint16_t>(h & 0xFFFE), FLogId);
  } else {
    line = MessageLine(Column::ColdFire, report.substr(2));
  }
  AfterLine(line, "ProcessFPGAReport");
}

void TSourceDecoder::ProcessDemoReport(const std::string& report, std::string& line) {
  line.clear();
  // Text lines starting "7902" pass through unchanged.
  if (report.compare(0, 4, "7902") == 0) {
    line = report;
    WriteReport(line);
    return;
  }
  std::string data;
  if (!CheckHeader(report, true, data)) return;
  if (FdasSindMessdaten) {
    if (TakeMeasurement("ProcessDemoReport")) {
      if (FdasSindGepackteDaten && PackCount > 0) --PackCount;
      return;
    }
    line = IntToHex(FHeader, 4);
    if (FdasSindGepackteDaten) {
      FormatDemoValues(data.substr(0, static_cast<size_t>(PackLen)), line);
      --PackCount;
      FHeader &= 0x7FFF;
    } else {
      FormatDemoValues(data, line);
    }
  } else {
    line = MessageLine(Column::Simulator, data);
  }
  AfterLine(line, "ProcessDemoReport");
}

void TSourceDecoder::ProcessTxtReport(const std::string& line) {
  // A line must begin with four hex digits to be a report.
  if (line.empty()) return;
  if (line.size() < 4 || HexDigitValue(line[0]) < 0 || HexDigitValue(line[1]) < 0 || HexDigitValue(line[2]) < 0 ||
      HexDigitValue(line[3]) < 0) {
    // Error texts of another server come this way too: delivered as they are.
    LogWarning(FLogId, FDbgTag + ".ProcessTxtReport: no report line: " + Latin1ToUtf8(line));
    return;
  }
  // The four hex digits are the header word.
  const uint32_t h = static_cast<uint32_t>(std::stoul(line.substr(0, 4), nullptr, 16));
  FHeader = h;
  FdasSindGepackteDaten = false;
  FdasSindMessdaten = ((h >> 12) & 7) < 7;
  const std::string tag = FDbgTag + ".ProcessTxtReport";
  if (FdasSindMessdaten) {
    if (h & 0x8000) {
      ResetTimestampDataCounter();
      Log(FLogId, tag + ":" + " Device reports lost data -> reset data/timestamp checks");
    }
    FDataHeader = h & 0x7FFF;
    if (!FFirstDataReceived) {
      Log(FLogId, tag + ": FirstDataReceived");
      FFirstDataReceived = true;
    }
    // Measurements count only after the first timestamp.
    if (FFirstTimestampReceived) {
      ++dataPerSecondCounter;
      Log(FLogId, tag + ": dataCounter=" + std::to_string(dataPerSecondCounter));
    }
  } else {
    // Device messages update the checks' state only; this path writes no line.
    switch (h) {
      case 0x7F51:
        ResetTimestampDataCounter();
        ReSync();
        Log(FLogId, FDbgTag + ".ProcessTxtReport: Re-Sync -> reset data/timestamp checks");
        break;
      case 0x7FF2:
        ResetTimestampDataCounter();
        Log(FLogId, tag + ":" + " receive input data overrun -> reset data/timestamp checks");
        break;
      case 0x7FF8:
        Log(FLogId, FDbgTag + ".ProcessTxtReport: Reference Clock Ok");
        SetReferenceClockError(false);
        break;
      case 0x7FF9:
        Log(FLogId, FDbgTag + ".ProcessTxtReport: Reference Clock Error");
        SetReferenceClockError(true);
        break;
      case 0x7F23:
      case 0x7022:
        ResetTimestampDataCounter();
        Log(FLogId, FDbgTag + ".ProcessTxtReport: receive buffer cleared -> reset data/timestamp checks");
        break;
      case 0x7020:
        ResetTimestampDataCounter();
        Log(FLogId, FDbgTag + ".ProcessTxtReport: header changed -> reset data/timestamp checks");
        break;
      case 0x7001:
        SetIsULMonly(ReaderIsULMonly());
        break;
      case 0x7015:
        // The first timestamp starts the checks, and later ones count only after the first
        // measurement.
        if (!FFirstTimestampReceived) {
          Log(FLogId, tag + ": FirstTimestampReceived");
          FFirstTimestampReceived = true;
        }
        if (FFirstDataReceived) {
          IncTimestampCounter();
          Log(FLogId, tag + ": timestampCounter=" + std::to_string(FTimestampCounter));
        }
        // The count for the ending second is saved for CheckDataPerSecondCounter, then restarted.
        dataPerSecondCounter_copy = dataPerSecondCounter;
        dataPerSecondCounter = 0;
        break;
      default:
        break;
    }
  }
  if (HeaderIsTimestampOrZEB() && FHeader != 0x7015) FLastZebHeader = FHeader;
}

std::string TSourceDecoder::TimestampLine(Column col, const std::string& data) {
  const std::string hhhh = IntToHex(FHeader, 4);
  // Fewer than 4 bytes gives only the header text.
  if (data.size() < 4) {
    LogError(FLogId, FDbgTag + ".ProcessBinData: timestamp " + hhhh + " too short: " + StringToHex(data));
    return hhhh;
  }
  // The counter value: seconds for 0x7015, tenths for 0x7016.
  const uint32_t n = BigEndian(data, 0, 4);
  if (FFirstDataReceived) IncTimestampCounter();
  if (!FFirstTimestampReceived) {
    const char* text = nullptr;
    if (col == Column::Simulator) {
      text = ".ProcessDemoReport: FirstTimestampReceived";
    } else if (FHeader == 0x7015) {
      text = col == Column::ESP ? ".ProcessESPBinData: FirstTimestampReceived" : ".ProcessBinData: FirstTimestampReceived";
    } else {
      text = col == Column::ESP ? ".ProcessESPBinReport: FirstTimestampReceived"
                                : ".ProcessBinReport: FirstTimestampReceived";
    }
    Log(FLogId, FDbgTag + text);
    FFirstTimestampReceived = true;
  }
  // Simulator timestamps do not update the received counter.
  if (col != Column::Simulator) DecodeSetReceivedSec(n);
  dataPerSecondCounter_copy = dataPerSecondCounter;
  dataPerSecondCounter = 0;
  if (col == Column::Simulator) return hhhh + ";" + std::to_string(n);
  if (FHeader == 0x7015) return hhhh + "; " + std::to_string(n);
  // A whole second in tenths is reported as 0x7015 in seconds. Example: n = 120 → "7015; 12"; n =
  // 123 → the check, then "7016; 123" or "7000;".
  if (n % 10 == 0) return "7015; " + std::to_string(n / 10);
  std::string message = CheckDataPerSecondCounter();
  if (!message.empty()) return message;
  if (Fsend7016) return "7016; " + std::to_string(n);
  return "7000;";
}

void TSourceDecoder::RepeatedTimestamp(const std::string& data) {
  if (data.size() < 4) {
    LogError(FLogId, FDbgTag + ".ProcessBinData: " + IntToHex(FHeader, 4) + " too short: " + StringToHex(data));
    return;
  }
  const uint32_t n = BigEndian(data, 0, 4);
  // Only a repeat of the counter last received, on an open device, starts an ignore window.
  if (!DecodeDeviceOpen() || DecodeReceivedSec() != n) return;
  // With no measurements counted yet, the reset count sets the window length.
  if (dataPerSecondCounter == 0) dataPerSecondCounter = dataPerSecondCounterReset;
  // That many following measurements are dropped by TakeMeasurement or NextPackedBlock.
  ignoreDataPerSecondCounter = dataPerSecondCounter;
  if (ignoreDataPerSecondCounter > 0) {
    if (FHeader == 0x7115) {
      Log(FLogId, FDbgTag + ".ProcessBinData START ignore Data, ignoreDataPerSecondCounter=" +
                      std::to_string(ignoreDataPerSecondCounter));
    } else {
      Log(FLogId, FDbgTag + ".ProcessBinData START ignore Data");
    }
  }
}

std::string TSourceDecoder::ULMLine(Column col, const std::string& data, const char* routine) {
  const bool esp = col == Column::ESP;
  const std::string hhhh = IntToHex(FHeader, 4);
  const char sep = FFormatSettings.DecimalSeparator;
  // a or b of 0 marks a missing value (-9.99). Otherwise ((a - b) / 2000 + c) * 100, capped.
  // Example: a = 3000, b = 1000, c = 5 → 600.00.
  auto field = [sep](long a, long b, long c) {
    double x = (a == 0 || b == 0) ? -9.99 : ((static_cast<double>(a) - static_cast<double>(b)) / 2000.0 + c) * 100.0;
    if (x > 999999999.999) x = 999999999.999;
    return FormatFixedWidth(x, 13, 2, sep) + ";";
  };
  std::string line;
  int form = FULM;
  // With FULM 0 the form is chosen by length: more than 6 bytes (8 for ESP) means form 2.
  if (form == 0) form = data.size() > (esp ? 8u : 6u) ? 2 : 1;
  if (form == 1) {
    // Form 1 needs exactly 6 bytes (8 for ESP); any other length gives an empty line.
    if (data.size() == (esp ? 8u : 6u)) {
      // a and b are 12-bit values sharing byte 1, and c is 24-bit with the least significant byte
      // first.
      const long a = static_cast<long>((ByteAt(data, 1) & 0x0F) * 256 + ByteAt(data, 0));
      const long b = static_cast<long>(ByteAt(data, 2) * 16 + (ByteAt(data, 1) >> 4));
      const long c = static_cast<long>(ByteAt(data, 5) << 16 | ByteAt(data, 4) << 8 | ByteAt(data, 3));
      // Form 1 knows no "missing" value: a or b of 0 is a measured value.
      double x = ((static_cast<double>(a) - static_cast<double>(b)) / 2000.0 + static_cast<double>(c)) * 100.0;
      if (x > 999999999.999) x = 999999999.999;
      line = hhhh + "; " + FormatFixedWidth(x, 13, 2, sep) + ";";
    }
  } else {
    // Form 2 holds groups of 7 bytes (8 for ESP), and needs at least 7 bytes (16 for ESP).
    const size_t group = esp ? 8 : 7;
    if (data.size() >= (esp ? 16u : 7u)) {
      std::string fields;
      bool syncError = false;
      std::string syncText;
      if (data.size() % group != 0) {
        syncError = true;
        syncText = " ignore first 7900 SyncError (Length): " + StringToHex(data);
      } else {
        const size_t groups = data.size() / group;
        for (size_t g = 0; g < groups; ++g) {
          const size_t o = g * group;
          const bool more = g + 1 < groups;
          // Sync rule: byte 0 has its top bit set, byte 1 has it set exactly when another group
          // follows, and bytes 2 and 3 have it clear.
          const bool ok = (ByteAt(data, o) & 0x80) && (((ByteAt(data, o + 1) & 0x80) != 0) == more) &&
                          !(ByteAt(data, o + 2) & 0x80) && !(ByteAt(data, o + 3) & 0x80);
          if (!ok) {
            syncError = true;
            syncText = " ignore first 7900 SyncError " + StringToHex(data);
            break;
          }
          // a and b are 14-bit values built from two 7-bit bytes each.
          const long a = static_cast<long>((ByteAt(data, o + 1) & 0x7F) * 128 + (ByteAt(data, o) & 0x7F));
          const long b = static_cast<long>((ByteAt(data, o + 3) & 0x7F) * 128 + (ByteAt(data, o + 2) & 0x7F));
          const long c = static_cast<long>(ByteAt(data, o + 6) << 16 | ByteAt(data, o + 5) << 8 | ByteAt(data, o + 4));
          // Inserted at the front, so the last group is listed first.
          fields.insert(0, field(a, b, c));
        }
      }
      // Once ULM data has been received, a sync error replaces the line with 0x7F90. Before that
      // it is only logged, and the line keeps the fields decoded before the bad group.
      if (syncError && FULMReceived) {
        FHeader = 0x7F90;
        line = "7F90: Sync Error with ULM data";
      } else {
        if (syncError) Log(FLogId, FDbgTag + "." + routine + ":" + syncText);
        line = hhhh + ";" + fields;
      }
    }
  }
  DecodeSetReceivedSec(1);
  return line;
}

std::string TSourceDecoder::CalibrationLine(const std::string& data, const char* routine) {
  std::string line = IntToHex(FHeader, 4) + ";";
  // Data made of only 0xFF bytes gives all-zero values.
  bool allFF = !data.empty();
  for (char c : data) allFF = allFF && static_cast<uint8_t>(c) == 0xFF;
  // Only whole 4-byte values are used; a remainder is logged and dropped.
  const size_t n = data.size() / 4;
  if (data.size() % 4 != 0) {
    LogError(FLogId, FDbgTag + "." + routine + " 7901: ignore incomplete value " + StringToHex(data.substr(n * 4)));
  }
  const char sep = FFormatSettings.DecimalSeparator;
  for (size_t i = 0; i < n; ++i) {
    // Calibration values are signed 32-bit numbers.
    const int32_t raw = allFF ? 0 : static_cast<int32_t>(BigEndian(data, i * 4, 4));
    // Scaled by FCalibFactorFloatToInt, with three decimals in a 14-character field.
    const std::string field =
        FormatFixedWidth(static_cast<double>(raw) / FCalibFactorFloatToInt, 14, 3, sep) + ";";
    // Channels past kMaxChannels are logged instead of shown.
    if (i < static_cast<size_t>(kMaxChannels)) {
      line += field;
    } else {
      Log(FLogId, FDbgTag + "." + routine + " 7901: ignore channel " + std::to_string(i + 1) + " =" + field);
    }
  }
  return line;
}

std::string TSourceDecoder::MessageLine(Column col, const std::string& data) {
  // Every report is one line, and the data server and the report file end it
  // with CR LF: a control character in a device's text would split it.
  std::string line = MessageLineWithText(col, data);
  // Applied to every message line, including those built by the helpers.
  ControlCharsToBlanks(line);
  return line;
}

std::string TSourceDecoder::MessageLineWithText(Column col, const std::string& data) {
  const bool cf = col == Column::ColdFire;
  const bool esp = col == Column::ESP;
  const bool sim = col == Column::Simulator;
  // Names the routine for log texts, by column.
  const char* routine = esp ? "ProcessESPBinData" : (sim ? "ProcessDemoReport" : "ProcessBinData");
  const std::string hhhh = IntToHex(FHeader, 4);
  FieldBuilder f(data);
  switch (FHeader) {
    case 0x7000:
      return hhhh + ";";
    case 0x7001: {
      std::string text;
      if (esp) {
        text = data + " / SW: " + kQXLibraryVersion;
      } else if (sim) {
        text = Trim(data) + " / " + kQXLibraryVersion;
      } else {
        size_t user = data.find("User");
        // Cuts after "User" plus one more character; ESP peers keep the whole text.
        std::string version = (user == std::string::npos || DecodePeerType() == ptESP) ? data : data.substr(0, user + 5);
        text = version + " / " + kQXLibraryVersion;
      }
      // The version report refreshes the ULM-only state, except from the simulator.
      if (!sim) SetIsULMonly(ReaderIsULMonly());
      return hhhh + text;
    }
    case 0x7002:
      if (sim) return hhhh;
      if (esp) return hhhh + General(data);
      return hhhh + f.hex("; $", 0, 2, 4).text();
    case 0x7003:
      if (sim) return hhhh;
      if (esp) return hhhh + General(data);
      return hhhh + "; Block done";
    case 0x7004:
      if (sim) return hhhh;
      if (esp) return hhhh + General(data);
      return hhhh + f.hex("; $", 0, 2, 4).hex(", $", 2, 2, 4).text();
    case 0x7005:
      if (sim) return hhhh;
      return hhhh + f.hex("; $", 0, 3, 6).text();
    case 0x7015:
      return TimestampLine(col, data);
    case 0x7016:
      if (sim) return hhhh;
      return TimestampLine(col, data);
    case 0x7019:
      if (esp) {
        if (data.size() < 4) return hhhh;
        const uint32_t v = Le32At(data, 0);
        return hhhh + "; $" + IntToHex(v, 4);
      }
      return hhhh + General(data);
    case 0x7020:
      ResetWithText(routine, "header changed -> reset data/timestamp checks");
      return hhhh + f.hex("; $", 0, 2, 4).text();
    case 0x7021:
      Log(FLogId, FDbgTag + "." + routine + ": Do NOT report ChannelSelection data to app");
      // Only the simulator gets a line; other columns get an empty line.
      return sim ? hhhh : "";
    case 0x7022:
      ResetWithText(routine, " receive buffer cleared -> reset data/timestamp checks");
      return hhhh + "; Buffer cleared";
    case 0x7040:
      if (sim) return hhhh;
      return "7040; " + StringToHex(data);
    case 0x7055:
      // Non-ColdFire columns show the header only, with the ESP adding the device text.
      if (!cf) return hhhh + (esp ? General(data) : "");
      f.hex("; $", 0, 1, 2);
      // One byte, then seven 2-byte fields.
      for (size_t i = 0; i < 7; ++i) f.hex("; $", 1 + 2 * i, 2, 4);
      return hhhh + f.text();
    case 0x7114:
    case 0x7115:
      if (sim) return hhhh;
      if (esp) return hhhh + General(data);
      RepeatedTimestamp(data);
      // Repeated timestamps produce no line and only set up the ignore window.
      return "";
    case 0x7900:
      if (sim) return hhhh;
      return ULMLine(col, data, routine);
    case 0x7901:
      if (sim) return hhhh;
      return CalibrationLine(data, routine);
    case 0x7902:
      if (sim) return hhhh + General(data);
      return DecodeCheck7902Report(data);
    case 0x79A0:
      if (!cf) return hhhh + (esp ? General(data) : "");
      // Fields of 1, 2, 4 and 4 bytes at offsets 0, 1, 3 and 7.
      return hhhh + f.hex("; $", 0, 1, 2).hex("; $", 1, 2, 4).hex("; $", 3, 4, 4).hex("; $", 7, 4, 4).text();
    case 0x7ADC: {
      if (!cf) return hhhh + (esp ? General(data) : "");
      std::string s = hhhh;
      // Each byte becomes two hex digits after a space.
      for (char c : data) s += " " + IntToHex(static_cast<uint8_t>(c), 2);
      return s;
    }
    case 0x7ADD: {
      if (!cf) return hhhh + (esp ? General(data) : "");
      f.hex(" ", 0, 4, 8);
      for (size_t i = 0; i < 6; ++i) f.hex(" ", 4 + 2 * i, 2, 4);
      return hhhh + f.text();
    }
    case 0x7D1A:
      if (!cf) return hhhh + (esp ? General(data) : "");
      return hhhh + f.hex("; $", 0, 2, 4).text();
    case 0x7E1A:
      if (!cf) return hhhh + (esp ? General(data) : "");
      // d1 is not shown; "=$" d2 needs d1 present too.
      f.hex("; $", 0, 1, 2).hex("=$", 2, 1, 2).hex(": $", 3, 2, 4);
      // Three 2-byte fields follow at offsets 5, 7 and 9.
      return hhhh + f.hex("; $", 5, 2, 4).hex("; $", 7, 2, 4).hex("; $", 9, 2, 4).text();
    case 0x7E1B:
      if (!cf) return hhhh + (esp ? General(data) : "");
      f.hex("; $", 0, 1, 2).hex("; $", 1, 2, 4).hex("; $", 3, 2, 4).hex("; $", 5, 2, 4);
      // Byte 7 is not shown; the last field reads bytes 8..9.
      return hhhh + f.hex("; $", 8, 2, 4).text();
    case 0x7EFF:
      if (esp) return hhhh + data;
      return hhhh + General(data);
    case 0x7F23:
      ResetWithText(routine, sim ? " receive buffer cleared -> reset data/timestamp checks"
                                 : " receive buffer cleared  -> reset data/timestamp checks");
      return hhhh + "; Buffer cleared after buffer overflow";
    case 0x7F51:
      if (sim) return hhhh;
      ResetWithText(routine, "Re-Sync -> reset data/timestamp checks");
      ReSync();
      return hhhh + General(data);
    case 0x7FF2:
      if (sim) return hhhh;
      ResetWithText(routine, " receive input data overrun -> reset data/timestamp checks");
      return esp ? hhhh + General(data) : hhhh;
    case 0x7FF8:
      if (sim) return hhhh;
      SetReferenceClockError(false);
      return hhhh + General(data);
    case 0x7FF9:
      if (sim) return hhhh;
      SetReferenceClockError(true);
      return hhhh + General(data);
    case 0x7FFA: {
      const uint8_t id = DecodeRegisterID();
      // Any ID other than 255 is reported as already in use.
      if (id != 255) return "7FFA: UserID " + std::to_string(id) + " already in use";
      return hhhh + General(data);
    }
    default:
      return hhhh + General(data);
  }
}

// The binary-output path returns report bytes, not text lines, while keeping the same counters and
// ignore window.
void TSourceDecoder::ProcessBinReportBinOutput(const std::string& report, std::string& data) {
  data.clear();
  std::string values;
  if (!CheckHeader(report, false, values)) return;
  const std::string tag = FDbgTag + ".ProcessBinReportBinOutput";
  if (FdasSindMessdaten) {
    // An ignore window drops the measurement and, when packed, consumes one block.
    if (ignoreDataPerSecondCounter > 0) {
      --ignoreDataPerSecondCounter;
      if (ignoreDataPerSecondCounter == 0) Log(FLogId, tag + " END ignore Data");
      if (FdasSindGepackteDaten && PackCount > 0) --PackCount;
      return;
    }
    ++dataPerSecondCounter;
    if (FdasSindGepackteDaten) {
      // A packed block is sent as the header word, big-endian, followed by the block's bytes.
      data = WordToBytesBE(static_cast<uint16_t>(FHeader)) + values.substr(0, static_cast<size_t>(PackLen));
      --PackCount;
      FHeader &= 0x7FFF;
    } else {
      // Unpacked measurements pass through unchanged.
      data = report;
    }
    return;
  }
  switch (FHeader) {
    case 0x7114:
    case 0x7115: {
      if (values.size() < 4) {
        LogError(FLogId, tag + ": " + IntToHex(FHeader, 4) + " too short: " + StringToHex(values));
        return;
      }
      const uint32_t n = BigEndian(values, 0, 4);
      Log(FLogId, tag + (FHeader == 0x7114 ? " *** wiederholte Sekunden empfangen: " : " *** wiederholte ZehntelSekunden empfangen: ") +
                      IntToHex(n, 8) + ", dataCounter=" + std::to_string(dataPerSecondCounter));
      // As in RepeatedTimestamp: only a repeat of the last counter, on an open device, starts a
      // window.
      if (DecodeDeviceOpen() && DecodeReceivedSec() == n) {
        if (dataPerSecondCounter == 0) dataPerSecondCounter = dataPerSecondCounterReset;
        ignoreDataPerSecondCounter = dataPerSecondCounter;
        if (ignoreDataPerSecondCounter > 0) Log(FLogId, tag + " START ignore Data");
      }
      return;
    }
    case 0x7020:
      // A header change restarts the measurement count; the report itself passes through.
      dataPerSecondCounter = 0;
      data = report;
      return;
    case 0x7001:
      // The version report gets the library version appended.
      data = report + "; DLL: " + kQXLibraryVersion;
      Log(FLogId, tag + " Version: " + Latin1ToUtf8(data));
      return;
    case 0x7015:
    case 0x7016: {
      // Timestamps always pass through, even when too short to read.
      data = report;
      if (values.size() < 4) {
        LogError(FLogId, tag + ": timestamp too short: " + StringToHex(values));
        return;
      }
      const uint32_t n = BigEndian(values, 0, 4);
      if (FHeader == 0x7015) {
        Log(FLogId, tag + " *** Sekunden empfangen: " + IntToHex(n, 8) + ", dataCounter=" +
                        std::to_string(dataPerSecondCounter));
      } else {
        Log(FLogId, tag + " *** ZehntelSekunden empfangen: " + IntToHex(n, 8) + "(" + std::to_string(n) + ")" +
                        ", dataCounter=" + std::to_string(dataPerSecondCounter));
      }
      DecodeSetReceivedSec(n);
      // The count restarts for the next second; no rate check runs on this path.
      dataPerSecondCounter = 0;
      return;
    }
    default:
      data = report;
      return;
  }
}

void TSourceDecoder::ProcessPackedReportBinOutput(std::string& data) {
  data.clear();
  if (!NextPackedBlock("ProcessPackedReportBinOutput")) return;
  ++dataPerSecondCounter;
  // Same framing as packed data in ProcessBinReportBinOutput: header word, then the block at the
  // front of PackedString.
  data = WordToBytesBE(static_cast<uint16_t>(FHeader)) + PackedString.substr(0, static_cast<size_t>(PackLen));
}
