#pragma once
// TQX_UsbDevice: a device of the maker reached over USB, as a TQX_BaseDevice.
// Type QX_CDC: a USB virtual serial port with a ColdFire or an ESP controller
// behind it, served by the port thread TQX_UsbThread (usb_thread.h). Type
// QX_HID: a HID device (always a ColdFire); its link is not part of this
// build yet, so opening one fails with a clear error.
//
// Discovery (usb_enum.h) creates objects with the identity read from udev;
// the engine and measurement sources clone them and open, write, read and
// close them. Always hold one in std::shared_ptr (the rings are 1 MiB each).
//
// Opening (OpenPort) happens in the mode ContextTool gives:
// - streaming mode: the port thread runs, sends queued commands and fills the
//   receive and tools rings; the start command is $BE + Chr(slot - 1) (or $BE
//   without a requested slot);
// - tools mode: no thread runs; every write goes out at once and every read
//   pulls one unit from the port on the caller's thread. The start command is
//   $85 $10 (an ESP device gets $BE ... first, then $85 $10 after 100 ms).
// An ESP device is multi-user: up to four objects share one port, one per
// user slot. A second object for a single-user device that is open in this
// program is refused (QX_TooManyUser, "Error open Q+X device "<name>": USB
// device is already in use").
//
// Commands: DeviceWrite puts a length byte in front (commands over 255 bytes
// are refused with "CMD too long (<n>)", QX_Err_BadFormat). The first
// version command ($01, $80, $81) written to a new ESP object is not sent
// (the device sends its version when the stream starts); the write succeeds.
//
// Closing (ClosePort, also from the destructor) sends the stop command $85
// $60 (in tools mode $85 $11 first), lets the port thread end and joins it,
// and closes the port when this was its last object.
//
// Threads: the object's operations run on one caller thread at a time; the
// port thread calls the state setters below concurrently (atomics, and the
// base class's locked error state).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base_device.h"
#include "platform/io_fail.h"

namespace platform {
class SerialPort;
}
class TQX_UsbThread;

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
  // CDC: no port thread or its port closed. HID: always.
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
  // The port thread this object uses (null when none).
  std::shared_ptr<TQX_UsbThread> UsbThread() const;

  // ---- Connection (see the top of this file)
  bool OpenPort(std::string& ErrorMsg) override;
  bool ClosePort() override;
  std::string DeviceRead(uint8_t len) override;
  bool DeviceWrite(const std::string& Data) override;
  std::string ToolsRead(uint8_t len) override;
  std::string PeekAnsi(uint32_t len) override;
  bool PeekChar(char& Zeichen) override;
  std::string PeekData(uint32_t len) override;
  uint32_t GetPendingCmdsCount() override;
  // Also sets the port's read time-out again.
  void SetReadTimeoutMs(uint32_t ms) override;
  // Objects sharing a port share the owner's delay window.
  uint32_t GetDelayNextCmdMs() override;
  void SetDelayNextCmdMs(uint32_t ms) override;
  // True when the port thread has ended (or is gone), after recording why:
  // QX_HardwareFault when the device never sent measurement data,
  // QX_WriteError after a write time-out, QX_Err_DataTransferInterrupted
  // after a link loss; QX_Err_ReceiveBufferOverflow when a reader had to
  // clear the ring. Reopening after a link loss comes with link recovery.
  bool CheckDeviceClosed() override;

  // ---- State the port thread reports
  void SetBufferOverflow();
  void SetTooManyUsers();
  void SetMultiUSB();
  void SetStopSent(bool v) { FStopSent = v; }
  void SetPeerRepeatAddr(uint32_t value) { FPeerRepeatAddr = value; }
  void ReportHardFeature32(uint32_t value) { SetHardFeature32(value); }
  // Also ends the reconnected state.
  void SetCFBufferAmount(uint32_t value);
  void SetDeviceResetted();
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
  // Waits up to k + 1 times 100 ms for CDCCheckThreadEnd.
  void WaitThreadEnd(int k);
  // Ends, joins and closes the thread, unlists it and lets go of it.
  void ForceThreadEnd();
  // Leaves the thread (RemoveDevice) and drops the reference.
  void ReleaseUsbThread();
  void SetUsbThread(std::shared_ptr<TQX_UsbThread> t);
  // "Error open Q+X device "<name>": USB device is already in use".
  std::string InUseText() const;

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
  std::atomic<uint32_t> FReconnectedTick{0};
  int FNoAnswerCounter = 0;
  uint32_t FNoAnswerTime = 0;  // steady ticks (GetTicks) of the last attempt; 0: none
};
