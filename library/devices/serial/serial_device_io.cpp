// TQX_SerialDevice: reading, writing, peer detection and the watch over the
// link (see serial_device.h).
#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "core/qx_types.h"
#include "library/devices/serial/serial_device.h"
#include "library/devices/serial/serial_esp_thread.h"
#include "library/devices/serial/serial_wire.h"
#include "transports/usb/usb_wire.h"

// ---- Reading

void TQX_SerialDevice::SerialReadAnsi(uint8_t count, std::string& Data) {
  Data.clear();
  if (count == 0) return;
  if (FSleepStart.load() != 0) {
    SetError(QX_Err_DataTransferInterrupted, kInterruptedText);
    return;
  }
  if (FRecoverNeeded.load() && HandleClosed()) {
    LogError(FLogId, "TQX_SerialDevice.SerialReadAnsi: wait for re-open 500ms");
    SetErrorDataTransferInterrupted();
    FSleepMs = kSerialReopenPauseMs;
    FSleepStart = NonZeroTicks();
    return;
  }
  const TQX_PeerType peer = FPeerType.load();
  const bool esp = peer == ptESP;
  platform::IoError err;
  if (!FDevHandle.read(count, Data, err)) {
    FLastIoFail = err.fail;
    if (err.fail == platform::IoFail::InvalidHandle && FCloseRequested.load()) {
      // ClosePort closed the port under this read: the normal end, no error.
      Log(FLogId, "TQX_SerialDevice.SerialReadAnsi connection closed -> terminate thread");
      if (DropThread()) LogTerminated();
      return;
    }
    SetPortError(err, "Serial read failed");
    LogError(FLogId, "TQX_SerialDevice.SerialReadAnsi: " + ErrorMessage() + " ###");
    if (err.fail == platform::IoFail::LinkLost) {
      LoseLink("SerialReadAnsi");
    } else if (err.fail == platform::IoFail::InvalidHandle && CurrentThread()) {
      Log(FLogId, "TQX_SerialDevice.SerialReadAnsi connection closed -> terminate thread");
      if (DropThread()) LogTerminated();
    }
    return;
  }
  if (Data.size() < count) {
    // A peer that is not (yet) known to be ESP is read without waiting, so
    // an empty read is its normal answer.
    if (!(Data.empty() && !esp))
      LogError(FLogId, "TQX_SerialDevice.SerialReadAnsi too less bytes, expected=" + std::to_string(count) +
                           " received=" + std::to_string(Data.size()) + ": " + AnsiToHex(Data));
    if (Data.empty() && esp) {
      auto thread = CurrentThread();
      if (FCloseRequested.load() && thread) {
        // Only once the stop command went out: a read that was already
        // waiting when ClosePort queued it must not take it along.
        if (thread->CmdCount() == 0) {
          Log(FLogId, "TQX_SerialDevice.SerialReadAnsi nothing received after stop cmd -> terminate thread");
          if (DropThread()) LogTerminated();
        }
      } else if (FignoreNextEmptyReport.exchange(false)) {
        Log(FLogId, "TQX_SerialDevice.SerialReadAnsi ignore empty report");
      } else if (!FRecoverNeeded.load()) {
        // One read time-out of silence: the port stays open, the thread reads on.
        StartOutage("SerialReadAnsi");
      } else {
        WaitSleep(100);
      }
    }
  } else if (peer == ptColdfire && FRecoverNeeded.load()) {
    FRecoverNeeded = false;
    ResetErrorDataTransferInterrupted();
  }
  // An ESP peer's frames go to the capture whole, once, when delivered.
  if (!Data.empty() && !esp) SaveBinaryData(Data);
}

