#pragma once
// TQX_UsbDevice: a device of the maker reached over USB, as a TQX_BaseDevice.
// Type QX_CDC: a USB virtual serial port with a ColdFire or an ESP controller
// behind it, served by the port thread TQX_UsbThread (usb_thread.h). Type
// QX_HID: a HID device (always a ColdFire), opened through the stable key
// discovery gives it (resolved to its /dev/hidrawN at every open), served in
// streaming mode by the HID thread THIDThread (hid_thread.h, hid_wire.h;
// usb_device_hid.cpp).
//
// Discovery (usb_enum.h) creates objects with the identity read from udev;
// the engine and measurement sources clone them and open, write, read and
// close them. Always hold one in std::shared_ptr (the rings are 1 MiB each).
//
// Opening (OpenPort) happens in the mode ContextTool gives:
// - streaming mode: the port thread (CDC) or the HID thread runs, sends queued
//   commands and fills the receive and tools rings. Start command: CDC $BE +
//   Chr(slot - 1) (or $BE without a requested slot); HID $01, none for a boot
//   loader (its thread waits for the first command);
// - tools mode: no thread runs; every write goes out at once and every read
//   pulls from the device on the caller's thread (a HID read takes only a
//   report that is already waiting: nothing waiting is no error). The start
//   command is $85 $10 (an ESP device gets $BE ... first, then $85 $10 after
//   100 ms).
// An ESP device is multi-user: up to four objects share one port, one per
// user slot. A second object for a single-user device that is open in this
// program is refused (QX_TooManyUser, "Error open Q+X device "<name>": USB
// device is already in use").
//
// Commands: DeviceWrite puts a length byte in front (commands over 255 bytes
// are refused with "CMD too long (<n>)", QX_Err_BadFormat). A HID command
// longer than one output report continues in further reports. The first
// version command ($01, $80, $81) written to a new ESP object is not sent
// (the device sends its version when the stream starts); the write succeeds.
//
// Closing (ClosePort, also from the destructor) sends the stop command $85
// $60 (in tools mode $85 $11 first; a boot loader gets none), lets the port
// thread end and joins it, and closes the port when this was its last object.
// A stop the port thread has not sent when the close's wait ((k + 1) x 100
// ms) is over goes out from the closing thread, before the port thread is
// ended; a stop that does not reach the wire is logged as an error.
// A HID thread blocked in a read is interrupted and joined, then the device
// is closed.
//
// Link loss (usb_device_recovery.cpp): a read or peek that finds the receive
// ring empty runs CheckDeviceClosed. When the port thread has ended, or the
// HID thread is parked after a failed read, the loss is reported once:
// - the device never counted a measurement second (ReceivedSec 0, always so
//   inside the tool, where no measurement decoding runs): QX_HardwareFault
//   "UsbDevice does not send measurement data: Please check measurement
//   hardware!", and the port is not reopened;
// - otherwise QX_Err_DataTransferInterrupted "UsbDevice: Data transfer
//   interrupted. Please wait..." (CDC), and RecoverFromUSBError reopens the
//   port through the same path and asks the device to resume: from the last
//   buffer address ($85 's'/'t'..'w' + address; ESP $04 's' + address, then a
//   1000 ms pause), by seconds ($85 'r' + low byte), or with a fresh start.
//   A device that is gone gives QX_DeviceNotConnected (logged once until
//   QuitError) and RecoverNeeded; every later check tries again. A reopened
//   CDC port stays "reconnected" until the reader sees the stream continue;
//   after 7000 ms without that it is stopped and started afresh ("Data lost!
//   Data transfer restarted").
//
// Threads: the object's operations run on one caller thread at a time; the
// port thread and the HID thread call the state setters below concurrently
// (atomics, and the base class's locked error state).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base_device.h"
#include "core/hard_feature_request.h"
#include "core/store_answers.h"
#include "platform/io_fail.h"

namespace platform {
class SerialPort;
class HidDevice;
}  // namespace platform
class TQX_UsbThread;
class THIDThread;
enum class THIDReadResult;

