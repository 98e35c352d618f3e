/*
 * Implements a USB device that talks either CDC through a shared TQX_UsbThread or HID through a
 * device handle, with a THIDThread outside ContextTool. OpenPort picks the transport by DevType
 * and ContextTool and binds FRead and FWrite to the matching methods, so DeviceRead and
 * DeviceWrite route without further checks; it then sends the start command. ClosePort sends the
 * stop command and takes the transport down. For CDC, CDCClose waits for the stop to be sent and
 * the thread to end, and forces the end when it does not. The shared thread is held through
 * UsbThread and SetUsbThread under FThreadLock, and the destructor releases it.
 */
#include "transports/usb/usb_device.h"

#include <cstdio>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "platform/hid_device.h"
#include "platform/serial_port.h"
#include "transports/usb/hid_thread.h"
#include "transports/usb/usb_thread.h"
#include "transports/usb/usb_vidpid.h"
#include "transports/usb/usb_wire.h"

namespace {

std::string NickNameOf(const std::string& serial) {
  const size_t at = serial.find('_');
  // Returns the text after the first underscore, and nothing when there is none or it is the first
  // character: "AB_Lab" gives "Lab", "_Lab" gives "".
  return at != std::string::npos && at >= 1 ? serial.substr(at + 1) : std::string();
}

// How long SendStop waits for the end-of-download command to leave the queue.
constexpr int kSendStopQueueWaitMs = 1000;

}  // namespace

// ---- Construction -------------------------------------------------------------------------

TQX_UsbDevice::TQX_UsbDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent)
    : TQX_UsbDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, QX_CDC, std::string(), 0, 0, std::string()) {}

TQX_UsbDevice::TQX_UsbDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                             TQX_DeviceType aDevType, const std::string& aDevicePath, uint16_t aVid, uint16_t aPid,
                             const std::string& aSerialNumber, const std::string& aProduct,
                             const std::string& aManufacturer)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent),
      FNickName(NickNameOf(aSerialNumber)),
      FSerialNumber(aSerialNumber),
      FProductString(aProduct),
      FManufacturerString(aManufacturer),
      FPid(aPid),
      FVid(aVid) {
  FDevType = aDevType;
  SetDevicePath(aDevicePath);
  FStoreAnswers.SetLog(aLogId, "TQX_UsbThread.ReadESP");
  // Peers with the ptESP ids are flagged MultiUSB and use a 100 ms read timeout; every other id is
  // taken as ptColdfire.
  if (IsEspVidPid(aVid, aPid)) {
    FPeerType = ptESP;
    FMultiUSB = true;
    FReadTimeoutMs = 100;
  } else {
    FPeerType = ptColdfire;
  }
  // Only a ptESP peer starts with FFirstCommand set, which makes CDCWrite swallow its first
  // version command.
  FFirstCommand = FPeerType.load() == ptESP;
}

TQX_UsbDevice::TQX_UsbDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                             const TQX_UsbDevice& aClone)
    : TQX_UsbDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, aClone.DevType(), aClone.DevicePath(),
                    aClone.FVid, aClone.FPid, aClone.FSerialNumber, aClone.FProductString,
                    aClone.FManufacturerString) {}

TQX_UsbDevice::~TQX_UsbDevice() {
  // ClosePort sends the stop command through the transport, which must still exist, so it comes
  // before the releases.
  ClosePort();
  // Whatever path the close took, no thread may keep this object.
  ReleaseUsbThread();
  HIDCloseThread();
  HIDClose();
}

// ---- Identity -------------------------------------------------------------------------------

std::string TQX_UsbDevice::PortDisplayName() const {
  std::string name;
  if (!FNickName.empty()) {
    name = FNickName;
  } else if (!FSerialNumber.empty()) {
    name = "USB: " + FSerialNumber;
  } else {
    std::string path = DevicePath();
    // Drops the leading four-character device prefix from the path for display.
    if (path.rfind("\\\\.\\", 0) == 0) path.erase(0, 4);
    name = "USB: " + path;
  }
  if (IsBootLoader()) name += " (" + FProductString + ")";
  return UsbLogText(name);
}

