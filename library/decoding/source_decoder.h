#pragma once
// TSourceDecoder: the decoding half of a measurement source. It turns one
// report (ColdFire, ESP, FPGA or simulator bytes, or a text line) into its
// report line, keeps the per-channel phase unwrapping, runs the
// measurement-rate checks and writes every line to the report data file.
//
// What it needs from the open connection it asks through the virtual hooks
// below; the measurement source overrides them, tests use a small subclass.
// Everything runs on the source's caller thread.
#include <array>
#include <cstdint>
#include <string>

#include "core/number_text.h"
#include "core/qx_types.h"
#include "library/decoding/source_output.h"

inline constexpr int kMaxChannels = 24;
inline constexpr uint32_t kNoHeader = 0x10000;

class TSourceDecoder : public TSourceOutput {
 public:
  TSourceDecoder(int logId, std::string dbgTag);
  ~TSourceDecoder() override = default;

  // ---- Header and values
  // Splits a ColdFire or simulator report: Header, packing, data flags,
  // channel cap; data := the values. False (and no state changed, an error
  // logged) when the report is shorter than its header.
  bool CheckHeader(const std::string& report, bool eightByteValues, std::string& data);
  bool SplitESPReportHeader(const std::string& report, std::string& data);
  // 7-byte values; each appends one field per value to line.
  void ReadPhase(const std::string& data, std::string& line);
  void ReadFrequency(const std::string& data, std::string& line);
  void ReadPhaseDiff(const std::string& data, std::string& line);
  void ReadRawData(const std::string& data, std::string& line);
  // 8-byte values of ESP peers.
  void ReadESPPhase(const std::string& data, std::string& line);
  void ReadESPFrequency(const std::string& data, std::string& line);
  void ReadESPPhaseDiff(const std::string& data, std::string& line);
  void ReadESPRawData(const std::string& data, std::string& line);
  // 8-byte doubles of the simulator.
  void FormatDemoValues(const std::string& data, std::string& line);
  void ResetPhaseData();

  // ---- Report lines
  void ProcessBinReport(const std::string& report, std::string& line);
  void ProcessBinData(const std::string& data, std::string& line);
  void ProcessESPBinData(const std::string& data, std::string& line);
  void ProcessPackedReport(std::string& line);
  void ProcessFPGAReport(const std::string& report, std::string& line);
  void ProcessDemoReport(const std::string& report, std::string& line);
  void ProcessTxtReport(const std::string& line);
  void ProcessBinReportBinOutput(const std::string& report, std::string& data);
  void ProcessPackedReportBinOutput(std::string& data);

  // ---- Rate checks
  std::string CheckDataPerSecondCounter();
  void IncTimestampCounter() { ++FTimestampCounter; }
  void ResetTimestampDataCounter();
  int GetHeaderMs() const;
  bool HeaderIsAverage() const;
  bool HeaderIsTimestampOrZEB() const;

  // ---- Settings and state
  const TFormatSettings& FormatSettings() const { return FFormatSettings; }
  void SetFormatSettings(const TFormatSettings& fs) { FFormatSettings = fs; }
  bool OptRawData() const { return FOptRawData; }
  void SetOptRawData(bool v) { FOptRawData = v; }
  int ULM() const { return FULM; }
  void SetULM(int v) { FULM = v; }
  int CalibFactorFloatToInt() const { return FCalibFactorFloatToInt; }
  // Values <= 0 are refused (logged).
  void SetCalibFactorFloatToInt(int v);
  bool Send7016() const { return Fsend7016; }
  void SetSend7016(bool v) { Fsend7016 = v; }

  uint32_t Header() const { return FHeader; }
  uint32_t DataHeader() const { return FDataHeader; }
  uint32_t LastZEBHeader() const { return FLastZebHeader; }
  bool dasSindMessdaten() const { return FdasSindMessdaten; }
  bool dasSindGepackteDaten() const { return FdasSindGepackteDaten; }
  bool ULMReceived() const { return FULMReceived; }
  void SetULMReceived(bool v) { FULMReceived = v; }
  bool FirstDataReceived() const { return FFirstDataReceived; }
  bool FirstTimestampReceived() const { return FFirstTimestampReceived; }
  bool FirstCheckDataPerSecondCounter() const { return FFirstCheckDataPerSecondCounter; }
  uint32_t TimestampCounter() const { return FTimestampCounter; }

