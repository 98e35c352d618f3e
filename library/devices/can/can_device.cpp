// The CAN device connection: creation, open, close, writes and the watch
// over a silent device.
#include "library/devices/can/can_device.h"

#include <exception>

#include "core/byte_string.h"
#include "core/frames/esp_frame.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"
#include "library/devices/can/can_channel.h"
#include "library/devices/can/pcan_basic.h"
#include "platform/clock.h"

namespace {

constexpr const char* kNotResponding = "Open device via CAN failed. Q+X device is not responding";

}  // namespace

TQX_CANDeviceItem::TQX_CANDeviceItem(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                                     const std::string& CANname, uint8_t aNode, uint8_t aChannel, uint8_t aType)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent) {
  FDevType = QX_CAN_Corva;
  std::shared_ptr<TCorvaItem> item;
  {
    std::lock_guard<std::mutex> holder(TCorvaItem::HolderLock());
    item = TCorvaItem::AcquireLocked(aLogId, aMultiId, ReadTimeoutMs());
    std::string refusal;
    if (UpperCase(CANname) != "CORVA")
      refusal = "Unknown CAN device: " + CANname;
    else if (aNode > kCanMaxNode)
      refusal = "Corva-CAN device invalid node " + std::to_string(aNode);
    else if (aChannel > kCanMaxChannel)
      refusal = "Corva-CAN device invalid channel " + std::to_string(aChannel);
    if (refusal.empty()) {
      FPeerType = item->PeerType();
      if (FPeerType.load() == ptESP) ReceiveBuffer().SetNoEOL();
      FType = aType;
      FNode = aNode;
      FChannel = aChannel;
      FCANName = "Corva " + IntToHex(aNode, 1) + "/" + std::to_string(aChannel);
      FCANCmdID = CanCommandId(aType, aNode, aChannel);
      FCANReceiveID = CanReceiveId(aType, aNode, aChannel);
      FCANHeartID = CanHeartbeatId(aType, aNode);
      Log(FLogId, FDbgTag + ".Create " + FCANName);
      if (item->IsAlreadyConnected(this)) {
        refusal = "Corva-CAN device node " + IntToHex(aNode, 1) + " and channel " + std::to_string(aChannel) +
                  " already in use";
      } else {
        FIndex = item->Connect(this);
        if (FIndex.load() < 0) {
          SetError(QX_DeviceNotConnected, kNotResponding);
          refusal = kNotResponding;
        }
      }
    }
    if (!refusal.empty()) {
      // A refused device leaves no channel behind that nobody uses.
      if (TCorvaItem::ReleaseIfEmptyLocked(item)) Log(FLogId, FDbgTag + ".Create: free PCanItem");
      LogError(FLogId, FDbgTag + ".Create " + refusal);
      throw EQX_Exception(refusal);
    }
    FPCanItem = item;
  }
  // Data before this device was opened means another program uses the
  // channel.
  const bool lowLevel = FLowLevelLog.exchange(true);
  item->WaitForReader(100);
  FLowLevelLog = lowLevel;
  if (ReceiveBuffer().Amount() > 0) {
    const std::string msg = "CAN-Channel " + std::to_string(aChannel) + " already in use";
    Unregister("Create");
    SetError(QX_DeviceNotConnected, msg);
    LogError(FLogId, FDbgTag + ".Create " + msg);
    throw EQX_Exception(msg);
  }
  Log(FLogId, FDbgTag + ".Create CAN-Channel " + std::to_string(aChannel) + " ok");
}

TQX_CANDeviceItem::~TQX_CANDeviceItem() {
  try {
    ClosePort();
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".Destroy failed", e);
  }
}

void TQX_CANDeviceItem::Unregister(const char* method) {
  std::shared_ptr<TCorvaItem> item;
  {
    std::lock_guard<std::mutex> holder(TCorvaItem::HolderLock());
    // Out of the list first: after DisConnect the reader no longer calls into
    // this device, so the reference it reads may go.
    const int index = FIndex.load();
    if (FPCanItem && index >= 0) FPCanItem->DisConnect(index);
    FIndex = -1;
    item = std::move(FPCanItem);
    if (TCorvaItem::ReleaseIfEmptyLocked(item)) Log(FLogId, FDbgTag + "." + method + ": free PCanItem");
  }
  // The last reference goes here, outside the holder's lock: freeing the
  // channel joins its reader.
  item.reset();
}

