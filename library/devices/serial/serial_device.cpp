#include "library/devices/serial/serial_device.h"

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/qx_types.h"
#include "core/text_utils.h"
#include "library/devices/serial/serial_esp_thread.h"
#include "library/devices/serial/serial_wire.h"
#include "platform/system_error.h"
#include "transports/usb/usb_wire.h"

namespace {

// What the read time-outs are called where the port was first configured;
// MAXDWORD means "return at once".
constexpr uint32_t kReturnAtOnce = 0xFFFFFFFFu;

}  // namespace

// ---- Construction and identity

TQX_SerialDevice::TQX_SerialDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent), FBaud(kDefaultBaud) {
  FDevType = QX_Serial;
}

TQX_SerialDevice::TQX_SerialDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                                   const std::string& aDevicePath, uint32_t aBaudRate)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent), FBaud(aBaudRate) {
  FDevType = QX_Serial;
  SetDevicePath(platform::SerialPortPath(aDevicePath));
}

TQX_SerialDevice::TQX_SerialDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                                   const TQX_SerialDevice& aClone, uint32_t aBaudRate)
    : TQX_SerialDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent, aClone.DevicePath(), aBaudRate) {}

TQX_SerialDevice::~TQX_SerialDevice() {
  ClosePort();
  // A thread that ended on its own before the close is still ours to join.
  DropThread();
  JoinEndedThreads(true);
}

std::string TQX_SerialDevice::ToString() const {
  std::string s = DeviceTypeToString(FDevType.load()) + ": " + ", Path=" + DevicePath();
  if (FBaud != kDefaultBaud) s += ", Baud=" + std::to_string(FBaud);
  if (FPortIsOpened.load()) s += ", PortIsOpened";
  return s;
}

bool TQX_SerialDevice::IsEqual(const TQX_BaseDevice* item) const {
  if (item == this) return true;
  const auto* other = dynamic_cast<const TQX_SerialDevice*>(item);
  return other != nullptr && other->DevicePath() == DevicePath();
}

std::string TQX_SerialDevice::PortDisplayName() const { return platform::PortDisplayName(DevicePath()); }

bool TQX_SerialDevice::HandleClosed() const { return !FDevHandle.isOpen(); }

bool TQX_SerialDevice::HasSerialThread() const { return CurrentThread() != nullptr; }

uint32_t TQX_SerialDevice::GetPendingCmdsCount() {
  auto t = CurrentThread();
  return t ? static_cast<uint32_t>(t->CmdCount()) : 0;
}

// ---- The serial thread

std::shared_ptr<TQX_SerialThread> TQX_SerialDevice::CurrentThread() const {
  std::lock_guard<std::mutex> lock(FThreadLock);
  if (FESPThread && !FESPThread->Terminated() && !FESPThread->Ended()) return FESPThread;
  return nullptr;
}

void TQX_SerialDevice::StartThread() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  if (FESPThread) {
    FESPThread->Terminate();
    FEndingThreads.push_back(std::move(FESPThread));
  }
  FESPThread = std::make_shared<TQX_SerialThread>(this);
  FESPThread->Start();
}

bool TQX_SerialDevice::DropThread() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  if (!FESPThread) return false;
  FESPThread->Terminate();
  FEndingThreads.push_back(std::move(FESPThread));
  FESPThread.reset();
  return true;
}

bool TQX_SerialDevice::JoinEndedThreads(bool wait) {
  std::vector<std::shared_ptr<TQX_SerialThread>> ending;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    if (!wait)
      for (const auto& t : FEndingThreads)
        if (!t->Ended()) return false;
    ending.swap(FEndingThreads);
  }
  // Outside the lock: a thread that is still ending may need it.
  for (auto& t : ending) t->Join();
  return true;
}

void TQX_SerialDevice::LogTerminated() { LogError(FLogId + 1, kLogTerminatedText); }

void TQX_SerialDevice::NoteCommandSent(const std::string& framed) {
  if (FCommandWriteHook) FCommandWriteHook(framed);
  if (framed.size() < 2) return;
  if (auto secret = ToolsAnswerSecret(framed.substr(1))) FPendingSecret = secret;
}

// ---- Error state

void TQX_SerialDevice::SetPortError(const platform::IoError& err, const std::string& Text) {
  // The device's text keeps the system's words; an access hint goes to the log only.
  const std::string content =
      err.fail == platform::IoFail::AccessDenied ? platform::SystemErrorText(err.errnoValue) : err.text;
  SetSystemError(static_cast<uint32_t>(err.errnoValue), Text, content);
}