std::string TQX_UsbDevice::SerialNumberPart() const {
  const size_t at = FSerialNumber.find('_');
  return at != std::string::npos && at >= 1 ? FSerialNumber.substr(0, at) : FSerialNumber;
}

uint32_t TQX_UsbDevice::GetSerialNumberValue() {
  const std::string part = SerialNumberPart();
  uint32_t value = 0xFFFFFFFFu;
  // A part equal to "V1.0" or containing "ZEB2" is not parsed and gives 0xFFFFFFFF without an
  // error. Any other part that fails ParseHex32 logs an error and gives the same value.
  if (part != "V1.0" && part.find("ZEB2") == std::string::npos && !ParseHex32(part, value)) {
    LogError(FLogId, "UsbDevice.GetSerialNumberValue: not a LongWord: " + UsbLogText(part));
    value = 0xFFFFFFFFu;
  }
  FSerialNumberValue = value;
  return value;
}

bool TQX_UsbDevice::IsBootLoader() const {
  if (FPid == 4) return true;
  return FPid == ActiveUsbIds().SharedHidBootPid && FProductString.find("Bootloader") != std::string::npos;
}

bool TQX_UsbDevice::IsEqual(const TQX_BaseDevice* item) const {
  if (item == this) return true;
  const auto* other = dynamic_cast<const TQX_UsbDevice*>(item);
  return other && other->DevicePath() == DevicePath();
}

bool TQX_UsbDevice::HandleClosed() const {
  // HID counts as closed when no handle is open; CDC counts as closed when no shared thread is
  // held or its port is not open.
  if (DevType() != QX_CDC) return !FDevHandle || !FDevHandle->isOpen();
  auto t = UsbThread();
  return !t || !t->GetUSBOpened();
}

std::string TQX_UsbDevice::ToString() const {
  std::string s =
      DeviceTypeToString(DevType()) + ": User/CF=" + IntToText(FUserID.load()) + "/" + IntToText(FCFuserID.load());
  if (!FNickName.empty())
    s += ", Friendly=" + UsbLogText(FNickName);
  else
    s += ", VID=" + IntToHex(FVid, 4) + ", PID=" + IntToHex(FPid, 4) + ", Serialnumber=" + UsbLogText(FSerialNumber) +
         ", Path=" + UsbLogText(DevicePath()) + ", PeerType=" + PeerTypeToString(PeerType());
  if (FPortIsOpened.load()) s += ", PortIsOpened";
  return s;
}

std::string TQX_UsbDevice::ToUserString() const {
  return PortDisplayName() + ": User/CF=" + IntToText(FUserID.load()) + "/" + IntToText(FCFuserID.load()) +
         ", MultiUSB=" + BoolText(FMultiUSB.load()) + ", TooManyUsers=" + BoolText(FTooManyUsers.load());
}

bool TQX_UsbDevice::ReadHardFeatureRequested() const {
  auto t = UsbThread();
  return t && t->ReadHardFeatureRequested();
}

bool TQX_UsbDevice::HardFeatureAnswerOwed() const { return FStoreAnswers.HardFeatureOwed(); }

std::shared_ptr<TQX_UsbThread> TQX_UsbDevice::UsbThread() const {
  std::lock_guard<std::mutex> lock(FThreadLock);
  return FUsbThread;
}

void TQX_UsbDevice::SetUsbThread(std::shared_ptr<TQX_UsbThread> t) {
  std::shared_ptr<TQX_UsbThread> old;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    old = std::move(FUsbThread);
    FUsbThread = std::move(t);
  }
  // `old` goes here, outside the lock: freeing a thread joins it.
}

void TQX_UsbDevice::ReleaseUsbThread() {
  auto t = UsbThread();
  if (!t) return;
  // The thread drops its reference to this object before ours is cleared.
  t->RemoveDevice(this);
  SetUsbThread(nullptr);
}