bool TQX_CANDeviceItem::OpenPort(std::string& ErrorMsg) {
  if (FPortIsOpened.load() && !FReopening.load()) return true;
  Log(FLogId, FDbgTag + ".OpenPort " + FCANName + (BlockingIO() ? " (BlockingIO)" : "") + " ###");
  FCFuserID = 255;
  ForgetRepeat();
  if (FIndex.load() < 0) {
    // Opened again after a close: register anew.
    try {
      std::lock_guard<std::mutex> holder(TCorvaItem::HolderLock());
      auto item = TCorvaItem::AcquireLocked(FLogId, FMultiId, ReadTimeoutMs());
      FIndex = item->Connect(this);
      if (FIndex.load() < 0) {
        TCorvaItem::ReleaseIfEmptyLocked(item);
        SetError(QX_DeviceNotConnected, kNotResponding);
        ErrorMsg = kNotResponding;
        return false;
      }
      FPCanItem = item;
    } catch (const std::exception& e) {
      SetError(QX_DeviceNotConnected, e.what());
      ErrorMsg = e.what();
      return false;
    }
  }
  if (!DeviceWrite(StartCommand())) {
    ErrorMsg = ErrorMessage();
    return false;
  }
  TCorvaItem* item = FPCanItem.get();
  if (item) item->WaitForReader(100);
  const TQX_DeviceError e = GetError();
  Log(FLogId, FDbgTag + ".OpenPort FErrorMessage=" + e.Message + ", FErrorCode=" + ResultToString(e.Code));
  bool ok = true;
  if (e.Code == QX_TooManyUser) {
    ok = false;
  } else if (e.Code == QX_System_Err) {
    SetError(QX_DeviceNotConnected, kNotResponding);
    ok = false;
  } else if (!item || item->IsThreadTerminated()) {
    SetError(QX_DeviceNotConnected, item ? item->ErrorMessage() : std::string(kNotResponding));
    ok = false;
  }
  if (ok) {
    QuitError();
    Log(FLogId, FDbgTag + ".OpenPort Opened " + FCANName + " ###");
    // A freshly opened ESP peer does not get the first version command.
    if (PeerType() == ptESP) FFirstCommand = true;
    FPortIsOpened = true;
    item->SetPortOpened(FIndex.load());
    return true;
  }
  LogError(FLogId, FDbgTag + ".OpenPort Failed Open " + FCANName + " ###");
  ErrorMsg = ErrorMessage();
  if (!FReopening.load()) Unregister("OpenPort");
  return false;
}

bool TQX_CANDeviceItem::ClosePort() {
  bool result = true;
  if (FPortIsOpened.load()) {
    Log(FLogId, FDbgTag + ".ClosePort " + FCANName + " ###");
    result = DeviceWrite(std::string(kCanStopCommand));
  }
  // Unregistered whenever still registered, so no entry keeps a pointer to
  // a freed device. The recovery ends here.
  if (FIndex.load() >= 0 || FPCanItem) Unregister("ClosePort");
  FPortIsOpened = false;
  FReconnectWanted = false;
  FReopenFailed = false;
  FReopenLines.clear();
  return result;
}

bool TQX_CANDeviceItem::DeviceWrite(const std::string& Data) {
  Log(FLogId, "TQX_CANDeviceItem.DeviceWrite(" + FCANName + ")");
  if (FFirstCommand.load() && PeerType() == ptESP && !Data.empty()) {
    const uint8_t b = static_cast<uint8_t>(Data[0]);
    if (b == 0x01 || b == 0x80 || b == 0x81) {
      Log(FLogId, FDbgTag + ".DeviceWrite(" + RedactedCommandHex(Data) + "): ignore first version command");
      FFirstCommand = false;
      return true;
    }
  }
  if (Data.size() > 255) {
    SetError(QX_Err_BadFormat, "CMD too long (" + std::to_string(Data.size()) + ")");
    return false;
  }
  TCorvaItem* item = FPCanItem.get();
  const int index = FIndex.load();
  if (!item || index < 0) {
    SetError(QX_DeviceNotConnected, "TQX_CANDeviceItem.DeviceWrite(" + FCANName + ") failed : no connection");
    return false;
  }
  FAnswerSecret = ToolsAnswerSecret(Data).has_value();
  const std::string framed = std::string(1, static_cast<char>(Data.size())) + Data;
  if (item->WriteCANFrames(framed, index)) {
    Log(FLogId, std::string("{").append(RedactedCommandHex(framed, 1)).append("}"));
    return true;
  }
  if (item->IsThreadTerminated()) {
    // The device stays on the channel: it is tried again and read again when
    // the bus or the adapter is back.
    LogError(FLogId, "TQX_CANDeviceItem.DeviceWrite(" + FCANName + ") failed : no connection");
    SetError(QX_System_Err, item->ErrorMessage(), item->EndStatus());
  } else if (ErrorCode() == QX_No_Err) {
    SetError(QX_WriteError, item->ErrorMessage());
  }
  return false;
}