void TQX_SerialDevice::SetErrorDataTransferInterrupted() {
  LogError(FLogId, "TQX_SerialDevice.SetErrorDataTransferInterrupted");
  SetError(QX_Err_DataTransferInterrupted, kInterruptedText);
}

void TQX_SerialDevice::ResetErrorDataTransferInterrupted() {
  Log(FLogId, "TQX_SerialDevice.ResetErrorDataTransferInterrupted");
  SetError(QX_No_Err_Recovered, kRecoveredText);
}

void TQX_SerialDevice::OnErrorCleared() {
  FSuppressErrorDisconnected = false;
  FSuppressErrorOpen = false;
}

void TQX_SerialDevice::StartOutage(const char* method) {
  LogError(FLogId, std::string("TQX_SerialDevice.") + method +
                       " -> recover needed RepeatAddr=" + IntToHex(FPeerRepeatAddr.load(), 5));
  FRecoverNeeded = true;
  FRecoverSend = false;
  SetErrorDataTransferInterrupted();
}

// ---- Opening and closing the port

bool TQX_SerialDevice::SetBufferSize() {
  // The driver's buffers are fixed on Linux (kSerialDriverBufferSize is what
  // a device needs at most in flight); nothing to set.
  return true;
}

bool TQX_SerialDevice::SetCommSettings() {
  // The port layer opened raw 8N1 at FBaud without flow control. The system
  // raises DTR and RTS at open; both go low again, DTR first, so a board
  // whose reset or boot pin hangs on them is never held in reset. A port
  // without modem lines (a pseudo-terminal) has none to set.
  platform::IoError err;
  const bool ok = (FDevHandle.setDtr(false, err) || err.fail == platform::IoFail::Other) &&
                  (FDevHandle.setRts(false, err) || err.fail == platform::IoFail::Other);
  if (ok) return true;
  SetPortError(err, "Error SetCommState " + PortDisplayName());
  LogError(FLogId, "### " + ErrorMessage() + " ###");
  return false;
}

bool TQX_SerialDevice::SetTimeouts() {
  const bool blocking = FBlockingIO.load();
  const uint32_t interval = blocking ? 0 : kReturnAtOnce;
  const uint32_t constant = blocking ? kSerialBlockingReadTimeoutMs : 0;
  const uint32_t perByte = blocking ? kSerialWriteMsPerByte : 0;
  Log(FLogId, std::string(blocking ? "BlockingIO Read Timeouts: ReadIntervalTimeout=" : "Read Timeouts: ReadIntervalTimeout=") +
                  std::to_string(interval) + ", ReadTotalTimeoutMultiplier=0, ReadTotalTimeoutConstant=" +
                  std::to_string(constant));
  Log(FLogId, "Write Timeouts: WriteTotalTimeoutMultiplier=" + std::to_string(perByte) + ", WriteTotalTimeoutConstant=0");
  FDevHandle.setReadTimeoutMs(constant);
  FDevHandle.setWriteMsPerByte(perByte);
  return true;
}

bool TQX_SerialDevice::SerialOpen() {
  {
    std::lock_guard<std::mutex> lock(FOpenCloseLock);
    platform::IoError err;
    if (!FDevHandle.open(DevicePath(), err, FBaud)) {
      FLastIoFail = err.fail;
      SetPortError(err, "Error open Serial Device " + PortDisplayName());
      if (!FSuppressErrorOpen.exchange(true)) {
        std::string line = FDbgTag + ".SerialOpen " + ErrorMessage();
        if (err.fail == platform::IoFail::AccessDenied) line += " - " + err.text;
        LogError(FLogId, line);
      }
      return false;
    }
    FLastIoFail = platform::IoFail::None;
    if (!(SetBufferSize() && SetCommSettings() && SetTimeouts())) {
      FDevHandle.close();
      return false;
    }
  }
  QuitError();
  return true;
}

bool TQX_SerialDevice::CloseSerialPort() {
  std::lock_guard<std::mutex> lock(FOpenCloseLock);
  if (!FDevHandle.isOpen()) return true;
  Log(FLogId, "### CloseSerialPort ###");
  bool result = true;
  platform::IoError err;
  // A device that went away has no RTS line left to clear.
  if (FLastIoFail.load() != platform::IoFail::LinkLost && !FDevHandle.setRts(false, err) &&
      err.fail != platform::IoFail::Other) {
    SetPortError(err, "Error EscapeCommFunction " + PortDisplayName());
    LogError(FLogId, "### " + ErrorMessage() + " ###");
    result = false;
  }
  if (!FDevHandle.close(err)) {
    SetPortError(err, "Error close Serial Device " + PortDisplayName());
    LogError(FLogId, "### " + ErrorMessage() + " ###");
    result = false;
  }
  return result;
}

