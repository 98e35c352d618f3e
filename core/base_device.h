#pragma once
// TQX_BaseDevice: the abstract connection to one device. Every transport
// (USB, network, serial, CAN, file replay, TCP-fed, simulator) derives from it,
// opens and closes its port, writes commands and feeds what the device sends
// into the object's two rings: the receive ring (reports) and the tools ring
// (answers to tools commands).
//
// The base class holds what every connection shares: the device's identity,
// the error state of the last failed operation, the two rings, the receive
// event, the read rule (blocking or not, with a time-out), the tools-mode
// switch, the command delay window, and the identity, configuration,
// calibration, FHR and binary-capture operations (base_device_identity.cpp).
//
// Ownership: a device is always held by std::shared_ptr and never lives on the
// stack (each ring is 1 MiB). A transport stops and joins its threads in its
// own destructor, before this destructor frees the rings.
//
// Threads: a transport's reader thread writes the rings and may set the error
// state and identity values while the consumer's thread reads, peeks, waits
// and clears. Therefore
//   - single scalars are std::atomic;
//   - the error triple, the identity strings, the ESP version pair, the number
//     format and the delay window sit behind one small per-device leaf mutex
//     (nothing but logging happens while it is held; no virtual call, no ring);
//   - the configuration read (ReadFlash), the FHR read state and the capture
//     file each have their own mutex.
// Subclasses change the error state only through SetError and the
// SetSystemError family.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/circular_buffer.h"
#include "core/number_text.h"
#include "core/qx_types.h"

// Where ReadFHRData sends its FHR read commands and from where the answers
// come back through Check7902Report: the report reader (TQX_ReportDevice)
// implements it. Kept here so the device does not depend on the reader.
class TQX_CommandSink {
 public:
  virtual ~TQX_CommandSink() = default;
  // Sends (or queues) one command; Value may be replaced by an error text.
  virtual TQX_Result SendCommand(std::string& Value) = 0;
};

// A copy of a device's error state, taken in one step.
struct TQX_DeviceError {
  TQX_Result Code = QX_No_Err;
  std::string Message;
  uint32_t SystemLastError = 0;
};

class TQX_BaseDevice {
 public:
  // Length of the configuration block read by ReadFlash.
  static constexpr uint8_t kFlashBlockSize = 76;
  // ReadFlash gives up waiting for the answer after this long.
  static constexpr uint32_t kReadFlashTimeoutMs = 1000;
  static constexpr uint32_t kDefaultReadTimeoutMs = 200;

