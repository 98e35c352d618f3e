#pragma once
// TQX_SerialDevice: a device on a serial port of this computer (device type
// QX_Serial). The registry of sources creates one object per port it finds
// (EnumerateSerialPorts); a measurement source clones it, configures it and
// opens it.
//
// Port names are tty base names ("ttyUSB0"); a name without "/" gets "/dev/"
// in front, PortDisplayName strips it again. Other paths (a stable
// /dev/serial/by-id link, a test's pseudo-terminal link) are kept as given;
// the port layer refuses a node that is no tty before anything is written.
//
// The first bytes the device sends decide its controller (CheckPeer):
// - an end byte $BD/$BF, or 16 bytes without the ESP magic: a ColdFire. It is
//   read directly by the consumer's DeviceRead calls (the serial report
//   reader's byte-wise frames and echoes); no thread runs;
// - the ESP frame magic: an ESP. A TQX_SerialThread (serial_esp_thread.h)
//   sends the queued commands and reads frames into the rings (ESPRead,
//   serial_device_esp.cpp); DeviceRead reads the receive ring.
//
// Lost link (serial_device.cpp): a read or write that finds the device gone
// (IoFail::LinkLost) closes the port; the next read starts a 500 ms pause,
// after which CheckDeviceClosed opens the port again (an ESP peer also gets a
// new thread, but only once the old one has ended). An ESP peer that stays
// silent for one read time-out is an outage with the port kept open. The
// consumer sees QX_Err_DataTransferInterrupted "Data transfer interrupted.
// Please check connection cable" until the stream resumes (ColdFire: the
// first complete read; ESP: the frame with the awaited buffer address, which
// the thread asks for with $04 's' + address), then QX_No_Err_Recovered "Data
// transmission recovered".
//
// Threads: the consumer's thread runs OpenPort, ClosePort, DeviceRead,
// DeviceWrite and CheckDeviceClosed; the serial thread runs SerialReadAnsi,
// SerialWrite and ESPRead. Shared flags are atomic, the error state is the
// base class's, the thread reference sits behind FThreadLock, and the port
// layer lets close() wake a blocked read. The frame under assembly
// (FremainingData) belongs to CheckPeer before the first thread starts and to
// one thread at a time after: a new thread starts only after the previous one
// has been joined.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base_device.h"
#include "core/frames/esp_frame.h"
#include "core/log/redact.h"
#include "core/wire_constants.h"
#include "library/devices/serial/serial_wire.h"
#include "platform/io_fail.h"
#include "platform/serial_port.h"

class TQX_SerialThread;

class TQX_SerialDevice : public TQX_BaseDevice {
 public:
  static constexpr uint32_t kDefaultBaud = kSerialDefaultBaud;
  static constexpr const char* kInterruptedText = "Data transfer interrupted. Please check connection cable";
  static constexpr const char* kRecoveredText = "Data transmission recovered";
  static constexpr const char* kNoDataText =
      "Serial device does not send measurement data: Please check measurement hardware and baud rate settings!";

