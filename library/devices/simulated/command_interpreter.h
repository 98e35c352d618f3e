#pragma once
// TQX_CommandInterpreter: decodes the command byte strings a host sends to a
// measuring device into parameter values and read-once flags ("this command
// came"). The simulated device feeds every command through it and acts on
// the flags; the interpreter itself sends nothing.
//
// A refused command sets ErrorCode QX_CmdIgnored and an ErrorMessage that
// ends with the whole command in upper-case hex; it changes no value and no
// flag. Reading a ...Cmd flag (or ClearBuffer) returns it and clears it.
//
// Not thread-safe: its owner serialises the calls.
#include <cstdint>
#include <string>

#include "core/qx_types.h"

class TQX_CommandInterpreter {
 public:
  // FRAM writes: "$85 #", 4 address bytes (most significant first), 128 data bytes.
  static constexpr size_t kFRAMWriteLength = 134;
  static constexpr size_t kFRAMBlockSize = 128;
  static constexpr uint32_t kFRAMAddressFirst = 0x7E000;
  static constexpr uint32_t kFRAMAddressLast = 0x7E200;

  explicit TQX_CommandInterpreter(int aLogId);

  // Clears the last error, then checks one command (one byte per char).
  bool CheckCommand(const std::string& Data);

  // ---- Plain reads
  int ChannelCount() const { return FChannelCount; }
  int DAC() const { return FDAC; }
  TQX_Result ErrorCode() const { return FErrorCode; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  uint8_t FHRBlock() const { return FFHRBlock; }
  uint16_t FRAMAdr() const { return FFRAMAdr; }
  const std::string& FRAMContent() const { return FFRAMContent; }
  uint8_t Mode() const { return FMode; }
  int Interval() const { return FInterval; }
  uint8_t Rate() const { return FRate; }
  uint8_t Scrambler() const { return FScrambler; }

  // ---- Read-once flags
  bool ChannelCountCmd() { return take(FChannelCountCmd); }
  bool ClearBuffer() { return take(FClearBuffer); }
  bool GetCalibCmd() { return take(FGetCalibCmd); }
  bool GetFHRCmd() { return take(FGetFHRCmd); }
  bool IntervalCmd() { return take(FIntervalCmd); }
  bool ModeCmd() { return take(FModeCmd); }
  bool ResetPhaseDiffCmd() { return take(FResetPhaseDiffCmd); }
  bool ReSyncCmd() { return take(FReSyncCmd); }
  bool ScramblerCmd() { return take(FScramblerCmd); }
  bool SetDACCmd() { return take(FSetDACCmd); }
  bool VersionCmd() { return take(FVersionCmd); }
  bool WriteFRAMCmd() { return take(FWriteFRAMCmd); }

 private:
  static bool take(bool& flag) {
    const bool v = flag;
    flag = false;
    return v;
  }
  bool refuse(const char* reason, const std::string& Data);
  bool checkSingleByte(const std::string& Data);
  bool checkMultiByte(const std::string& Data);

  TQX_Result FErrorCode = QX_No_Err;
  std::string FErrorMessage;
  int FLogId;
  int FChannelCount = 0;
  int FDAC = 0;
  uint8_t FMode = 0;
  uint8_t FRate = 0;
  int FInterval = 0;
  uint8_t FScrambler = 0;
  bool FChannelCountCmd = false;
  bool FClearBuffer = false;
  bool FGetCalibCmd = false;
  uint8_t FFHRBlock = 0;
  uint16_t FFRAMAdr = 0;
  std::string FFRAMContent;
  bool FGetFHRCmd = false;
  bool FIntervalCmd = false;
  bool FModeCmd = false;
  bool FResetPhaseDiffCmd = false;
  bool FReSyncCmd = false;
  bool FScramblerCmd = false;
  bool FSetDACCmd = false;
  bool FVersionCmd = false;
  bool FWriteFRAMCmd = false;
};