std::string TQX_UsbDevice::InUseText() const {
  return "Error open Q+X device \"" + PortDisplayName() + "\": USB device is already in use";
}

// ---- Open ------------------------------------------------------------------------------------

bool TQX_UsbDevice::OpenPort(std::string& ErrorMsg) {
  ClosePort();
  Log(FLogId, "TQX_UsbDevice.OpenPort " + ToString() + (FBlockingIO.load() ? " (BlockingIO)" : ""));
  ErrorMsg.clear();
  // Session values are reset before the open, so a failed open keeps none from the last session.
  FCFuserID = 255;
  FCFBufferAmount = 0;
  // A new session: no answer of the last one is owed or wanted.
  FStoreAnswers.Reset();

  const bool hid = DevType() != QX_CDC;
  const bool open = hid ? HIDOpen() : CDCOpen(true);
  // FPortIsOpened follows the handle open before the start command is written; a failing start
  // resets it below.
  FPortIsOpened = open;
  if (!open) {
    // Another program (or another open file) holds the device.
    if (hid && FLastOpenFail.load() == platform::IoFail::InUse)
      SetError(QX_System_Err, InUseText(), SystemLastError());
    ErrorMsg = ErrorMessage();
    return false;
  }
  if (hid) {
    // ContextTool reads and writes the HID handle directly with no command list. Otherwise a
    // THIDThread buffers reads into the ring and queues writes.
    if (ContextTool()) {
      FHasCommandList = false;
      FRead = [this](uint8_t len) { return HIDReadDirect(len); };
      FWrite = [this](const std::string& data) { return HIDWrite(data); };
    } else {
      FHasCommandList = true;
      HIDStartThread();
      FRead = [this](uint8_t len) { return HIDReadBuffered(len); };
      FWrite = [this](const std::string& data) { return HIDWriteCommand(data); };
    }
  } else {
    FRead = [this](uint8_t len) { return CDCRead(len); };
    FWrite = [this](const std::string& data) { return CDCWrite(data); };
    FHasCommandList = true;
  }

  const bool esp = PeerType() == ptESP;
  const std::string start = UsbStartCommand(DevType(), PeerType(), ContextTool(), FUserID.load(), IsBootLoader());
  // An empty start command skips the start and the ptESP steps alike.
  if (!start.empty()) {
    if (!DeviceWrite(start)) {
      // Nothing stays open behind a port that counts as closed.
      FCloseRequested = true;
      if (hid) {
        HIDCloseThread();
        HIDClose();
      } else {
        CDCClose(false);
      }
      FCloseRequested = false;
      FPortIsOpened = false;
      ErrorMsg = "Can not write to device";
      return false;
    }
    if (esp) {
      if (ContextTool()) {
        WaitSleep(100);
        Log(FLogId, "TQX_UsbDevice.OpenPort ESP ContextTool");
        DeviceWrite(UsbToolsStartCommand());
      }
      auto t = UsbThread();
      // Only the thread's owner device asks for the hard feature, and only when none is known yet.
      if (t && t->IsOwner(this)) {
        if (HardFeature32() != 0) {
          Log(FLogId, "TQX_UsbDevice.OpenPort ESP HardFeature=0x" + IntToHex(HardFeature32(), 8));
        } else {
          Log(FLogId, "TQX_UsbDevice.OpenPort ESP -> read HardFeature");
          WaitSleep(100);
          t->RequestHardFeature();
        }
      }
    }
  }
  Log(FLogId, "### Device opened " + ToString() + " ###");
  return true;
}