void TQX_SerialDevice::CheckPeer() {
  Log(FLogId, FDbgTag + ".CheckPeer");
  const bool lowLevel = FLowLevelLog.load();
  if (FremainingData.size() < kSerialPeerProbeSize) {
    std::string got;
    SerialReadAnsi(static_cast<uint8_t>(kSerialPeerProbeSize - FremainingData.size()), got);
    if (lowLevel)
      Log(FLogId, FDbgTag + ".CheckPeer Received(" + std::to_string(got.size()) + "): " + AnsiToHex(got));
    FremainingData += got;
    if (SerialEndsWithColdfireEndByte(got)) {
      SetColdfirePeer();
      return;
    }
  }
  if (FremainingData.size() < kSerialPeerProbeSize) return;  // not decided yet
  const size_t p = SerialFindEspMagic(FremainingData);
  if (p == std::string::npos) {
    SetColdfirePeer();
    return;
  }
  if (lowLevel) Log(FLogId, FDbgTag + ".CheckPeer: ESP");
  FPeerType = ptESP;
  FFirstCommand = true;
  ReceiveBuffer().SetNoEOL();
  FHasCommandList = true;
  if (!FBlockingIO.load()) {
    Log(FLogId, FDbgTag + ".CheckPeer BlockingIO needed");
    SetBlockingIO(true);
  }
  if (p > 0) {
    if (lowLevel)
      Log(FLogId, FDbgTag + ".CheckPeer: ESP delete " + std::to_string(p) + " byte(s) leading magic ");
    FremainingData.erase(0, p);
    std::string got;
    SerialReadAnsi(static_cast<uint8_t>(kSerialPeerProbeSize - FremainingData.size()), got);
    if (lowLevel)
      Log(FLogId, FDbgTag + ".CheckPeer ESP Received(" + std::to_string(got.size()) + "): " + AnsiToHex(got));
    FremainingData += got;
  }
  StartThread();
  FReadHardFeatureRequested = true;
  Log(FLogId, FDbgTag + ".CheckPeer ESP -> read hard feature");
  DeviceWrite(SerialHardFeatureRequest());
}

void TQX_SerialDevice::SetColdfirePeer() {
  if (FLowLevelLog.load()) Log(FLogId, FDbgTag + ".CheckPeer: Coldfire");
  FPeerType = ptColdfire;
  FHasCommandList = false;
  // The open command's echo may lead the stream.
  if (!FremainingData.empty() && FremainingData[0] == '\x01') {
    FremainingData.erase(0, 1);
    Log(FLogId, FDbgTag + ".CheckPeer: Coldfire delete first Byte -> " + AnsiToHex(FremainingData));
  }
}

std::string TQX_SerialDevice::DeviceRead(uint8_t len) {
  if (len == 0) return {};
  if (FPeerType.load() == ptUnknown) {
    CheckPeer();
    // The thread just started fills the ring; a ColdFire reader calling
    // here must not take a byte of the first ESP frame before it switches.
    if (FPeerType.load() == ptESP) return {};
  }
  const TQX_PeerType peer = FPeerType.load();
  // The base read runs CheckDeviceClosed itself.
  if (peer == ptESP) return TQX_BaseDevice::DeviceRead(len);
  std::string result;
  if (peer == ptColdfire) {
    if (FremainingData.size() >= len) {
      result = FremainingData.substr(0, len);
      FremainingData.erase(0, len);
    } else {
      std::string got;
      SerialReadAnsi(static_cast<uint8_t>(len - FremainingData.size()), got);
      result = std::move(FremainingData) + got;
      FremainingData.clear();
    }
  }
  if (result.empty()) CheckDeviceClosed();
  return AnsiBytesToString(result);
}

void TQX_SerialDevice::LoseLink(const char* method) {
  const std::string tag = std::string("TQX_SerialDevice.") + method;
  StartOutage(method);
  const bool esp = FPeerType.load() == ptESP;
  if (esp) {
    LogError(FLogId, tag + " terminate thread");
    if (DropThread()) LogTerminated();
  }
  LogError(FLogId, tag + " close handle");
  CloseSerialPort();
  if (esp) WaitSleep(static_cast<int>(kSerialReopenPauseMs));
}

// ---- Writing