  int64_t PhaseHigh(int k) const { return High[k - 1]; }  // channel 1..24

  // Clears the rest of a packed report (a new connection starts clean).
  void ClearPackedReport();

  std::string PackedString;
  int PackCount = 0;
  int PackLen = 0;
  uint32_t ignoreDataPerSecondCounter = 0;
  uint32_t dataPerSecondCounter = 0;
  uint32_t dataPerSecondCounter_copy = 0;
  uint32_t dataPerSecondCounterReset = 0;

 protected:
  // ---- What the decoder asks of the connection (defaults: none open)
  virtual bool DecodeDeviceOpen() const { return false; }
  virtual TQX_PeerType DecodePeerType() const { return ptUnknown; }
  virtual uint32_t DecodeReceivedSec() const { return 0; }
  virtual void DecodeSetReceivedSec(uint32_t) {}
  virtual uint8_t DecodeRegisterID() const { return 255; }
  virtual std::string DecodeCheck7902Report(const std::string&) { return ""; }
  virtual bool ReaderIsULMonly() const { return false; }
  virtual void SetIsULMonly(bool) {}
  virtual void ReSync() {}
  // The source's ReferenceClockError property; clearing resets the phase data.
  virtual void SetReferenceClockError(bool Value);
  // The connection is a file replay that loops for ever.
  virtual bool FileLoopsForEver() const { return false; }

  bool FReferenceClockError = false;

 private:
  enum class Column { ColdFire, ESP, Simulator };
  // The message line of a device report (code in FHeader, data after it);
  // control characters of the device's text become blanks.
  std::string MessageLine(Column col, const std::string& data);
  std::string MessageLineWithText(Column col, const std::string& data);
  std::string ULMLine(Column col, const std::string& data, const char* routine);
  std::string CalibrationLine(const std::string& data, const char* routine);
  std::string TimestampLine(Column col, const std::string& data);
  void RepeatedTimestamp(const std::string& data);
  void ResetWithText(const std::string& routine, const std::string& text);
  void AfterLine(const std::string& line, const char* routine);
  // Counts one measurement; true when it must be dropped (ignore countdown).
  bool TakeMeasurement(const char* routine);
  // Moves to the next block of a packed report; false when there is none or
  // the ignore countdown drops it.
  bool NextPackedBlock(const char* routine);
  // Scale table entry for the current header; s beyond the table gives the
  // plain form (offset 0, divisor 1), logged once per header.
  void Scale(int& offset, int& divisor);
  void UnwrapColdFire(int k, long double v, int e, int nibble);
  int ValueCount(const std::string& data, int size) const;
  void AppendESPValues(const std::string& data, long double divisor, std::string& line);
  // The measurement fields of one block by the mode of FHeader.
  void AppendMeasurementFields(const std::string& block, bool esp, std::string& line);

  TFormatSettings FFormatSettings;
  bool FOptRawData = false;
  int FULM = 0;
  int FCalibFactorFloatToInt = 1000;
  bool Fsend7016 = false;

  uint32_t FHeader = 0;
  uint32_t FLastZebHeader = kNoHeader;
  uint32_t FDataHeader = kNoHeader;
  bool FdasSindGepackteDaten = false;
  bool FdasSindMessdaten = false;
  bool FULMReceived = false;
  bool FFirstTimestampReceived = false;
  bool FFirstDataReceived = false;
  uint32_t FTimestampCounter = 0;
  bool FFirstCheckDataPerSecondCounter = true;
  uint32_t FLastBadScaleHeader = kNoHeader;
  bool FPackedDemo = false;
  std::string FValues;  // values of the report being decoded  // the packed blocks hold simulator doubles

  std::array<int64_t, kMaxChannels> High{};
  std::array<long double, kMaxChannels> Low{};
  std::array<int, kMaxChannels> ExpoAlt{};
  std::array<int, kMaxChannels> NumAlt{};
  std::array<double, kMaxChannels> PhaseDoubleOld{};
};

// One line of FPGA report blocks: the header in 4 hex digits, then per
// 16-byte block ";" + its value with 8 decimals. A block whose value is no
// number or beyond 64 bits shows as invalid, with an error line to logId.
std::string FormatFPGABlocks(const TFormatSettings& fs, const std::string& report, uint16_t header, int logId);