bool TQX_UsbDevice::CDCOpen(bool clearBuffer) {
  Log(FLogId, std::string("TQX_UsbDevice.CDCOpen clearBuffer=") + BoolText(clearBuffer) +
                  ", ContextTool=" + BoolText(ContextTool()));
  if (clearBuffer) ReceiveBuffer().Clear();
  // In ContextTool mode no CDC thread may exist yet, for this device or any other.
  if (ContextTool() && TQX_UsbThreadList::Count() > 0) {
    SetError(QX_DLL_internalError, "No other USB connection allowed");
    return false;
  }
  FLastOpenFail = platform::IoFail::None;
  auto t = TQX_UsbThreadList::GetThread(this, ContextTool());
  if (!t) {
    LogError(FLogId, "TQX_UsbDevice.CDCOpen Thread=nil -> TooManyUser");
    SetError(QX_TooManyUser, InUseText());
    return false;
  }
  SetUsbThread(t);
  // A thread already terminated cannot serve this device; its OpenFail reason is kept in
  // FLastOpenFail.
  if (t->Terminated()) {
    LogError(FLogId, "TQX_UsbDevice.CDCOpen Thread.Terminated");
    FLastOpenFail = t->OpenFail();
    if (t->IsOwner(this)) {
      // Another program (or another open file) holds the port; the open's
      // error number stays behind the text.
      if (t->OpenFail() == platform::IoFail::InUse) SetError(QX_System_Err, InUseText(), SystemLastError());
      Log(FLogId, "Free CDC Thread");
      // Only the owner takes the thread out of the list; other devices just let go below.
      TQX_UsbThreadList::RemoveThread(t);
    }
    // A joiner of an ended thread leaves it again.
    ReleaseUsbThread();
    return false;
  }
  if (ErrorCode() == QX_No_Err) return true;
  // An earlier error nobody has read yet: the open fails (as before), and the
  // thread forgets this object.
  ReleaseUsbThread();
  return false;
}

// ---- Close -----------------------------------------------------------------------------------

bool TQX_UsbDevice::ClosePort() {
  const bool wasOpen = FPortIsOpened.load();
  // Nothing is done when the port is closed and no recovery is pending, so a second close returns
  // true at once.
  if (!wasOpen && !FRecoverNeeded.load()) return true;
  Log(FLogId, "### Close Device " + ToString() + " ###");
  FCloseRequested = true;
  bool result = true;
  if (DevType() == QX_CDC) {
    result = CDCClose(wasOpen);
  } else {
    // A device that is not open (a recovery is pending) gets no stop command.
    if (wasOpen && !IsBootLoader()) SendStop();
    HIDCloseThread();
    result = HIDClose();
  }
  FCloseRequested = false;
  FPortIsOpened = false;
  // The object address goes into the log to tell apart instances with the same description.
  char self[32];
  std::snprintf(self, sizeof self, "%p", static_cast<const void*>(this));
  Log(FLogId, "### Device Closed " + ToString() + ", Self=" + self + " ###");
  return result;
}

bool TQX_UsbDevice::SendStop() {
  bool result = true;
  if (ContextTool() && !IsBootLoader()) {
    // In ContextTool mode the end-of-download command goes first and must leave the queue before
    // the stop command is written. The wait gives up after 200 polls of 5 ms.
    result = DeviceWrite(UsbEndOfDownloadCommand());
    // Bounded: a thread that ended keeps its queue.
    for (int waited = 0; result && GetPendingCmdsCount() > 0 && waited < kSendStopQueueWaitMs; waited += 5)
      WaitSleep(5);
  }
  // The stop command is written only when the end-of-download step succeeded.
  if (result) result = DeviceWrite(UsbStopCommand());
  return result;
}

void TQX_UsbDevice::WaitThreadEnd(int k) {
  // Checks up to k + 1 times with a 100 ms sleep after each, then once more. k = 4 gives five
  // sleeps, about 500 ms, and six checks.
  for (int remaining = k + 1; remaining > 0; --remaining) {
    if (CDCCheckThreadEnd()) return;
    Log(FLogId, "Thread still running, retry(" + IntToText(remaining) + ") wait...");
    WaitSleep(100);
  }
  CDCCheckThreadEnd();
}