  // aReceiveEvent: the event every write into the receive ring sets; it is not
  // owned. Without one the device uses the process's shared receive event
  // (SharedReceiveEvent), so a write into any such device's ring wakes every
  // waiter on it. aDoResetEvent goes to both rings.
  TQX_BaseDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent);
  TQX_BaseDevice(const TQX_BaseDevice&) = delete;
  TQX_BaseDevice& operator=(const TQX_BaseDevice&) = delete;
  // Stops the binary capture and frees the rings. Does not close the port:
  // a subclass closes it (and joins its threads) in its own destructor.
  virtual ~TQX_BaseDevice();

  // The one manual-reset event shared by every device created without an
  // event in this process (never a named or cross-process object).
  static std::shared_ptr<TQX_Event> SharedReceiveEvent();

  // ---- Virtual operations (in the order of the original's slots)
  virtual uint32_t GetBufferAmount();      // receive ring Amount
  virtual uint32_t GetBufferHighAmount();  // receive ring HighAmount
  // A change logs "TQX_BaseDevice.SetDeviceStartState: " + the state's name.
  virtual void SetDeviceStartState(TQX_DeviceStartState Value);
  virtual void SetReceivedSec(uint32_t Value);
  virtual void SetReferenceClockError(bool Value);
  virtual uint32_t GetSerialNumberValue();
  // A change logs "TQX_BaseDevice.SetLowLevelLog True|False".
  virtual void SetLowLevelLog(bool Value);
  // True when the device is closed, after recording why in the error state.
  virtual bool CheckDeviceClosed() = 0;
  virtual uint32_t GetPendingCmdsCount();  // 0 here
  // Changes only while the port is closed.
  virtual void SetBlockingIO(bool Value);
  // Logs "TQX_BaseDevice.SetReadTimeoutMs: " + value, then stores it.
  virtual void SetReadTimeoutMs(uint32_t Value);
  // Command delay window (paces commands; see base_device.cpp). Measured with
  // the steady tick counter of the process clock.
  virtual uint32_t GetDelayNextCmdMs();
  virtual void SetDelayNextCmdMs(uint32_t ms);
  virtual void ResetDevice();  // nothing here
  // Clears the error state, then runs OnErrorCleared.
  virtual void QuitError();
  // The error the device reports is a failure it meets again at each try
  // while nothing changes (a refused reconnection tried once a second): the
  // reports read between the tries do not make it news for the log.
  virtual bool FailureRepeats() const { return false; }
  virtual bool ClosePort() = 0;
  virtual bool OpenPort(std::string& ErrorMsg) = 0;
  // Read rule: read len bytes (all or nothing) from the receive ring; when
  // that gives nothing, CheckDeviceClosed, and only when no error is recorded
  // and BlockingIO is set, WaitReceiveEvent and on a signal try once more.
  virtual std::string DeviceRead(uint8_t len);
  virtual std::string DeviceReadAnsi(uint8_t len);
  // Data holds one byte per char. A failed write leaves a non-zero ErrorCode.
  virtual bool DeviceWrite(const std::string& Data) = 0;
  // Tools ring ReadAnsiString(len); never waits.
  virtual std::string ToolsRead(uint8_t len);
  virtual bool ConfirmPeekedData(uint16_t len);
  // Peeks with the read rule.
  virtual std::string PeekAnsi(uint32_t len);
  virtual bool PeekChar(char& Zeichen);
  virtual std::string PeekData(uint32_t len);
  virtual void GetBufferAmounts(uint32_t& amount, uint32_t& highAmount);
  // ---- Frame access for the report readers (one frame per call). Here they
  // are made of the single peeks and reads above, so a subclass that hooks
  // those keeps its call sequence. A transport whose peeks and reads add
  // nothing while the ring holds the bytes overrides them with the one-step
  // *FromRing forms below (adding its own read work).
  using FrameLength = TCircularBuffer::FrameLength;
  using FrameTake = TCircularBuffer::FrameTake;
  // head := PeekData(headLen); when whole, frame := PeekData(frame length)
  // and take decides how many bytes are consumed (ConfirmPeekedData; 0:
  // none), else frame is left short. The one-step form peeks, decides and
  // consumes at once and gives take up to lookAhead bytes after the frame
  // (never here); consuming those counts as a read of them. taken: the bytes
  // consumed. False only when the consume failed (the ring was cleared after
  // the peek).
  virtual bool TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength,
                         uint32_t lookAhead, FrameTake take, void* context, uint32_t& taken);
  // out := PeekAnsi(headLen); when it begins a frame, the frame is read with
  // DeviceReadAnsi (at most 255 bytes) into out; otherwise out keeps the
  // head (nothing consumed).
  virtual void ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength);
  // True when item is this very object.
  virtual bool IsEqual(const TQX_BaseDevice* item) const;
  // The device's display name; "TQX_BaseDevice" here.
  virtual std::string ToString() const;
  // The port's short name: the base name of DevicePath when it is a tty node
  // ("/dev/ttyACM0" -> "ttyACM0"), else empty.
  virtual std::string COMName() const;

  // ---- Other operations
  // Every byte of the tools ring, in pieces of at most 255, until the amount
  // found at the start has been read or a read returns nothing.
  std::string ToolsReadAll();
  // Waits up to ReadTimeoutMs on the receive event. Signalled: true. Time-out:
  // false. Wait error: system error "WaitReceiveEvent: WaitEvent failed",
  // logged, false.
  bool WaitReceiveEvent();
  // Lets ms milliseconds of the process's steady clock pass (in small sleeps),
  // then logs "TQX_BaseDevice.WaitSleep(" + ms + ") finished".
  void WaitSleep(int ms);
  bool IsUSBDevice() const;  // QX_HID or QX_CDC
  void IncReportCounter();
  // While the start state is unknown: a counter report ($08 $70 $16) followed
  // by 4 bytes in ansi decides it (00 00 00 01 cold, else warm). A match with
  // fewer than 4 bytes after it is left for a later block.
  void CheckTimeStampBytes(const std::string& ansi);
  // Null while the serial number is unknown; else a new info owned by the
  // caller (serial number, peer type, HardFeature32).
  std::unique_ptr<TQX_DeviceInfo> GetDeviceInfo() const;

  // ---- Error state
  TQX_Result ErrorCode() const;
  std::string ErrorMessage() const;
  uint32_t SystemLastError() const;
  TQX_DeviceError GetError() const;
  // Reads and clears the error state in one step, then runs OnErrorCleared
  // when there was an error to take.
  TQX_DeviceError takeError();
  // Records an error (code, message); SystemLastError becomes 0.
  void SetError(TQX_Result code, const std::string& msg);
  // Records an error with its own text and the system error number behind it.
  void SetError(TQX_Result code, const std::string& msg, uint32_t systemLastError);
  // Changes only the code; message and SystemLastError stay (an error state
  // that keeps the system error behind a more specific code).
  void SetErrorCode(TQX_Result code);
  // QX_System_Err with message TextHeader + ": (" + LastError + ")=" + TextContent.
  void SetSystemError(uint32_t LastError, const std::string& TextHeader, const std::string& TextContent);
  // The same with the system's text for LastError.
  void SetSystemErrorCode(uint32_t LastError, const std::string& Text);
  // The same for the calling thread's last error number (errno).
  void SetSystemError(const std::string& Text);

  // ---- Properties
  int LogId() const { return FLogId; }
  int MultiId() const { return FMultiId; }
  std::string DevicePath() const;
  TQX_DeviceType DevType() const { return FDevType.load(); }
  TQX_PeerType PeerType() const { return FPeerType.load(); }
  int FirmwareVersionNumber() const { return FFirmwareVersionNumber.load(); }
  uint8_t FlagVersion() const { return FFlagVersion.load(); }
  TQX_FPGAType FPGAtype() const { return FFPGAtype.load(); }
  std::string FPGAVersion() const;
  uint16_t HardFeature() const { return FHardFeature.load(); }
  uint32_t HardFeature32() const { return FHardFeature32.load(); }
  std::string UserConnected() const;
  std::string FlashVariables() const;
  int StatusReadFlash() const { return FStatusReadFlash.load(); }
  bool HasCommandList() const { return FHasCommandList.load(); }
  TCircularBuffer& ReceiveBuffer() { return *FReceiveBuffer; }
  TCircularBuffer& ToolsBuffer() { return *FToolsBuffer; }
  TQX_Event* ReceiveEvent() const { return FReceiveEvent; }
  bool SerialNumberRead() const { return FSerialNumberRead.load(); }
  bool BinSaveRawData() const { return FBinSaveRawData.load(); }
  uint32_t CFBufferAmount() const { return FCFBufferAmount.load(); }
  uint32_t PeerRepeatAddr() const { return FPeerRepeatAddr.load(); }
  uint8_t RegisterID() const { return FUserID.load(); }  // the slot asked for at open
  uint32_t ReportCounter() const { return FReportCounter.load(); }

  bool ForcedClose() const { return FForcedClose.load(); }
  void SetForcedClose(bool v) { FForcedClose = v; }
  bool Opt7019() const { return FOpt7019.load(); }
  void SetOpt7019(bool v) { FOpt7019 = v; }
  TFormatSettings FormatSettings() const;
  void SetFormatSettings(const TFormatSettings& v);

  uint32_t BufferAmount() { return GetBufferAmount(); }
  uint32_t BufferHighAmount() { return GetBufferHighAmount(); }
  uint32_t SerialNumberValue() { return GetSerialNumberValue(); }
  uint32_t PendingCmdsCount() { return GetPendingCmdsCount(); }
  // Open, or data still waiting in the receive ring.
  bool PortIsOpened();
  // The receive ring's read-and-clear BufferCleared.
  bool ReceiveBufferCleared();
  // Read: the slot the device reported. Write: the slot to ask for at open,
  // 1..4, anything else stores 255 (none).
  uint8_t UserID() const { return FCFuserID.load(); }
  void SetUserID(uint8_t Value);
  bool ContextTool() const { return FContextTool.load(); }
  // Tools mode. A change closes the port and opens it again when it was open
  // (a network device is force-closed); see base_device.cpp.
  void SetContextTool(bool Value);
  bool DemoData() const { return FDemoData.load(); }
  // A change logs and clears the receive ring.
  void SetDemoData(bool Value);
  bool DoResetEvent() const { return FDoResetEvent.load(); }
  void SetDoResetEvent(bool Value);  // the field and both rings
  TQX_DeviceStartState DeviceStartState() const { return FDeviceStartState.load(); }
  uint32_t ReceivedSec() const { return FReceivedSec.load(); }
  bool ReferenceClockError() const { return FReferenceClockError.load(); }
  bool LowLevelLog() const { return FLowLevelLog.load(); }
  bool BlockingIO() const { return FBlockingIO.load(); }
  uint32_t ReadTimeoutMs() const { return FReadTimeoutMs.load(); }
  int CalibFactorFloatToInt() const { return FCalibFactorFloatToInt.load(); }

  // ---- Identity setters (base_device_identity.cpp); each logs a change
  // with " old=" and ", new=".
  void SetSerialNumberValue(uint32_t Value);
  void SetCFUserID(uint8_t Value);  // the slot the device reported; always logs
  void SetHardFeature(uint16_t Value);
  // Also moves the low 16 bits into HardFeature when they differ.
  void SetHardFeature32(uint32_t Value);
  // For an ESP peer also FlagVersion (1 from version 114).
  void SetFirmwareVersionNumber(int Value);
  void SetESPFirmwareVersion(int aMajor, int aMinor);
  void GetESPFirmwareVersion(int& aMajor, int& aMinor) const;  // -1 while unknown
  // Values <= 0 are refused (logged as an error).
  void SetCalibFactorFloatToInt(int Value);
  // "YYMMDD.CC": derives FPGAtype (see base_device_identity.cpp).
  void SetFFPGAVersion(const std::string& Value);
  // The device's 16-byte user table -> "Connected: " + four entries.
  void SetUserConnected(const std::string& ansi);

  // ---- Configuration read (ColdFire on CDC or network, firmware >= 19)
  // One step of the state machine 0 (send) -> 1 (take) / 2 (wait) -> 3 (done).
  // Serialised per device: waits for another thread's step.
  void ReadFlash();
  // The same, but returns false at once, doing nothing, while another thread
  // is inside ReadFlash (for a port thread that holds its own lock).
  bool TryReadFlash();

  // ---- Calibration and FHR settings (tools commands)
  // 24 values separated by ";", scaled by CalibFactorFloatToInt; True only
  // when they were all valid and the write went out.
  bool SetCalibrationDataString(const std::string& Data);
  // FHR settings text (TFHRSettings form), written as four 128-byte slices;
  // False on a bad text or a failed slice write.
  bool SetFHRDataString(const std::string& Data);
  // Asks Sender for the next FHR slice; Sender's answers (report 7902) must
  // come back through Check7902Report, on Sender's thread.
  bool ReadFHRData(TQX_CommandSink* Sender);
  // Takes the payload of one 7902 report; returns the report text once the
  // settings are complete ("7902; " + settings), or the hex form of another
  // answer, or empty while slices are outstanding.
  std::string Check7902Report(const std::string& BinaryString);

  // ---- Binary capture (reader threads call SaveBinaryData while the caller
  // may start or stop: one mutex guards the file)
  bool StartSaveBinaryData(const std::string& filename);
  bool StopSaveBinaryData();
  void SaveBinaryData(const char* buffer, int count);
  void SaveBinaryData(const std::string& data) { SaveBinaryData(data.data(), static_cast<int>(data.size())); }

 protected:
  // Runs after QuitError or takeError cleared the error state, outside every
  // lock. Subclasses put their own error-related resets here.
  virtual void OnErrorCleared() {}

  // A check that a read loop repeats without bound (a lost link retried, a
  // closed or ended device asked again): what it logs is written only when it
  // differs from what the repeat before it logged. ForgetRepeat makes the
  // next repeat write whole (a new loss).
  void QuietRepeat(const std::function<void()>& check);
  void ForgetRepeat();

  void SetDevicePath(const std::string& v);
  void SetFlashVariables(const std::string& v);
  // One locked ring step while the ring holds the frame; otherwise the
  // single-call forms above with their read rule (and the subclass's hooks).
  bool TakeFrameFromRing(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength,
                         uint32_t lookAhead, FrameTake take, void* context, uint32_t& taken);
  void ReadFrameFromRing(std::string& out, uint32_t headLen, FrameLength frameLength);

  const int FLogId;
  const int FMultiId;
  std::mutex FRepeatLock;
  std::string FRepeatLines;  // what the last QuietRepeat logged
  std::atomic<TQX_DeviceType> FDevType{QX_Serial};  // set by the subclass's constructor
  std::atomic<TQX_PeerType> FPeerType{ptUnknown};
  std::atomic<bool> FContextTool{false};
  std::atomic<TQX_DeviceStartState> FDeviceStartState{ds_unknown};
  std::atomic<bool> FReferenceClockError{false};
  std::atomic<uint8_t> FUserID{255};
  std::atomic<int> FFirmwareVersionNumber{0};
  std::atomic<uint8_t> FFlagVersion{0};
  std::atomic<uint16_t> FHardFeature{0};
  std::atomic<uint32_t> FHardFeature32{0};
  std::atomic<bool> FOpt7019{false};
  std::atomic<bool> FDemoData{false};
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<bool> FDoResetEvent{false};
  std::atomic<uint32_t> FReceivedSec{0};
  std::atomic<bool> FSerialNumberRead{false};
  std::atomic<uint32_t> FCFBufferAmount{0};
  std::atomic<uint8_t> FCFuserID{255};
  std::atomic<uint32_t> FPeerRepeatAddr{0};
  std::atomic<uint32_t> FReportCounter{0};
  std::atomic<uint32_t> FSerialNumberValue{0xFFFFFFFFu};
  std::atomic<bool> FPortIsOpened{false};
  std::atomic<bool> FForcedClose{false};
  std::atomic<bool> FBlockingIO{false};
  std::atomic<bool> FHasCommandList{false};
  std::atomic<uint32_t> FReadTimeoutMs{kDefaultReadTimeoutMs};
  std::atomic<int> FCalibFactorFloatToInt{0};
  std::atomic<TQX_FPGAType> FFPGAtype{ft_unknown};
  // Read and write strategies a subclass chooses at open (used by it only).
  TQX_Read FRead;
  TQX_Write FWrite;

 private:
  void readFlashStep();
  void readFlashTake();
  bool readFHRDataLocked(TQX_CommandSink* Sender);
  void resetFHRRead();
  std::string fhrResultLocked(const char* logText);

  // Leaf lock: error triple, identity strings, ESP version pair, number
  // format, delay window. Only logging while it is held.
  mutable std::mutex FStateLock;
  // Written under FStateLock with the rest of the triple; ErrorCode reads it
  // without the lock (readers ask for it on every frame).
  std::atomic<TQX_Result> FErrorCode{QX_No_Err};
  std::string FErrorMessage;
  uint32_t FSystemLastError = 0;
  std::string FDevicePath;
  std::string FFPGAVersion;
  std::string FUserConnected;
  std::string FFlashVariables;
  int FFirmwareVersionMajor = -1;
  int FFirmwareVersionMinor = -1;
  TFormatSettings FFormatSettings;
  uint32_t FDelayNextCmdMs = 0;
  uint32_t FDelayNextCmdStartTime = 0;  // GetTicks at the window's start

  // Configuration read.
  std::mutex FReadFlashLock;
  std::atomic<int> FStatusReadFlash{0};
  uint8_t FReadFlashBlockSize = 0;
  uint32_t FTickReadFlash = 0;

  // FHR read (re-entered: Check7902Report asks for the next slice).
  std::recursive_mutex FFHRLock;
  TQX_CommandSink* FFHRSender = nullptr;
  int FFHRReadCount = 0;
  int FFHRReadCountLast = -1;
  TFHRSettings FFHRReadSettings;

  // Binary capture.
  std::mutex FBinLock;
  std::unique_ptr<std::ofstream> FBinDataStream;
  std::atomic<bool> FBinSaveRawData{false};

  // The receive event: the caller's (not owned) or the shared one, of which
  // the device then holds a reference (FFreeReceiveEvent) until it is freed.
  bool FFreeReceiveEvent = false;
  std::shared_ptr<TQX_Event> FSharedEvent;
  TQX_Event* FReceiveEvent = nullptr;
  std::unique_ptr<TCircularBuffer> FReceiveBuffer;
  std::unique_ptr<TCircularBuffer> FToolsBuffer;
};
