// Link loss of TQX_UsbDevice: noticing that the port thread has ended (CDC)
// or that the HID thread is parked after a failed read, reporting it, and
// reopening the port and resuming the device's stream (RecoverFromUSBError).
// Everything here runs on the thread that reads from the device object.
#include <algorithm>
#include <cerrno>
#include <exception>

#include "core/log/log.h"
#include "core/text_utils.h"
#include "transports/usb/hid_thread.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"
#include "transports/usb/usb_thread.h"
#include "transports/usb/usb_wire.h"

namespace {

constexpr const char* kTextNoData = "UsbDevice does not send measurement data: Please check measurement hardware!";
constexpr const char* kTextInterrupted = "UsbDevice: Data transfer interrupted. Please wait...";
constexpr const char* kTextRestarted = "Data lost! Data transfer restarted";
constexpr const char* kTextDeviceRestarted = "Data lost! Device restarted";
// The system error a device that is gone reports (Windows: device not connected).
constexpr uint32_t kErrDeviceNotConnected = ENODEV;

}  // namespace

// ---- Noticing -----------------------------------------------------------------------------

bool TQX_UsbDevice::CheckDeviceClosed() {
  if (DevType() == QX_CDC) return CDCCheckThreadEnd();
  return CheckHIDThreadEnd();
}

// A parked HID thread is a lost link. Each park is reported once, so a
// consumer polling an empty ring does not fill the log or raise the error
// again after taking it.
bool TQX_UsbDevice::CheckHIDThreadEnd() {
  if (!FHIDThread || !FHIDThread->Suspended()) return false;
  if (ReceivedSec() == 0) {
    const uint64_t park = FHIDThread->SuspendCount();
    if (FHIDReportedPark != park) {
      FHIDReportedPark = park;
      SetError(QX_HardwareFault, kTextNoData);
      LogError(FLogId, std::string(kTextNoData) + " -> no recover");
    }
    return true;
  }
  if (const uint64_t park = FHIDThread->SuspendCount(); FHIDRetriedPark != park) {
    FHIDRetriedPark = park;
    ForgetRepeat();  // a new loss: its first retry is written whole
  }
  QuietRepeat([this] { RecoverFromUSBError(); });
  return ErrorCode() == QX_DeviceNotConnected;
}

void TQX_UsbDevice::SetReconnectTimeout(uint32_t ms) {
  const uint32_t old = FReconnectTimeout.exchange(ms);
  if (old != ms && LowLevelLog())
    Log(FLogId, "TQX_UsbDevice.SetReconnectTimeout old=" + IntToText(old) + ", new=" + IntToText(ms));
}