bool TQX_SerialDevice::DeviceWrite(const std::string& Data) {
  const TQX_PeerType peer = FPeerType.load();
  if (peer != ptColdfire) Log(FLogId, "TQX_SerialDevice.DeviceWrite " + RedactedCommandHex(Data));
  if (peer != ptESP) return SerialWriteString(Data);
  auto thread = CurrentThread();
  if (!thread) {
    LogError(FLogId, "TQX_SerialDevice.DeviceWrite: thread terminated");
    // A failed write always leaves an error; an outage has set its own.
    if (ErrorCode() == QX_No_Err) SetError(QX_WriteError, "TQX_SerialDevice.DeviceWrite: thread terminated");
    return false;
  }
  if (Data.empty()) {
    LogError(FLogId, FDbgTag + ".DeviceWrite: cmd is empty");
    return true;
  }
  if (FFirstCommand.load() && IsVersionCommand(Data)) {
    Log(FLogId, FDbgTag + ".DeviceWrite(" + RedactedCommandHex(Data) + "): ignore first version command");
    FFirstCommand = false;
    return true;
  }
  std::string framed, errorText;
  if (!UsbFrameCommand(Data, framed, errorText)) {
    LogError(FLogId, FDbgTag + ".DeviceWrite " + errorText);
    SetError(QX_Err_BadFormat, errorText);
    return false;
  }
  thread->AddCommand(framed);
  return true;
}

bool TQX_SerialDevice::SerialWriteString(const std::string& s) { return SerialWrite(StringToAnsiBytes(s)); }

bool TQX_SerialDevice::SerialWrite(const std::string& Data) {
  const TQX_PeerType peer = FPeerType.load();
  const bool esp = peer == ptESP;
  // Commands to an ESP peer carry their length byte in front.
  const std::string hex = peer == ptColdfire ? std::string() : RedactedCommandHex(Data, esp ? 1 : 0);
  if (peer != ptColdfire) Log(FLogId, "TQX_SerialDevice.SerialWrite " + hex);
  if (FRecoverNeeded.load() && HandleClosed()) {
    LogError(FLogId, "TQX_SerialDevice.SerialWrite invalid handle");
    if (ErrorCode() == QX_No_Err) SetError(QX_Err_DataTransferInterrupted, kInterruptedText);
    return false;
  }
  platform::IoError err;
  if (FDevHandle.write(Data, err)) {
    if (peer != ptColdfire) {
      Log(FLogId, "{" + hex + "}");
      Log(FLogId + 1, "{" + hex + "}");
    }
    return true;
  }
  FLastIoFail = err.fail;
  SetPortError(err, "SerialWrite: WriteFile failed");
  LogError(FLogId, "### " + ErrorMessage() + " ###");
  LogError(FLogId, FDbgTag + ".SerialWrite failed " + ErrorMessage());
  if (err.fail == platform::IoFail::LinkLost) LoseLink("SerialWrite");
  return false;
}

// ---- The watch over the link

bool TQX_SerialDevice::CheckDeviceClosed() {
  if (FRecoverNeeded.load()) {
    if (FSleepStart.load() != 0) {
      if (TicksSince(FSleepStart.load()) < FSleepMs.load()) return false;
      Log(FLogId, "TQX_SerialDevice.CheckDeviceClosed: sleep finished");
      FSleepStart = 0;
      FSleepMs = 0;
    }
    if (HandleClosed()) {
      // Never two readers on one port: the thread of the lost link must
      // have ended (it pauses 500 ms first) before the port opens again.
      if (!JoinEndedThreads(false)) return false;
      if (!FSuppressErrorReOpen.exchange(true)) Log(FLogId, "TQX_SerialDevice.CheckDeviceClosed -> ReOpen");
      if (ErrorCode() == QX_No_Err) SetErrorDataTransferInterrupted();
      const TQX_DeviceError kept = GetError();
      if (SerialOpen()) {
        if (FPeerType.load() == ptESP) {
          Log(FLogId, "TQX_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread");
          StartThread();
        } else {
          Log(FLogId, "TQX_SerialDevice.CheckDeviceClosed ReOpen ok");
        }
        FSuppressErrorReOpen = false;
      } else {
        // The consumer keeps seeing the interruption, not the open error.
        SetError(kept.Code, kept.Message);
      }
    }
    return false;
  }
  if (!CurrentThread() && TicksSince(FPortOpenedTime.load()) > kSerialDataWatchMs && FReceivedSec.load() == 0) {
    if (FReportCounter.load() > 0) {
      FPortOpenedTime = GetTicks();
      FNoDataLogged = false;
      return false;
    }
    // Every read hears it; the log once per silence.
    SetError(QX_HardwareFault, kNoDataText);
    if (!FNoDataLogged.exchange(true)) LogError(FLogId, std::string("TQX_SerialDevice.CheckDeviceClosed ") + kNoDataText);
    return true;
  }
  return false;
}