  TQX_SerialDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent);
  // aDevicePath: a tty base name ("ttyUSB0" -> "/dev/ttyUSB0") or a path.
  TQX_SerialDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                   const std::string& aDevicePath, uint32_t aBaudRate = kDefaultBaud);
  // A new object for aClone's port.
  TQX_SerialDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                   const TQX_SerialDevice& aClone, uint32_t aBaudRate = kDefaultBaud);
  // Closes the port and joins the serial thread.
  ~TQX_SerialDevice() override;

  // ---- Identity
  // "QX_Serial: , Path=/dev/ttyS3[, Baud=9600][, PortIsOpened]".
  std::string ToString() const override;
  // This object, or a serial device with exactly the same path text.
  bool IsEqual(const TQX_BaseDevice* item) const override;
  std::string PortDisplayName() const;
  std::string GetPortDisplayName() const { return PortDisplayName(); }
  bool HandleClosed() const;
  bool GetHandleClosed() const { return HandleClosed(); }
  bool RecoverNeeded() const { return FRecoverNeeded.load(); }
  uint32_t Baud() const { return FBaud; }
  // The serial thread runs (an ESP peer between open and close).
  bool HasSerialThread() const;

  // ---- Connection
  bool OpenPort(std::string& ErrorMsg) override;
  bool ClosePort() override;
  std::string DeviceRead(uint8_t len) override;
  bool DeviceWrite(const std::string& Data) override;
  bool CheckDeviceClosed() override;
  // Changes also while the port is open; the read time-out follows at once.
  void SetBlockingIO(bool Value) override;
  // Also restarts the data watch when Value is 0.
  void SetReceivedSec(uint32_t Value) override;
  uint32_t GetPendingCmdsCount() override;
  // Clear / set RTS; on success the byte $0F / $F0 follows on the line.
  bool SerialClearRTS();
  bool SerialSetRTS();

  // ---- Used by the serial thread
  // Reads up to count bytes into Data and watches the link (see the top).
  void SerialReadAnsi(uint8_t count, std::string& Data);
  bool SerialWrite(const std::string& Data);
  bool SerialWriteString(const std::string& s);
  void SetErrorDataTransferInterrupted();
  void ResetErrorDataTransferInterrupted();
  // Assembles at most one ESP frame and delivers it (serial_device_esp.cpp).
  void ESPRead();
  // The serial thread is about to write this framed command: an answer it
  // asks for may be secret.
  void NoteCommandSent(const std::string& framed);
  // Tests: runs on the serial thread before each queued command is written
  // (set before opening).
  void SetCommandWriteHook(std::function<void(const std::string& framed)> hook) {
    FCommandWriteHook = std::move(hook);
  }

 protected:
  void OnErrorCleared() override;

 private:
  bool SerialOpen();
  bool SetBufferSize();
  bool SetCommSettings();
  bool SetTimeouts();
  bool CloseSerialPort();
  void CheckPeer();
  void SetColdfirePeer();
  bool SendStopCmd();
  bool SetRtsLine(bool on, const char* errorText, char lineByte);
  // Records a failed port call as the system error Text + ": (errno)=text".
  void SetPortError(const platform::IoError& err, const std::string& Text);
  void StartThread();
  // Tells the current thread to end and forgets it as current (it stays
  // owned until joined). True when there was one: the caller that drops a
  // thread writes its end marker, so the marker comes once per thread.
  bool DropThread();
  // Joins every dropped thread; false when one has not ended yet and wait is false.
  bool JoinEndedThreads(bool wait);
  std::shared_ptr<TQX_SerialThread> CurrentThread() const;
  void LogTerminated();
  void StartOutage(const char* method);
  // The device went away under a read or write: outage, the thread ends,
  // the port closes; an ESP thread pauses before it leaves.
  void LoseLink(const char* method);
  // Fills FremainingData up to want bytes with one read. Dropped: nothing
  // came, the partial frame is gone (failedText + hex logged). Short: the
  // bytes stay for the next call (ESPShortRead with systemErrorText).
  enum class TESPFill { Complete, Dropped, Short };
  TESPFill ESPFill(size_t want, const char* failedText, const char* systemErrorText, bool hexOnlyWhenData);
  // A short read with an open system error: logged; an invalid handle ends the thread.
  void ESPShortRead(const char* text, bool hexOnlyWhenData);

  // ESPRead's steps (serial_device_esp.cpp).
  // Reads k more bytes into FremainingData; the count read.
  size_t ESPReadMore(size_t k);
  // Ends the thread after an invalid-handle failure; hexOnlyWhenData limits
  // the raw-data dump of the frame under assembly.
  void ESPTerminateOnInvalidHandle(bool hexOnlyWhenData);
  // The resumption during recovery; true when the frame is delivered.
  bool ESPResumption(const TESPFrame& frame, size_t size);
  void ESPDeliver(const TESPFrame& frame, const std::string& bytes, TSerialEspRoute route, bool secret);
  void ESPWriteReport(const std::string& bytes);

  const std::string FDbgTag = "TQX_SerialDevice";
  const uint32_t FBaud;
  platform::SerialPort FDevHandle;  // the port; closed when HandleClosed
  std::mutex FOpenCloseLock;  // SerialOpen / CloseSerialPort, one at a time
  std::atomic<platform::IoFail> FLastIoFail{platform::IoFail::None};

  std::atomic<bool> FCloseRequested{false};
  std::atomic<uint32_t> FPortOpenedTime{0};  // steady ticks
  std::atomic<bool> FNoDataLogged{false};     // once per silence; the watch restart clears it
  std::atomic<bool> FSuppressErrorDisconnected{false};
  std::atomic<bool> FSuppressErrorOpen{false};
  std::atomic<bool> FSuppressErrorReOpen{false};
  std::atomic<bool> FignoreNextEmptyReport{false};
  std::atomic<bool> FRecoverNeeded{false};
  std::atomic<bool> FRecoverSend{false};
  std::atomic<uint32_t> FSleepStart{0};
  std::atomic<uint32_t> FSleepMs{0};
  std::atomic<bool> FReadHardFeatureRequested{false};
  std::atomic<bool> FFirstCommand{false};
  std::string FremainingData;
  // Serial thread only: the secret part of the tools answer awaited.
  std::optional<TSecretRange> FPendingSecret;
  std::function<void(const std::string&)> FCommandWriteHook;

  mutable std::mutex FThreadLock;  // leaf: guards the two below
  std::shared_ptr<TQX_SerialThread> FESPThread;  // the current thread; null: none
  std::vector<std::shared_ptr<TQX_SerialThread>> FEndingThreads;  // told to end, not joined
};
