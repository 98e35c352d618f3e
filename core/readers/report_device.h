#pragma once
// TQX_ReportDevice: the report reader. It stands between one device
// connection and the code that consumes its reports: each call of
// DeviceGetReport takes one report out of the device's receive ring,
// de-framed, in the report string format below. It also paces the commands
// the consumer sends: a command goes to the device at once or waits in the
// reader's own queue and is written between two reports.
//
// Report string (one byte per char): bytes 1-2 are the report code, high byte
// first; bit 15 of the code marks lost data; a code whose low 15 bits are
// $7000 or more is a device message, any other code a measurement report
// (bits 8-11: the measuring-interval index). A failing call returns a non-zero
// TQX_Result with a human-readable text in place of the report; QX_No_Err
// with an empty string means nothing complete yet. QX_Err_BadFormatIgnore
// never leaves the reader.
//
// The connection kind decides the framing, so the reader holds two bound
// operations chosen at construction from the device type and peer type and
// exchanged at run time when the stream turns out to be of another kind:
//
//   device type               report reader        command step
//   QX_Serial                 SerialGetReport      ProcessCommandSerial
//   QX_HID/CDC/Remote         USBGetReport         BaseProcessCommand
//   QX_HID/CDC/Remote, ESP    GetESPReport         BaseProcessCommand
//   QX_BinFile                FileGetBinReport     FileProcessCommand
//   QX_TxtFile                FileGetTextReport    FileProcessCommand
//   QX_CAN_Corva              CANGetReport         CANProcessCommand
//   QX_TCP_Device             TCPGetReport         BaseProcessCommand
//   QX_TCP_Archive            TCPArchiveGetReport  BaseProcessCommand
//   QX_Simul                  DemoGetReport        DemoProcessCommand
//   QX_RawFile, QX_FPGA...    none (a call gives QX_DLL_internalError)
//
// Threads: the reader has no lock and runs entirely on the consumer's thread
// (call SendCommand and DeviceGetReport from one thread, in any order). It
// reads the device's state only through the device's thread-safe accessors.
//
// Ownership: the reader holds its device by shared_ptr, so it can never
// outlive the device; it does not drive the device's life (the owner still
// frees the reader before it lets the device go).
//
//   auto reader = std::make_unique<TQX_ReportDevice>(device);
//   std::string cmd("\x01", 1);
//   reader->SendCommand(cmd);              // queued or written
//   std::string report;
//   TQX_Result r = reader->DeviceGetReport(report);
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/base_device.h"
#include "core/frames/esp_frame.h"
#include "core/qx_types.h"

class TQX_ReportDevice;

// One reader call: out Data, the report or an error text.
using TQX_GetReport = TQX_Result (TQX_ReportDevice::*)(std::string& Data);
// One command step: out ErrorMsg.
using TQX_ProcessCommand = TQX_Result (TQX_ReportDevice::*)(std::string& ErrorMsg);
// Whether the next reader call runs the command step first.
enum TReadModes : uint8_t { rxCommand = 0, rxData };

class TQX_ReportDevice final : public TQX_CommandSink {
 public:
  // Builds the reader for an existing device (open or not); aDevice must not
  // be null (EQX_Exception).
  explicit TQX_ReportDevice(std::shared_ptr<TQX_BaseDevice> aDevice);
  ~TQX_ReportDevice() override;
  TQX_ReportDevice(const TQX_ReportDevice&) = delete;
  TQX_ReportDevice& operator=(const TQX_ReportDevice&) = delete;

  // ---- Calls
  // One reader call through the currently bound reader (so a switch made by
  // an earlier call is picked up).
  TQX_Result DeviceGetReport(std::string& Data);
  // The current command step; the readers run it themselves.
  TQX_Result DeviceProcessCommand(std::string& ErrorMsg);
  // Hands one command to the device now or queues it. On a failed immediate
  // write Value is replaced by the device's error text.
  TQX_Result SendCommand(std::string& Value) override;
  // Device time restarts from 0 (the measurement source's own ReSync).
  void ReSync();

  // The bound operations (null for a device type without reader).
  TQX_GetReport CurrentGetReport() const { return FGetReport; }
  TQX_ProcessCommand CurrentProcessCommand() const { return FProcessCommand; }

