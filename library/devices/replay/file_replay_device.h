#pragma once
// TQX_FileDeviceItem: replays a recorded file as if it were a device. A
// binary recording (USB frames or a serial-link capture) is fed into the
// receive ring in large pieces, refilled whenever a read finds the ring
// short; a report text file ("QX_ReportData.txt" in its name) is handed out
// one line per DeviceRead. Replay can loop for ever (LoopForEver) and be
// paced (WaitMs: reads return nothing, or with BlockingIO sleep, until the
// wait has passed on the process clock). Commands are accepted and dropped.
//
// Lines: a line ends at CR LF, CR or LF. A line cut by a refill of the ring
// is collected whole; an unterminated last line is returned at the end of
// the file (before a loop starts again). A line longer than kMaxLineBytes is
// returned in pieces of that size, so a binary file given a text file's name
// cannot grow the collection without bound.
//
// Threads: none of its own; every operation runs on the consumer's thread.
//
//   auto dev = std::make_shared<TQX_FileDeviceItem>(logId, 0, nullptr, true, "/data/x_QX_ReportData.txt");
//   std::string err;
//   if (dev->OpenPort(err)) line = dev->DeviceRead(0);
#include <cstdint>
#include <memory>
#include <string>

#include "core/base_device.h"
#include "platform/read_only_file.h"

class TQX_FileDeviceItem : public TQX_BaseDevice {
 public:
  // The ring is filled in pieces of this size.
  static constexpr uint32_t kFillPieceBytes = 10240;
  // A text line is taken from the ring in portions of at most this size.
  static constexpr uint32_t kLinePortionBytes = 700;
  static constexpr size_t kMaxLineBytes = 65536;

  // Opens the file (read-only, exclusively). Raises EQX_Exception with the
  // reason when it cannot be opened, after recording QX_DeviceNotFound.
  TQX_FileDeviceItem(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                     const std::string& filename);
  ~TQX_FileDeviceItem() override;

  bool CheckDeviceClosed() override;
  void ResetDevice() override;
  bool ClosePort() override;
  bool OpenPort(std::string& ErrorMsg) override;
  std::string DeviceRead(uint8_t len) override;
  bool DeviceWrite(const std::string& Data) override;
  bool ConfirmPeekedData(uint16_t len) override;
  bool PeekChar(char& Zeichen) override;
  std::string PeekData(uint32_t len) override;
  std::string ToString() const override;

  const std::string& Filename() const { return FFilename; }
  uint32_t WaitMs() const { return FWaitMs; }
  void SetWaitMs(uint32_t ms);

  // At the end of the file start again from its beginning.
  bool LoopForEver = false;

 private:
  bool CheckFile();  // CheckDeviceClosed without its quiet repeat
  bool ReadFileIntoBuffer();
  bool SetEOF();
  void SetEOFReached();
  bool AtEndOfFile() const;
  // False while a wait remains and the operation must return nothing.
  bool PacingWait(const char* operation);
  std::string ReadRawLine();
  // Takes one complete line off FRawLine; false when it holds none yet.
  bool TakeLine(std::string& line, bool more);

  std::unique_ptr<platform::ReadOnlyFile> FDataStream;
  std::string FFilename;
  std::string FRawLine;
  uint32_t FLastTick = 0;
  uint32_t FWaitMs = 0;
};