void TQX_CANDeviceItem::CheckPeer(const std::string& data) {
  Log(FLogId, FDbgTag + ".CheckPeer: " + AnsiToHex(data));
  std::string padded = data;
  if (padded.size() < kEspHeaderSize) padded.resize(kEspHeaderSize, '\0');
  TESPFrame frame;
  const bool esp = ESPFrameFromAnsi(frame, padded, true);
  if (esp) {
    Log(FLogId, FDbgTag + ".CheckPeer: ESP");
    FPeerType = ptESP;
    ReceiveBuffer().SetNoEOL();
    FReadHardFeatureRequested = true;
    Log(FLogId, FDbgTag + ".CheckPeer ESP -> read hard feature");
    DeviceWrite(std::string(kCanReadHardFeature));
  } else {
    Log(FLogId, FDbgTag + ".CheckPeer: Coldfire");
    FPeerType = ptColdfire;
  }
  if (TCorvaItem* item = FPCanItem.get()) item->SetPeerType(FPeerType.load());
  FFirstCommand = esp;
}

void TQX_CANDeviceItem::SetTooManyUsers() {
  const uint8_t user = RegisterID();
  SetError(QX_TooManyUser, user == 255 ? std::string("Too many users")
                                       : "UserID " + std::to_string(user) + " already in use");
}

void TQX_CANDeviceItem::RecoverFromPCANError() {
  Log(FLogId, FDbgTag + ".RecoverFromPCANError");
  FIgnoreFirstFrame = true;
  FLastFrame.clear();
  FReconnectWanted = true;
}

void TQX_CANDeviceItem::ServiceReconnect() {
  if (!FReconnectWanted.load()) return;
  TCorvaItem* item = FPCanItem.get();
  if (!item || FIndex.load() < 0) {
    FReconnectWanted = false;
    return;
  }
  // Down again before the reconnection: the channel's outage marked the
  // device, and its data after the next return ask again.
  if (item->ReaderDown()) {
    FReconnectWanted = false;
    return;
  }
  // One that failed with the channel up is tried again a second later.
  if (FReopenFailed.load() && TicksBetween(FReopenTick.load(), GetTicks()) < TCorvaItem::kRestartIntervalMs) return;
  if (!FReconnectWanted.exchange(false)) return;
  // A try that fails as the one before it did writes nothing again.
  const bool retry = FReopenFailed.exchange(false);
  TLogHold hold;
  Log(FLogId, FDbgTag + ".ServiceReconnect " + FCANName);
  std::string err;
  FReopening = true;
  const bool opened = OpenPort(err);
  FReopening = false;
  FReopenTick = GetTicks();
  if (opened) {
    FReopenLines.clear();
    return;
  }
  // The device stays on the channel and open for its caller: only ClosePort
  // ends the recovery.
  LogError(FLogId, FDbgTag + ".RecoverFromPCANError failed: " + ErrorMessage());
  if (hold.Holding()) {
    std::string said = hold.Text();
    if (retry && said == FReopenLines)
      hold.Drop();
    else
      FReopenLines = std::move(said);
  }
  if (item->ReaderDown()) {
    // The bus went off again: the reads report the outage, and the data
    // after the channel's next return ask for the reconnection again.
    QuitError();
    return;
  }
  // Refused with the channel up (the adapter took no frame, the device
  // answered "AllInUse"): the error says why, and no error closes the
  // caller's connection.
  if (ErrorCode() == QX_DeviceNotConnected) SetError(QX_System_Err, ErrorMessage());
  FReopenFailed = true;
  FReconnectWanted = true;
}

std::string TQX_CANDeviceItem::DeviceRead(uint8_t len) {
  ServiceReconnect();
  return TQX_BaseDevice::DeviceRead(len);
}

bool TQX_CANDeviceItem::PeekChar(char& Zeichen) {
  ServiceReconnect();
  return TQX_BaseDevice::PeekChar(Zeichen);
}

std::string TQX_CANDeviceItem::PeekData(uint32_t len) {
  ServiceReconnect();
  return TQX_BaseDevice::PeekData(len);
}