  // ---- Report readers (bound by the constructor or by a switch)
  TQX_Result USBGetReport(std::string& Data);         // legacy frames (report_device_usb.cpp)
  TQX_Result GetESPReport(std::string& Data);         // ESP frames (report_device_esp.cpp)
  TQX_Result SerialGetReport(std::string& Data);      // serial link (report_device_serial.cpp)
  TQX_Result DemoGetReport(std::string& Data);        // simulator blocks (report_device_demo_file.cpp)
  TQX_Result FileGetBinReport(std::string& Data);     // binary replay: USB or serial frames (same file)
  TQX_Result FileGetTextReport(std::string& Data);    // text replay: one line per call (same file)
  TQX_Result TCPGetReport(std::string& Data);         // TCP-fed live (report_device_tcp.cpp)
  TQX_Result TCPArchiveGetReport(std::string& Data);  // TCP archive (report_device_tcp.cpp)
  TQX_Result CANGetReport(std::string& Data);         // CAN (report_device_can.cpp)

  // ---- Command steps
  TQX_Result BaseProcessCommand(std::string& ErrorMsg);
  TQX_Result CANProcessCommand(std::string& ErrorMsg);
  TQX_Result DemoProcessCommand(std::string& ErrorMsg);
  TQX_Result FileProcessCommand(std::string& ErrorMsg);
  TQX_Result ProcessCommandSerial(std::string& ErrorMsg);  // echo exchange

  // Takes the device's error state in one step: with an error, ErrorMsg :=
  // its text and its code is returned (7 and 39 also re-arm the swallow-once
  // of a format error); without one QX_No_Err and ErrorMsg is left alone.
  TQX_Result CheckDeviceError(std::string& ErrorMsg);
  // Whether a device error a reader met should be logged: a read loop that
  // meets the same error again and again logs it once, and again only when
  // it changes or after reports came in between.
  bool DeviceErrorIsNews(TQX_Result code, const std::string& text);
  // QX_Err_DataTransferInterrupted when that is the device's error, else
  // QX_WriteError.
  TQX_Result GetWriteErrorCode();

  // ---- Version reports (report_device_version.cpp). Each parser resets the
  // version fields first. Device text never makes them throw.
  // "VERSION" text split at " / ": part 3 as hexadecimal.
  bool ExtractSerialNumber(const std::string& VersionReport, uint32_t& Serial);
  // The one character after "User" of a version text, in decimal.
  bool ExtractUserID(const std::string& VersionReport, uint8_t& UserID);
  // ESP peer: major + "." + minor; else the firmware number.
  std::string GetFWVersionNumberString() const;
  // ColdFire version report ("p" $01 "... VERSION tag: nn... CF date ...").
  bool ExtractFirmware(const std::string& Report);
  // ESP version report ("p" $01 "feature / serial slot / FW: x-M.m date /
  // HW: fpga / IP: hex").
  bool ESPExtractFirmware(const std::string& Report);
  // A "7001VERSION..." line of a text replay file.
  bool ExtractFirmwareVersionDateTextReport(const std::string& Line);

  // ---- Device time
  // One step for the report whose code starts at the 1-based position P.
  void CheckTimestamps(const std::string& Report, size_t P);
  // The same for a report line ("7016; 50"); a $7015/$7016 line whose code or
  // value is no number raises EConvertError (the only throwing parse).
  void CheckTimestampsTextReport(const std::string& Line);

  // ---- Properties
  const std::shared_ptr<TQX_BaseDevice>& Device() const { return FDevice; }
  int64_t DeviceMs() const { return FDeviceMs; }
  const std::string& FirmwareDate() const { return FFirmwareDate; }
  int FirmwareVersion() const { return FVersion; }
  const std::string& FPGAVersion() const { return FFPGAVersion; }
  int FWMajor() const { return FMajor; }
  int FWMinor() const { return FMinor; }
  const std::string& FWVersionString() const { return FFWVersionString; }
  const std::string& HardFeatureString() const { return FHardFeatureString; }
  uint16_t HardFeature() const { return FHardFeature; }
  const std::string& VersionIP() const { return FVersionIP; }
  uint32_t VersionSerialNumber() const { return FVersionSerialNumber; }
  const std::string& VersionString() const { return FVersionString; }
  uint8_t VersionUser() const { return FVersionUser; }
  TReadModes RxMode() const { return FRxMode; }
  // Feature word has ULM ($0002) and not ZEB ($0001).
  bool IsULMonly() const;
  // The reader's queue plus the device's own.
  uint32_t PendingCmdsCount() const;
  // A serial stream command was echoed; reading clears it.
  bool SerialBufferCleared();

  // Log every report in the device's debug log.
  bool LogReport = false;