bool TQX_SerialDevice::OpenPort(std::string& ErrorMsg) {
  ErrorMsg.clear();
  ClosePort();
  Log(FLogId, FDbgTag + ".OpenPort " + ToString() + (FBlockingIO.load() ? " (BlockingIO)" : ""));
  FCFuserID = 255;
  FCFBufferAmount = 0;
  FPortIsOpened = SerialOpen();
  if (!FPortIsOpened.load()) {
    ErrorMsg = ErrorMessage();
    return false;
  }
  if (!FContextTool.load()) {
    Log(FLogId, FDbgTag + ".OpenPort send openCmd " + StringToHex(SerialOpenCommand()));
    SerialWriteString(SerialOpenCommand());
  }
  Log(FLogId, FDbgTag + ".OpenPort Device opened " + ToString());
  if (!FBlockingIO.load()) {
    Log(FLogId, FDbgTag + ".OpenPort delay first read");
    WaitSleep(100);
  }
  FPortOpenedTime = GetTicks();
  FNoDataLogged = false;
  if (FPeerType.load() != ptColdfire) FFirstCommand = true;
  // An object opened again (a switch of tools mode closes and opens) keeps
  // its ESP peer, which needs its thread back.
  if (FPeerType.load() == ptESP) StartThread();
  return true;
}

bool TQX_SerialDevice::ClosePort() {
  if (!FPortIsOpened.load()) {
    JoinEndedThreads(true);
    return true;
  }
  Log(FLogId, "### Close Device " + ToString() + " ###");
  FCloseRequested = true;
  const bool esp = FPeerType.load() == ptESP;
  if (esp) {
    Log(FLogId, "TQX_SerialDevice.ClosePort ESP -> send stop cmd");
    SendStopCmd();
  }
  // Closing wakes a read the thread is blocked in; it then ends its pass.
  const bool result = CloseSerialPort();
  if (esp && CurrentThread()) Log(FLogId, "TQX_SerialDevice.ClosePort wait thread terminated");
  // The thread may not have reached its read yet: then it ends on its
  // terminate flag alone, and its end is marked here.
  const bool dropped = DropThread();
  JoinEndedThreads(true);
  if (dropped) LogTerminated();
  FCloseRequested = false;
  FPortIsOpened = false;
  Log(FLogId, "### Device Closed " + ToString() + " ###");
  return result;
}

bool TQX_SerialDevice::SendStopCmd() {
  auto waitQueue = [this](const char* text) {
    for (auto t = CurrentThread(); t && t->CmdCount() > 0; t = CurrentThread()) {
      Log(FLogId, text);
      WaitSleep(10);
    }
  };
  if (FContextTool.load()) {
    if (!DeviceWrite(SerialDownloadEndCommand())) return false;
    if (CurrentThread())
      waitQueue("TQX_SerialDevice.SendStopCmd wait CmdColdfireDownloadEnd");
    else
      WaitSleep(5);
  }
  if (!DeviceWrite(SerialStopCommand())) return false;
  waitQueue("TQX_SerialDevice.SendStopCmd wait CmdColdfireStop");
  return true;
}

// ---- Settings

void TQX_SerialDevice::SetBlockingIO(bool Value) {
  if (FBlockingIO.load() == Value) return;
  FBlockingIO = Value;
  Log(FLogId, std::string("TQX_SerialDevice.SetBlockingIO ") + BoolText(Value));
  if (!HandleClosed()) {
    Log(FLogId, "TQX_SerialDevice.SetBlockingIO -> set timeouts");
    SetTimeouts();
  }
}

void TQX_SerialDevice::SetReceivedSec(uint32_t Value) {
  TQX_BaseDevice::SetReceivedSec(Value);
  FReportCounter = 0;
  if (Value == 0) {
    Log(FLogId, "SerialDevice.ReceivedSec = 0");
    FPortOpenedTime = GetTicks();
    FNoDataLogged = false;
  }
}

bool TQX_SerialDevice::SetRtsLine(bool on, const char* errorText, char lineByte) {
  platform::IoError err;
  if (!FDevHandle.setRts(on, err)) {
    SetPortError(err, errorText + PortDisplayName());
    LogError(FLogId, "### " + ErrorMessage() + " ###");
    return false;
  }
  SerialWriteString(std::string(1, lineByte));
  return true;
}

bool TQX_SerialDevice::SerialClearRTS() { return SetRtsLine(false, "Error ClearRTS ", '\x0F'); }

bool TQX_SerialDevice::SerialSetRTS() { return SetRtsLine(true, "Error SetRTS ", '\xF0'); }