class TQX_UsbDevice : public TQX_BaseDevice {
 public:
  // No identity (type QX_CDC, no path).
  TQX_UsbDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent);
  // The enumeration's constructor: an ESP device (IsEspVidPid) is multi-user
  // with ReadTimeoutMs 100, any other a ColdFire.
  TQX_UsbDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent, TQX_DeviceType aDevType,
                const std::string& aDevicePath, uint16_t aVid, uint16_t aPid, const std::string& aSerialNumber,
                const std::string& aProduct = {}, const std::string& aManufacturer = {});
  // A second object for the device of aClone (same identity, path and type).
  TQX_UsbDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent, const TQX_UsbDevice& aClone);
  // Closes the port.
  ~TQX_UsbDevice() override;

  // ---- Identity
  // The nickname; else "USB: " + serial number; else "USB: " + path; a boot
  // loader adds " (" + product + ")".
  std::string PortDisplayName() const;
  // The serial number before the first "_" (whole when none, or first).
  std::string SerialNumberPart() const;
  // $FFFFFFFF for "V1.0" or a serial containing "ZEB2"; else SerialNumberPart
  // as hexadecimal (not hexadecimal: logged, $FFFFFFFF). Also stored.
  uint32_t GetSerialNumberValue() override;
  // Product id 4, or the shared HID boot-loader id with "Bootloader" in the
  // product string.
  bool IsBootLoader() const;
  bool IsValidUsbState() const { return !FSerialNumber.empty(); }
  // The same object, or another USB device object with the same path.
  bool IsEqual(const TQX_BaseDevice* item) const override;
  // CDC: no port thread or its port closed. HID: the device is not open.
  bool HandleClosed() const;
  std::string ToString() const override;
  std::string ToUserString() const;

  const std::string& NickName() const { return FNickName; }
  const std::string& SerialNumber() const { return FSerialNumber; }
  const std::string& ProductString() const { return FProductString; }
  const std::string& ManufacturerString() const { return FManufacturerString; }
  uint16_t Vid() const { return FVid; }
  uint16_t Pid() const { return FPid; }
  bool MultiUSB() const { return FMultiUSB.load(); }
  bool StopSent() const { return FStopSent.load(); }
  bool TooManyUsers() const { return FTooManyUsers.load(); }
  bool IsReconnected() const { return FisReconnected.load(); }
  bool RecoverNeeded() const { return FRecoverNeeded.load(); }
  uint32_t ReconnectTimeout() const { return FReconnectTimeout.load(); }
  // How long a reopened device may stay silent before it is started afresh.
  // A measurement source sets its measurement interval plus read time-out,
  // so that a slow interval is not taken for a device that did not continue;
  // the watch never waits less than kReconnectTimeoutMs.
  void SetReconnectTimeout(uint32_t ms);
  static constexpr uint32_t kReconnectTimeoutMs = 7000;
  // ESP: how long the port's hard-feature request waits for its answer once
  // it went out (the port thread takes its owner's value when asked);
  // default THardFeatureRequest::kDefaultTimeoutMs.
  void SetHardFeatureTimeoutMs(uint32_t ms) { FHardFeatureTimeoutMs = ms; }
  // A command the port thread holds back this long for the device's answers
  // (core/store_answers.h) is dropped, so that the object's queue moves on:
  // longer than any hold the answer bound makes.
  static constexpr uint32_t kHeldCommandLimitMs = 15000;
  void SetHeldCommandLimitMs(uint32_t ms) { FHeldCommandLimitMs = ms; }
  uint32_t HeldCommandLimitMs() const { return FHeldCommandLimitMs.load(); }
  uint32_t HardFeatureTimeoutMs() const { return FHardFeatureTimeoutMs.load(); }
  // ESP: the port's hard-feature request is waiting for its answer: store
  // answers are not tools data meanwhile.
  bool ReadHardFeatureRequested() const;
  // ESP, firmware below 109: the hard-feature answer is owed (asked in this
  // session and not come yet); no store read goes meanwhile
  // (core/store_answers.h).
  bool HardFeatureAnswerOwed() const;
  // ESP: which command each answer belongs to, and the answers to this
  // object's store reads with their keys (also in the tools ring); the port
  // thread sends the commands by it and fills it; emptied at each open.
  TStoreAnswers& StoreAnswers() { return FStoreAnswers; }
  const TStoreAnswers& StoreAnswers() const { return FStoreAnswers; }
  // Test hooks, set before opening (CDC). The command-write hook runs on the
  // thread that wrote one of this object's commands (the port thread, or the
  // caller in tools mode), right after the whole command (length byte
  // included) went out, under the port thread's lock: it may only record.
  // The port-cycle hook runs on the port thread this object creates, at the
  // end of every cycle (after its read), outside every lock: a test may hold
  // the thread there.
  void SetCommandWriteHook(std::function<void(const std::string& framed)> hook) {
    FCommandWriteHook = std::move(hook);
  }
  void SetPortCycleHook(std::function<void()> hook) { FPortCycleHook = std::move(hook); }
  const std::function<void()>& PortCycleHook() const { return FPortCycleHook; }
  void NoteCommandWritten(const std::string& framed) const {
    if (FCommandWriteHook) FCommandWriteHook(framed);
  }
  // Recovery attempts in the current outage.
  int NoAnswerCounter() const { return FNoAnswerCounter; }
  // The port thread this object uses (null when none).
  std::shared_ptr<TQX_UsbThread> UsbThread() const;

  // ---- HID (false / 0 for a CDC device)
  // The last full report read directly had an all-zero payload.
  bool HIDColdfireCleared() const { return DevType() == QX_HID && FHIDColdfireCleared.load(); }
  // The last report's summary equalled the one before (streaming mode).
  bool HIDDoppelterString() const { return DevType() == QX_HID && FHIDDoppelterString.load(); }
  // Command bytes per output report (the output report length less the id byte).
  uint32_t HIDOutputReportByteLength() const;
  // The HID thread runs and is parked (created so, or after a failed read).
  bool HIDThreadSuspended() const;
  // For the HID thread: the answer awaited holds a secret (a password read),
  // so input payloads are not shown in logs.
  bool HIDAnswerIsSecret() const { return FHIDSecretAnswer.load(); }

  // ---- Connection (see the top of this file)
  bool OpenPort(std::string& ErrorMsg) override;
  bool ClosePort() override;
  std::string DeviceRead(uint8_t len) override;
  bool DeviceWrite(const std::string& Data) override;
  std::string ToolsRead(uint8_t len) override;
  std::string PeekAnsi(uint32_t len) override;
  bool PeekChar(char& Zeichen) override;
  std::string PeekData(uint32_t len) override;
  // One ring step while streaming; in tools mode (reads go to the port
  // thread or straight to the HID device) the single peeks and reads.
  bool TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength, uint32_t lookAhead,
                 FrameTake take, void* context, uint32_t& taken) override;
  void ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) override;
  uint32_t GetPendingCmdsCount() override;
  // Also sets the port's read time-out again.
  void SetReadTimeoutMs(uint32_t ms) override;
  // Objects sharing a port share the owner's delay window.
  uint32_t GetDelayNextCmdMs() override;
  void SetDelayNextCmdMs(uint32_t ms) override;
  // True when the link is lost (or was just given up or restored), after
  // recording why (see the top of this file); reopens the port when the
  // device may resume. CDC: the port thread has ended, or the reconnected
  // state timed out; QX_WriteError after a write time-out,
  // QX_Err_ReceiveBufferOverflow when a reader had to clear the ring. HID:
  // the HID thread is parked after a failed read.
  bool CheckDeviceClosed() override;
  // The device is still enumerated under this object's path.
  bool IsDevicePresent();
  // QX_DeviceNotConnected with the system's "no such device" text after the
  // display name; logged once until QuitError.
  void SetDisconnectedError();

  // ---- State the port thread reports
  void SetBufferOverflow();
  void SetTooManyUsers();
  void SetMultiUSB();
  void SetStopSent(bool v) { FStopSent = v; }
  void SetPeerRepeatAddr(uint32_t value) { FPeerRepeatAddr = value; }
  void ReportHardFeature32(uint32_t value) { SetHardFeature32(value); }
  // Also ends the reconnected state.
  void SetCFBufferAmount(uint32_t value);
  // The device was reset: the repeat address is void, the next recovery
  // reports lost data.
  void SetDeviceResetted();
  // The device did not continue where it left off: QX_Err_Reconnected.
  void SetReconnectFailed(bool deviceRestarted, bool bufferCleared);
  // The port's buffers (nothing to set on Linux) and time-outs (read: the
  // total ReadTimeoutMs; write: 20 ms per byte).
  bool SetBufferSize(platform::SerialPort& port);
  bool SetTimeouts(platform::SerialPort& port);

 protected:
  void OnErrorCleared() override;

 private:
  bool CDCOpen(bool clearBuffer);
  bool CDCClose(bool sendStop);
  std::string CDCRead(uint8_t len);
  bool CDCWrite(const std::string& Data);
  bool SendStop();
  bool CDCCheckThreadEnd();
  void RecoverFromUSBError();
  // The command that resumes the stream after a reopen (empty: none).
  std::string ResumeCommand(bool reconnected);
  // Reconnect failed: the stop is out; this object, as the thread's last
  // user, ends it and closes the port, else it leaves the thread.
  void LeaveThreadAfterStop();
  // The close waited (k + 1) x 100 ms and the port thread has not sent the
  // stop command: it goes out from here, before the thread is ended.
  void SendHeldStop(TQX_UsbThread& t);
  // The close's stop command never went out: said in the log.
  void LogStopNotSent();
  // Waits up to k + 1 times 100 ms for CDCCheckThreadEnd.
  void WaitThreadEnd(int k);
  // The CDCClose wait limit k.
  int CloseWaitLimit() const;
  // Ends, joins and closes the thread, unlists it and lets go of it.
  void ForceThreadEnd(const char* logText);
  // Leaves the thread (RemoveDevice) and drops the reference.
  void ReleaseUsbThread();
  void SetUsbThread(std::shared_ptr<TQX_UsbThread> t);
  // "Error open Q+X device "<name>": USB device is already in use".
  std::string InUseText() const;

  // HID link (usb_device_hid.cpp).
  bool HIDOpen();
  bool HIDClose();
  void HIDStartThread();
  void HIDCloseThread();
  // One input report into Fibuf (n bytes). Streaming mode waits for it
  // (wakeOnCommand: until a command is waiting too); tools mode takes only a
  // report that is already waiting (or, for the rest of a message, waits up
  // to ReadTimeoutMs). Nothing waiting and an interrupted wait are no error.
  bool HIDReadOneReport(uint32_t& n, bool wakeOnCommand);
  bool HIDReadReportDump(uint32_t& n, bool wakeOnCommand);
  // One message: Chr(payload length) + payload area.
  bool HIDReadReport(std::string& data);
  THIDReadResult HIDThreadRead(std::string& data);
  std::string HIDReadDirect(uint8_t len);
  std::string HIDReadBuffered(uint8_t len);
  bool HIDWriteReport(const std::string& Data, const std::string& LogHex);
  bool HIDWrite(const std::string& Data);
  // Streaming mode: the HID thread's WriteCommand.
  bool HIDWriteCommand(const std::string& Data);
  // Whether the answer to Data hides a secret (HIDAnswerIsSecret).
  void NoteHIDCommand(const std::string& Data);
  bool CheckHIDThreadEnd();

  const std::string FNickName;
  const std::string FSerialNumber;
  const std::string FProductString;
  const std::string FManufacturerString;
  const uint16_t FPid;
  const uint16_t FVid;

  mutable std::mutex FThreadLock;  // leaf: guards FUsbThread
  std::shared_ptr<TQX_UsbThread> FUsbThread;

  std::atomic<bool> FBufferOverflow{false};
  std::atomic<bool> FTooManyUsers{false};
  std::atomic<bool> FMultiUSB{false};
  std::atomic<bool> FStopSent{false};
  std::atomic<bool> FFirstCommand{false};
  std::atomic<bool> FCloseRequested{false};
  // Link-loss state, kept here for recovery.
  std::atomic<bool> FRecoverNeeded{false};
  std::atomic<bool> FRecoverSlave{false};
  std::atomic<bool> FDeviceResetted{false};
  std::atomic<bool> FSuppressErrorDisconnected{false};
  std::atomic<bool> FSuppressErrorOpen{false};
  std::atomic<bool> FisReconnected{false};
  std::atomic<uint32_t> FReconnectTimeout{kReconnectTimeoutMs};
  std::atomic<uint32_t> FHardFeatureTimeoutMs{THardFeatureRequest::kDefaultTimeoutMs};
  std::atomic<uint32_t> FHeldCommandLimitMs{kHeldCommandLimitMs};
  std::atomic<uint32_t> FReconnectedTick{0};
  bool FSuppressRecoverClose = false;
  bool FRecoverIsRunning = false;
  uint64_t FHIDRetriedPark = 0;  // the HID thread's park the retries belong to
  int FNoAnswerCounter = 0;
  uint32_t FNoAnswerTime = 0;  // steady ticks (GetTicks) of the last attempt; 0: none
  // How the last open of the port (CDC or HID) failed.
  std::atomic<platform::IoFail> FLastOpenFail{platform::IoFail::None};

  // HID link. The device and the buffers are used by the HID thread while it
  // runs, else by the caller; the thread is started after the open and joined
  // before the close.
  std::unique_ptr<platform::HidDevice> FDevHandle;
  std::unique_ptr<THIDThread> FHIDThread;
  uint32_t FInputReportByteLength = 0;
  uint32_t FOutputReportByteLength = 0;
  std::string Fibuf;
  std::string Fobuf;
  uint16_t FSaveColdfireVariable2 = 0xFFFF;
  std::atomic<bool> FHIDFullReport{false};
  std::atomic<bool> FHIDColdfireCleared{false};
  std::atomic<bool> FHIDDoppelterString{false};
  std::string FletzterDebugStr;
  std::string FReadBufferHID;

  TStoreAnswers FStoreAnswers;

  std::function<void(const std::string&)> FCommandWriteHook;
  std::function<void()> FPortCycleHook;
  std::string FCommandBuffer;
  std::atomic<bool> FHIDSecretAnswer{false};
  bool FHIDReadInterrupted = false;  // the reading thread's own
  uint64_t FHIDReportedPark = 0;     // the park of the HID thread already reported
};