 private:
  // The two halves of a device-time step, shared by binary and text reports.
  void ApplyTimestamp(uint16_t C, uint32_t value, const char* step);
  void ApplyMeasurementInterval(uint16_t C, const char* step);
  // Shared by the readers.
  TQX_Result finishCall(TQX_Result r);  // queued commands -> rxCommand
  bool isLowLevel() const;
  void resetVersionFields();
  bool parseColdFireVersionBody(std::string S, bool fromTextLine);
  // USB reader pieces.
  TQX_Result usbNoData(std::string& Data);
  TQX_Result usbFormatError(std::string& Data, const char* text, bool swallowable);
  // next: the byte after the frame when it was peeked with it (-1: not).
  void usbGoodFrame(std::string& Data, const std::string& raw, int next, bool nextRead);
  // ESP reader pieces.
  TQX_Result espNoData(std::string& Data, const std::string* header);
  void espCounterFrame(std::string& Data, uint16_t ms, uint32_t counter);
  TQX_Result espDataFrame(std::string& Data, uint8_t type, int gateMs, uint16_t fpgaMs, uint32_t flags);
  void espMessageFrame(std::string& Data, uint16_t code);
  void espHeartbeat(std::string& Data);
  // Out of step: drops the bytes before the next frame the bytes vouch for
  // (ESPFindNextFrame); true when that frame is whole at the ring's head.
  bool espFindNextFrame();
  // Simulator and file reader pieces.
  TQX_Result commonNoData(std::string& Data, const char* reader);
  bool demoResync();
  void demoTextBlock(std::string& Data, const std::string& block);
  // Serial reader pieces.
  bool serialWrite(uint8_t b, TQX_Result& r, std::string& text);
  void serialDropCollection();
  std::string serialTraceByte(const std::string& command, size_t index) const;

  // The frame at hand and its head, reused from call to call (an ESP frame
  // is cut into FEspFrame, which every cut overwrites whole).
  std::string FFrame;
  std::string FFrameHead;
  TESPFrame FEspFrame;
  // The ESP ring's head is no frame's start, and the bytes dropped since.
  bool FEspOutOfStep = false;
  uint32_t FEspDropped = 0;
  std::string FDbgTag;
  int FLogId;
  bool FMissingKennung = false;
  std::deque<std::string> FCmdList;
  std::shared_ptr<TQX_BaseDevice> FDevice;
  TQX_GetReport FGetReport = nullptr;
  bool FIgnoreNextFormatError = false;
  bool FDeviceErrorLogged = false;  // the last device error logged, below
  TQX_Result FLoggedErrorCode = QX_No_Err;
  std::string FLoggedErrorText;
  TQX_ProcessCommand FProcessCommand = nullptr;
  TReadModes FRxMode = rxData;
  bool FVersionReceived = false;
  bool FZEBMeasIntervalEnd = false;
  int FLastFPGA = -1;
  uint8_t FLastMeasMode = 255;
  int FOffsetFPGA = 0;
  bool FRefClockError = false;
  std::deque<std::string> FSaveData;
  uint32_t FFirstReceiveTicks = 0;
  uint32_t FReceiveTicksTimestamp = 0;
  uint32_t FReceiveTicksMeasuremnt = 0;
  bool FPowerUpNoReference = false;
  bool FRefClockErrorSend = false;
  int FCheckSum = 0;
  std::string FCmdStringSerial;
  std::string FCMDEcho;
  uint8_t FLastChar = 0;
  uint8_t FLastEOL = 0;
  uint8_t FLastAckn = 0;
  std::string FReceivedString;
  int FCmdCharCount = 0;
  int FOffset = 0;
  int FRecIndex = 0;
  uint32_t FRxDTime = 0;  // ticks of the last serial byte, 0 = none
  bool FSerialBufferCleared = false;
  int64_t FDeviceMs = -1;
  int FDeviceMsCount = 0;
  uint32_t FDevice100ms = 0;
  bool FmissingBF = false;
  bool FignoreNextBF = false;
  std::string FFirmwareDate;
  std::string FFPGAVersion;
  std::string FFWVersionString;
  uint16_t FHardFeature = 0;
  std::string FHardFeatureString;
  std::string FMajorMinorStr;
  int FMajor = -1;
  int FMinor = -1;
  int FVersion = -1;
  std::string FVersionIP;
  std::string FVersionString;
  uint32_t FVersionSerialNumber = 0xFFFFFFFFu;
  uint8_t FVersionUser = 255;
  // Ticks of the last $01 the ESP reader wrote for an unparsable version
  // text (0 = none): a device whose text never parses is asked at most once
  // a second.
  uint32_t FLastVersionRequestTicks = 0;
  // Readers that are not available log their error once.
  bool FUnavailableLogged = false;
};