int TQX_UsbDevice::CloseWaitLimit() const {
  // A ptESP peer at its 100 ms timeout gives 1 * 10 = 10 steps, and another peer at 1000 ms gives
  // 10 * 2 = 20. A timeout under 100 ms gives 0, which leaves one step in each wait loop.
  return static_cast<int>(ReadTimeoutMs() / 100) * (PeerType() == ptESP ? 10 : 2);
}

// Terminates the thread, closes its port, takes it out of the list and lets go of it, so nothing
// keeps running on this object.
void TQX_UsbDevice::ForceThreadEnd(const char* logText) {
  auto t = UsbThread();
  if (!t) return;
  LogError(FLogId, logText);
  t->Terminate();
  t->CloseUSB();
  TQX_UsbThreadList::RemoveThread(t);
  ReleaseUsbThread();
}

bool TQX_UsbDevice::CDCClose(bool sendStop) {
  if (HandleClosed() && !FRecoverNeeded.load()) {
    // An ended thread whose port is closed still has to let go of us.
    if (UsbThread()) CDCCheckThreadEnd();
    return true;
  }
  bool result = true;
  if (sendStop) {
    WaitSleep(10);
    // FStopSent is cleared before SendStop, so the waits below see only a value set after this
    // send.
    FStopSent = false;
    result = SendStop();
  }
  const int k = CloseWaitLimit();
  auto t = UsbThread();
  if (MultiUSB()) {
    if (sendStop) {
      // Waits up to k + 1 steps of 100 ms for FStopSent, then has the thread send a stop still
      // held for this device.
      for (int remaining = k + 1; remaining > 0 && !FStopSent.load(); --remaining) {
        Log(FLogId, "TQX_UsbDevice.CDCClose MultiUSB wait StopSent, retry(" + IntToText(remaining) + ")");
        WaitSleep(100);
      }
      if (t && !FStopSent.load()) SendHeldStop(*t);
      Log(FLogId, "TQX_UsbDevice.CDCClose MultiUSB end procedure");
      LogStopNotSent();
    }
    FStopSent = false;
    if (!t) return result;
    // RemoveDevice returning 0 means this was the last device on the shared thread, so its port is
    // closed and the thread ended. Otherwise only this device's reference is dropped.
    if (t->RemoveDevice(this) == 0) {
      Log(FLogId, "TQX_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
      if (ContextTool()) {
        Log(FLogId, "TQX_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
        t->CloseUSB();
        t->Terminate();
      }
      FRecoverNeeded = false;
      WaitThreadEnd(k);
      // Still held: end it, close the port and free it.
      if (UsbThread()) ForceThreadEnd("TQX_UsbDevice.CDCClose: thread <> nil -> terminate");
    } else {
      SetUsbThread(nullptr);
    }
    return result;
  }
  // Without MultiUSB the thread serves this device alone, so it is closed and must end before this
  // returns.
  Log(FLogId, "CDCClose: Close Handle after Thread End");
  if (t && ContextTool()) {
    Log(FLogId, "TQX_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
    t->CloseUSB();
    t->Terminate();
  }
  FRecoverNeeded = false;
  if (t) t->Close();
  WaitThreadEnd(k);
  // A device that keeps sending, or a stop command held back, would leave the
  // thread running on an object that is about to go.
  if (auto running = UsbThread()) {
    if (sendStop) SendHeldStop(*running);
    // The local reference goes first, so the last one is dropped inside ForceThreadEnd rather than
    // at the end of this block.
    running.reset();
    ForceThreadEnd("TQX_UsbDevice.CDCClose: thread <> nil -> terminate");
  }
  if (sendStop) LogStopNotSent();
  return result;
}

void TQX_UsbDevice::SendHeldStop(TQX_UsbThread& t) {
  // A warning is logged only when the thread reports that it sent a stop still queued for this
  // device.
  if (t.SendQueuedStop(this))
    LogWarning(FLogId, "TQX_UsbDevice.CDCClose: stop command still queued -> sent by the close");
}

void TQX_UsbDevice::LogStopNotSent() {
  if (!FStopSent.load())
    LogError(FLogId, "TQX_UsbDevice.CDCClose: stop command not sent");
}

// ---- Write and read ----------------------------------------------------------------------

bool TQX_UsbDevice::DeviceWrite(const std::string& Data) {
  // An empty FWrite means OpenPort has not bound a transport.
  if (FWrite) return FWrite(Data);
  SetError(QX_WriteError, "Error write Q+X device \"" + PortDisplayName() + "\": port not open");
  return false;
}

bool TQX_UsbDevice::CDCWrite(const std::string& Data) {
  auto t = UsbThread();
  if (!t) {
    if (ErrorCode() == QX_No_Err)
      SetError(QX_WriteError, "Error write Q+X device \"" + PortDisplayName() + "\": port not open");
    return false;
  }
  // A ptESP peer treats the first version command after construction as written without sending
  // it.
  if (PeerType() == ptESP && FFirstCommand.load() && IsVersionCommand(Data)) {
    Log(FLogId, "TQX_UsbDevice.CDCWrite(" + RedactedCommandHex(Data, 0) + "): ignore first version command");
    FFirstCommand = false;
    return true;
  }
  std::string framed, error;
  // UsbFrameCommand adds the length byte and fails for a command over 255 bytes, which is reported
  // as a format error.
  if (!UsbFrameCommand(Data, framed, error)) {
    SetError(QX_Err_BadFormat, error);
    LogError(FLogId, "TQX_UsbDevice.CDCWrite " + error);
    return false;
  }
  t->AddCommand(framed, this);
  // On a terminated thread, Write is called here directly and the device's error code decides the
  // result.
  if (t->Terminated()) {
    t->Write();
    if (ErrorCode() != QX_No_Err) {
      LogError(FLogId, "TQX_UsbDevice.CDCWrite after Thread terminated: " + ErrorMessage());
      return false;
    }
    return true;
  }
  // In ContextTool mode the write runs here and now. On a failure, the thread's message becomes
  // the device error if none is set, and the thread is checked for its end.
  if (ContextTool() && !t->Write()) {
    if (ErrorCode() == QX_No_Err) SetError(QX_System_Err, t->ErrorMessage());
    CDCCheckThreadEnd();
    return false;
  }
  return true;
}

std::string TQX_UsbDevice::DeviceRead(uint8_t len) {
  if (FRead) return FRead(len);
  return TQX_BaseDevice::DeviceRead(len);
}

std::string TQX_UsbDevice::CDCRead(uint8_t len) {
  std::string r = TQX_BaseDevice::DeviceRead(len);
  // In ContextTool mode an empty result triggers one thread Read and one retry; other modes return
  // what the buffer holds.
  if (r.empty() && ContextTool())
    if (auto t = UsbThread(); t && t->Read()) r = TQX_BaseDevice::DeviceRead(len);
  return r;
}

std::string TQX_UsbDevice::PeekAnsi(uint32_t len) {
  std::string r = TQX_BaseDevice::PeekAnsi(len);
  if (r.empty() && ContextTool())
    if (auto t = UsbThread(); t && t->Read()) r = TQX_BaseDevice::PeekAnsi(len);
  return r;
}

bool TQX_UsbDevice::PeekChar(char& Zeichen) {
  if (TQX_BaseDevice::PeekChar(Zeichen)) return true;
  if (ContextTool())
    if (auto t = UsbThread(); t && t->Read()) return TQX_BaseDevice::PeekChar(Zeichen);
  return false;
}

std::string TQX_UsbDevice::PeekData(uint32_t len) {
  std::string r = TQX_BaseDevice::PeekData(len);
  if (r.empty() && ContextTool())
    if (auto t = UsbThread(); t && t->Read()) r = TQX_BaseDevice::PeekData(len);
  return r;
}

bool TQX_UsbDevice::TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength,
                              uint32_t lookAhead, FrameTake take, void* context, uint32_t& taken) {
  // ContextTool reads through the base class's frame reader; every other mode takes frames from
  // the ring.
  if (ContextTool()) return TQX_BaseDevice::TakeFrame(head, frame, headLen, frameLength, lookAhead, take, context, taken);
  return TakeFrameFromRing(head, frame, headLen, frameLength, lookAhead, take, context, taken);
}

void TQX_UsbDevice::ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) {
  if (ContextTool())
    TQX_BaseDevice::ReadFrame(out, headLen, frameLength);
  else
    ReadFrameFromRing(out, headLen, frameLength);
}

std::string TQX_UsbDevice::ToolsRead(uint8_t len) {
  // HID tools reads go straight to DeviceRead. CDC first reads pending flash when StatusReadFlash
  // reports 1 or 2.
  if (DevType() == QX_HID) return DeviceRead(len);
  const int flash = StatusReadFlash();
  if (flash == 1 || flash == 2) {
    Log(FLogId, "UsbDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  if (ContextTool())
    if (auto t = UsbThread()) t->Read();
  return TQX_BaseDevice::ToolsRead(len);
}

uint32_t TQX_UsbDevice::GetPendingCmdsCount() {
  auto t = UsbThread();
  int n = 0;
  // The shared CDC thread's queue is counted when one is held, else the HID thread's outside
  // ContextTool; with neither the count is 0.
  if (t)
    n = t->GetPendingCmdsCount();
  else if (!ContextTool() && FHIDThread)
    n = FHIDThread->GetPendingCmdsCount();
  if (n != 0) Log(FLogId, "UsbDevice.GetPendingCmdsCount: " + IntToText(n));
  return static_cast<uint32_t>(n);
}

void TQX_UsbDevice::SetReadTimeoutMs(uint32_t ms) {
  // An unchanged value returns early, so only a real change is logged and passed to the CDC
  // thread.
  if (FReadTimeoutMs.load() == ms) return;
  Log(FLogId, "TQX_UsbDevice.SetReadTimeoutMs: " + IntToText(ms));
  FReadTimeoutMs = ms;
  if (DevType() == QX_CDC)
    if (auto t = UsbThread()) t->ApplyTimeouts(this);
}

uint32_t TQX_UsbDevice::GetDelayNextCmdMs() {
  uint32_t ms = 0;
  // The thread's value is used when it forwards one for this device; otherwise the base class
  // value is used.
  if (auto t = UsbThread(); t && t->ForwardGetDelayNextCmdMs(this, ms)) return ms;
  return TQX_BaseDevice::GetDelayNextCmdMs();
}

void TQX_UsbDevice::SetDelayNextCmdMs(uint32_t ms) {
  if (auto t = UsbThread(); t && t->ForwardSetDelayNextCmdMs(this, ms)) return;
  TQX_BaseDevice::SetDelayNextCmdMs(ms);
}

bool TQX_UsbDevice::SetBufferSize(platform::SerialPort&) {
  // The tty driver's buffers are its own; nothing to set.
  return true;
}

bool TQX_UsbDevice::SetTimeouts(platform::SerialPort& port) {
  const uint32_t readMs = ReadTimeoutMs();
  port.setReadTimeoutMs(readMs);
  port.setWriteMsPerByte(platform::SerialPort::kDefaultWriteMsPerByte);
  Log(FLogId, "TQX_UsbDevice CDC Thread Read Timeouts: ReadIntervalTimeout=0, ReadTotalTimeoutMultiplier=0, "
              "ReadTotalTimeoutConstant=" + IntToText(readMs));
  Log(FLogId, "TQX_UsbDevice Write Timeouts: WriteTotalTimeoutMultiplier=" +
                  IntToText(platform::SerialPort::kDefaultWriteMsPerByte) + ", WriteTotalTimeoutConstant=0");
  return true;
}

void TQX_UsbDevice::OnErrorCleared() {
  FSuppressErrorDisconnected = false;
  FSuppressErrorOpen = false;
}