std::string TQX_CANDeviceItem::PeekAnsi(uint32_t len) {
  ServiceReconnect();
  return TQX_BaseDevice::PeekAnsi(len);
}

std::string TQX_CANDeviceItem::StartCommand() const {
  std::string start(1, static_cast<char>(kCanStartCommand));
  const uint8_t user = RegisterID();
  if (user < 255) start.push_back(static_cast<char>(user - 1));
  return start;
}

// A consumer asks on every read, also while the channel stays silent or
// lost: what a check says again unchanged is not written again. A channel
// whose reader ended is tried again from here (no more than once a second,
// with a quiet repeat of its own).
bool TQX_CANDeviceItem::CheckDeviceClosed() {
  if (TCorvaItem* item = FPCanItem.get(); item && item->IsThreadTerminated()) {
    std::lock_guard<std::mutex> holder(TCorvaItem::HolderLock());
    item->RetryLocked();
  }
  bool closed = true;
  QuietRepeat([&] { closed = CheckChannel(); });
  return closed;
}

bool TQX_CANDeviceItem::CheckChannel() {
  ServiceReconnect();
  TCorvaItem* item = FPCanItem.get();
  if (item && item->ReaderDown()) {
    // Every read says why nothing comes, until the reader reads again.
    Log(FLogId, "TQX_CANDeviceItem.CheckDeviceClosed -> Yes");
    if (ErrorCode() == QX_No_Err) SetError(QX_System_Err, item->EndText(), item->EndStatus());
    return true;
  }
  const int index = FIndex.load();
  if (!item || index < 0) return true;
  TCorvaInfo info;
  if (!item->GetInfo(index, info) || !info.noData) return false;
  if (info.DataReceived) {
    const bool refClock = FReferenceClockError.load();
    if (refClock != info.ReferenceClockError) {
      item->SetReferenceClockError(index, refClock);
      if (refClock) SetError(QX_HardwareFault, "Nothing received, please check device reference clock!");
    }
    if (!FPCANmissing.load() && !refClock) {
      SetError(QX_Err_DataTransferInterrupted, "Nothing received, please check PCAN-USB device!");
      FPCANmissing = true;
    }
    platform::clock().sleepMs(100);
  } else {
    SetError(QX_HardwareFault, "Nothing received, please check CAN-IDs, CAN node!");
  }
  Log(FLogId, "TQX_CANDeviceItem.CheckDeviceClosed: no data");
  return true;
}

void TQX_CANDeviceItem::SetReadTimeoutMs(uint32_t Value) {
  if (Value == ReadTimeoutMs()) return;
  Log(FLogId, "TQX_CANDeviceItem.SetReadTimeoutMs: " + std::to_string(Value));
  FReadTimeoutMs = Value;
  if (TCorvaItem* item = FPCanItem.get()) item->SetTimeout(Value);
}

std::string TQX_CANDeviceItem::CheckCAN(int logId) {
  std::string text;
  try {
    if (!TPCANBasic::DLLisLoaded()) {
      text = "No PCAN devices installed";
      Log(logId, "TQX_CANDeviceItem.CheckCAN: " + text);
    } else {
      uint32_t condition = 0;
      const TPCANStatus r = TPCANBasic::GetValue(kPcanUsbChannel, kPcanChannelCondition, condition);
      if (r != kPcanErrOk) {
        LogError(logId, std::string("TQX_CANDeviceItem.") + "CheckCAN get PCAN_CHANNEL_CONDITION failed: (" +
                            std::to_string(r) + ")=" + TPCANBasic::GetErrorText(r));
        text = "No PCAN-USB device connected";
      } else {
        Log(logId, "TQX_CANDeviceItem.CheckCAN PCAN_CHANNEL_CONDITION=" + std::to_string(condition));
        if (condition == kPcanChannelUnavailable) {
          text = "No PCAN-USB device connected";
        } else if (condition != kPcanChannelAvailable && condition != 3) {
          // Occupied: fine when it is this program that holds it.
          auto item = TCorvaItem::Current();
          if (!item || item->DeviceCount() == 0) text = "PCAN-USB device not available";
        }
      }
    }
  } catch (const EPCANException& e) {
    text = "No PCAN devices installed";
    LogException(logId, "TQX_CANDeviceItem.CheckCAN", e);
  }
  if (!text.empty())
    LogError(logId, "TQX_CANDeviceItem.CheckCAN failed: " + text);
  else
    Log(logId, "TQX_CANDeviceItem.CheckCAN ok");
  return text;
}