bool TQX_UsbDevice::CDCCheckThreadEnd() {
  auto t = UsbThread();
  if (!t) {
    // Every read retries while the device is away (some 25 lines each,
    // several times a second): a retry that says what the one before it
    // said writes nothing.
    QuietRepeat([this] {
      Log(FLogId, "TQX_UsbDevice.CDCCheckThreadEnd: Thread=nil");
      if (FRecoverNeeded.load()) RecoverFromUSBError();
    });
    return true;
  }
  if (!t->Terminated()) {
    // The reconnected watch: a reopened port whose device does not continue
    // its stream within the time-out is started afresh.
    if (!FisReconnected.load() && !t->OwnerIsReconnected()) return false;
    // Asked at every read until the device goes on or the watch runs out:
    // the waiting is said once.
    bool recovered = false;
    QuietRepeat([&] {
      Log(FLogId, "CDCCheckThreadEnd isReconnected " + ErrorMessage());
      const uint32_t timeout = std::max(kReconnectTimeoutMs, FReconnectTimeout.load());
      const uint32_t tick = FReconnectedTick.load();
      if (tick != 0 && TicksSince(tick) > timeout) {
        LogError(FLogId, "CDCCheckThreadEnd isReconnected timed out (" + IntToText(timeout) + ") -> recover");
        t.reset();
        RecoverFromUSBError();
        recovered = true;
      }
    });
    return recovered;
  }
  Log(FLogId, "TQX_UsbDevice.CDCCheckThreadEnd: Thread terminated");
  ForgetRepeat();  // a new loss: its first retry is written whole
  bool never;
  if (t->LastError() == TQX_UsbThread::kErrWriteTimeout) {
    never = false;
    SetError(QX_WriteError, "Writing to USB device failed: timeout");
  } else {
    never = ContextTool() ? false : ReceivedSec() == 0;
  }
  // A thread that ended on empty reads: the device is told to stop (an ESP
  // device that did not take up its stream again after a reopen is reset).
  if (!FCloseRequested.load() && t->LastError() == TQX_UsbThread::kErrTimeout) {
    if (PeerType() == ptESP && FisReconnected.load()) {
      LogError(FLogId, "TQX_UsbDevice.CDCCheckThreadEnd: after timeout ESP reconnect failed -> reset device");
      DeviceWrite(UsbResetCommand());
      t->SetDeviceResetted();
    } else {
      Log(FLogId, "TQX_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
      if (!SendStop()) Log(FLogId, "TQX_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed " + ErrorMessage());
    }
  }
  if (t->IsOwner(this)) {
    t->Terminate();
    try {
      t->CloseUSB();
    } catch (const std::exception& e) {
      LogException(FLogId, "TQX_UsbDevice.CDCCheckThreadEnd CloseUSB failed", e);
      SetSystemErrorCode(TQX_UsbThread::kErrException, "TQX_UsbDevice.CDCCheckThreadEnd CloseUSB failed");
    }
    Log(FLogId, "TQX_UsbDevice.CDCCheckThreadEnd Free CDC Thread");
    TQX_UsbThreadList::RemoveThread(t);
    FRecoverSlave = false;
  } else {
    // The owner closes the port; the thread lives on while another object
    // still holds it.
    Log(FLogId, "TQX_UsbDevice.CDCCheckThreadEnd: SLAVE no close");
    FRecoverSlave = true;
  }
  t.reset();
  ReleaseUsbThread();

  if (FTooManyUsers.load()) {
    Log(FLogId, "UsbDevice reports too many users -> no recover");
  } else if (!FCloseRequested.load()) {
    // A thread that ended because this object closed it says nothing about
    // the device.
    if (never) {
      SetError(QX_HardwareFault, kTextNoData);
      LogError(FLogId, std::string(kTextNoData) + " -> no recover");
    } else if (ErrorCode() != QX_WriteError) {
      if (FNoAnswerTime != 0 && ReceiveBuffer().ReceivedTicks() != 0 &&
          static_cast<int32_t>(ReceiveBuffer().ReceivedTicks() - FNoAnswerTime) > 0)
        FNoAnswerCounter = 0;
      if (FNoAnswerCounter == 0) SetError(QX_Err_DataTransferInterrupted, kTextInterrupted);
      FNoAnswerTime = GetTicks();
      ++FNoAnswerCounter;
      LogError(FLogId, "CDCCheckThreadEnd " + ErrorMessage() + " (" + IntToText(FNoAnswerCounter) +
                           ") ErrorCode=" + ResultToString(ErrorCode()));
      FPortIsOpened = false;
      RecoverFromUSBError();
    }
  }
  if (FBufferOverflow.exchange(false)) {
    SetError(QX_Err_ReceiveBufferOverflow, "UsbDevice: Receive buffer overflow, buffer cleared");
    LogError(FLogId, "CDCCheckThreadEnd " + ErrorMessage());
  }
  return true;
}

// ---- Recovering ---------------------------------------------------------------------------

void TQX_UsbDevice::RecoverFromUSBError() {
  if (FRecoverIsRunning) {
    LogError(FLogId, "TQX_UsbDevice.RecoverFromUSBError cancel: RecoverIsRunning");
    return;
  }
  Log(FLogId, "##### TQX_UsbDevice.RecoverFromUSBError     ###############");
  FRecoverIsRunning = true;
  FRecoverNeeded = false;
  const bool cdc = DevType() == QX_CDC;
  const bool reconnected = FisReconnected.load();

  bool proceed = true;
  if (reconnected) {
    // The previous reopen did not take: stop the device and start afresh.
    Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError reconnect failed -> StopCmd");
    if (!SendStop()) LogError(FLogId, "TQX_UsbDevice.RecoverFromUSBError reconnect failed, StopCmd failed");
    if (UsbThread()) {
      Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError reconnect failed -> RemoveDevice");
      LeaveThreadAfterStop();
    }
  } else if (!FRecoverSlave.load() && !FSuppressRecoverClose) {
    Log(FLogId, "### Close Device ");
    proceed = cdc ? CDCClose(false) : HIDClose();
    FSuppressRecoverClose = true;
  }

  if (proceed) {
    WaitSleep(100);
    const bool wasInterrupted = ErrorCode() == QX_Err_DataTransferInterrupted;
    const std::string interruptedText = ErrorMessage();

    bool reopened;
    FLastOpenFail = platform::IoFail::None;
    if (cdc && FRecoverSlave.load()) {
      // A slave reopens only onto the port its owner opened again.
      Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError SLAVE -> CheckThread");
      reopened = TQX_UsbThreadList::CheckThread(this) && CDCOpen(false);
    } else {
      reopened = cdc ? CDCOpen(false) : HIDOpen();
    }

    if (!reopened) {
      if (!FRecoverSlave.load())
        LogError(FLogId, "TQX_UsbDevice.RecoverFromUSBError: failed to reopen USB:" + DevicePath() +
                             ", SystemLastError=" + IntToText(SystemLastError()));
      const platform::IoFail fail = FLastOpenFail.load();
      if (fail == platform::IoFail::NotFound || fail == platform::IoFail::LinkLost || !IsDevicePresent()) {
        SetDisconnectedError();
        WaitSleep(100);
        FRecoverNeeded = true;
        Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" + ResultToString(ErrorCode()));
      } else if (FRecoverSlave.load()) {
        Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError SLAVE: RecoverNeeded = True");
        FRecoverNeeded = true;
      }
      // An owner whose device is present but refuses the open keeps its
      // error state and does not retry by itself.
    } else {
      FSuppressRecoverClose = false;
      Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError: reopened USB:" + DevicePath() + " #####################");
      FPortIsOpened = true;
      Log(FLogId, "### Open Device ");
      const std::string cmd = ResumeCommand(reconnected);
      const bool sent = cmd.empty() || DeviceWrite(cmd);
      if (sent) {
        // The reopen cleared the error state; an interruption the consumer
        // has not taken yet is given back (lost data reported meanwhile wins).
        if (wasInterrupted && ErrorCode() == QX_No_Err) {
          Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError: QX_Err_DataTransferInterrupted reassigned");
          SetError(QX_Err_DataTransferInterrupted, interruptedText);
        }
        if (PeerRepeatAddr() == 0) {
          Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError: clear receive buffer");
          ReceiveBuffer().Clear();
        }
        auto t = UsbThread();
        if (PeerType() == ptESP && !(t && t->IsOwner(this))) {
          Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner");
        } else if (cdc) {
          // Only the port thread's readers can end this state; a HID device
          // has none.
          Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError: is reconnected");
          const uint32_t now = GetTicks();
          FReconnectedTick = now != 0 ? now : 1;
          FisReconnected = true;
        }
        if (FDeviceResetted.exchange(false)) {
          SetError(QX_Err_Reconnected, kTextRestarted);
          LogError(FLogId, std::string("TQX_UsbDevice.RecoverFromUSBError after device resetted: ") + kTextRestarted);
        }
      }
    }
  }
  FRecoverIsRunning = false;
  Log(FLogId, "##### TQX_UsbDevice.RecoverFromUSBError END ###############");
}

std::string TQX_UsbDevice::ResumeCommand(bool reconnected) {
  TUsbResumeState st;
  st.devType = DevType();
  st.peer = PeerType();
  st.reconnected = reconnected;
  st.repeatAddr = PeerRepeatAddr();
  st.firmware = FirmwareVersionNumber();
  st.cfUserID = UserID();
  st.userID = RegisterID();
  st.slave = FRecoverSlave.load();
  st.receivedSec = ReceivedSec();
  st.tools = ContextTool();
  st.bootLoader = IsBootLoader();
  const TUsbResume r = UsbResumeCommand(st);
  switch (r.rule) {
    case TUsbResumeRule::Reconnected:
      SetError(QX_Err_Reconnected, kTextRestarted);
      LogError(FLogId, std::string("TQX_UsbDevice.RecoverFromUSBError after reconnect: ") + kTextRestarted);
      ReceiveBuffer().Clear();
      FPeerRepeatAddr = 0;
      break;
    case TUsbResumeRule::EspSlave:
      Log(FLogId, "TQX_UsbDevice.RecoverFromUSBError ESP-RecoverSlave: no cmd");
      break;
    default:
      break;
  }
  return r.command;
}

void TQX_UsbDevice::LeaveThreadAfterStop() {
  auto t = UsbThread();
  if (!t) return;
  if (t->DeviceCount() > 1) {
    // Other objects use the port: leave it, and join it again on the reopen.
    t->RemoveDevice(this);
    SetUsbThread(nullptr);
    return;
  }
  // The last user: let the stop go out, then end the thread and close the
  // port, so the reopen opens the port afresh.
  const int k = CloseWaitLimit();
  for (int remaining = k + 1; remaining > 0 && !FStopSent.load() && !t->Terminated(); --remaining) WaitSleep(100);
  FStopSent = false;
  t->Close();
  for (int remaining = k + 1; remaining > 0 && !t->Terminated(); --remaining) WaitSleep(100);
  t.reset();
  ForceThreadEnd("TQX_UsbDevice.RecoverFromUSBError reconnect failed -> terminate thread");
}

// ---- Presence and state ---------------------------------------------------------------------

bool TQX_UsbDevice::IsDevicePresent() {
  std::string error;
  std::unique_ptr<TQX_LocalDeviceList> list;
  if (DevType() == QX_HID)
    list = QX_EnumHIDDevices(FLogId, error, nullptr);
  else if (DevType() == QX_CDC)
    list = QX_EnumCDCDevices(FLogId, error);
  else
    return false;
  return list && list->IndexOfEqualItem(this) > -1;
}

void TQX_UsbDevice::SetDisconnectedError() {
  SetSystemErrorCode(kErrDeviceNotConnected, PortDisplayName());
  SetErrorCode(QX_DeviceNotConnected);
  if (!FSuppressErrorDisconnected.exchange(true)) LogError(FLogId, "### " + ErrorMessage() + " ###");
}

void TQX_UsbDevice::SetBufferOverflow() {
  FBufferOverflow = true;
  LogError(FLogId, "TQX_UsbDevice.SetBufferOverflow");
}

void TQX_UsbDevice::SetTooManyUsers() {
  FTooManyUsers = true;
  LogError(FLogId, "TQX_UsbDevice.SetTooManyUsers");
}

void TQX_UsbDevice::SetMultiUSB() {
  if (!FMultiUSB.exchange(true)) Log(FLogId, "TQX_UsbDevice.SetMultiUSB");
}

void TQX_UsbDevice::SetCFBufferAmount(uint32_t value) {
  FCFBufferAmount = value;
  if (FisReconnected.exchange(false)) {
    Log(FLogId, "TQX_UsbDevice.SetCFBufferAmount: clear flag reconnected");
    FReconnectedTick = 0;
  }
}

void TQX_UsbDevice::SetDeviceResetted() {
  Log(FLogId, "TQX_UsbDevice.SetDeviceResetted: " + ToString());
  FPeerRepeatAddr = 0;
  FisReconnected = false;
  FDeviceResetted = true;
}

void TQX_UsbDevice::SetReconnectFailed(bool deviceRestarted, bool bufferCleared) {
  LogError(FLogId, std::string("TQX_UsbDevice.SetReconnectFailed deviceRestarted=") + BoolText(deviceRestarted) +
                       ", bufferCleared=" + BoolText(bufferCleared));
  const std::string text = deviceRestarted ? kTextDeviceRestarted : kTextRestarted;
  SetError(QX_Err_Reconnected, text);
  LogError(FLogId, "TQX_UsbDevice.SetReconnectFailed: QX_Err_Reconnected=" + text);
  if (!bufferCleared) ReceiveBuffer().SetReceivedDataIgnored();
}
