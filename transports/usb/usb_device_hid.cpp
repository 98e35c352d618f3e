// The HID link of TQX_UsbDevice: open and close, reading reports and
// messages (through the HID thread in streaming mode, directly in tools
// mode), and writing output reports.
#include <cstdio>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "core/text_utils.h"
#include "platform/hid_device.h"
#include "platform/usb_discovery.h"
#include "transports/usb/hid_thread.h"
#include "transports/usb/hid_wire.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_wire.h"

namespace {

// Prefix of the stable keys that discovery gives HID devices.
constexpr const char* kHidrawKeyPrefix = "hidraw:";

// How long a streaming read waits in one go before it looks whether a
// command is waiting or the thread is ending.
constexpr int kHidStreamReadSliceMs = 50;

// The node to open for path: a stable key is resolved to the device's
// current /dev/hidrawN (it changes on every replug); any other path is
// opened as it is.
platform::HidOpenResult OpenByPath(const std::string& path) {
  if (path.rfind(kHidrawKeyPrefix, 0) != 0) return platform::OpenHidDevice(path);
  std::string error;
  const std::string node = platform::FindHidrawNode(path, error);
  if (node.empty()) {
    platform::HidOpenResult r;
    r.error = platform::MakeIoError(platform::IoFail::NotFound, ENOENT,
                                    error.empty() ? platform::SystemErrorText(ENOENT) : error);
    return r;
  }
  return platform::OpenHidDevice(node);
}

}  // namespace

uint32_t TQX_UsbDevice::HIDOutputReportByteLength() const {
  return DevType() == QX_HID && FOutputReportByteLength > 0 ? FOutputReportByteLength - 1 : 0;
}

bool TQX_UsbDevice::HIDThreadSuspended() const { return FHIDThread && FHIDThread->Suspended(); }

// ---- Open and close ------------------------------------------------------------------------

bool TQX_UsbDevice::HIDOpen() {
  FLastOpenFail = platform::IoFail::None;
  platform::HidOpenResult r = OpenByPath(DevicePath());
  const std::string header = "Error open Q+X device \"" + PortDisplayName() + "\"";
  if (r.device) {
    const uint32_t in = r.device->inputReportLength(), out = r.device->outputReportLength();
    if (in < kHidMinInputReportLength || out < kHidMinOutputReportLength) {
      // The link cannot use reports this short (no room for count, payload
      // and pointers, or for a length byte and a command).
      r.error = platform::MakeIoError(
          platform::IoFail::Other, EPROTO,
          "report lengths " + IntToText(in) + "/" + IntToText(out) + " do not fit the HID link");
      r.device.reset();
    }
  }
  if (!r.device) {
    FLastOpenFail = r.error.fail;
    // As for a CDC port: the error carries the system's words, the likely
    // cause on Linux goes to the log line only.
    const bool denied = r.error.fail == platform::IoFail::AccessDenied;
    SetSystemError(static_cast<uint32_t>(r.error.errnoValue), header,
                   denied ? platform::SystemErrorText(r.error.errnoValue) : r.error.text);
    if (!FSuppressErrorOpen.exchange(true))
      LogError(FLogId, "### " + ErrorMessage() + " ###" + (denied ? " (are the udev rules installed?)" : ""));
    return false;
  }
  FDevHandle = std::move(r.device);
  FInputReportByteLength = FDevHandle->inputReportLength();
  FOutputReportByteLength = FDevHandle->outputReportLength();
  Fibuf.assign(FInputReportByteLength, '\0');
  Fobuf.assign(FOutputReportByteLength, '\0');
  FSaveColdfireVariable2 = 0xFFFF;
  FletzterDebugStr.clear();
  FCommandBuffer.clear();
  QuitError();
  return true;
}

bool TQX_UsbDevice::HIDClose() {
  if (FDevHandle) {
    FDevHandle->close();
    FDevHandle.reset();
  }
  Fobuf.clear();
  Fibuf.clear();
  return true;
}

void TQX_UsbDevice::HIDStartThread() {
  if (FHIDThread) {
    if (FHIDThread->Suspended()) FHIDThread->Resume();
    return;
  }
  FHIDThread = std::make_unique<THIDThread>(
      this, true, [this](std::string& data) { return HIDThreadRead(data); },
      [this](const std::string& data, const std::string& logHex) { return HIDWriteReport(data, logHex); },
      HIDOutputReportByteLength());
}

void TQX_UsbDevice::HIDCloseThread() {
  if (!FHIDThread) return;
  Log(FLogId, "UsbDevice.HIDCloseThread");
  FHIDThread->Terminate();
  // A read waiting for the device returns at once; the thread is never killed.
  if (FDevHandle) FDevHandle->cancel();
  if (!FHIDThread->WaitFor(1000)) LogWarning(FLogId, "UsbDevice.HIDCloseThread: HID thread still busy, waiting");
  FHIDThread->Join();
  Log(FLogId, "UsbDevice.HIDCloseThread: HIDThread.Free");
  FHIDThread.reset();
}

// ---- Reading ---------------------------------------------------------------------------------

bool TQX_UsbDevice::HIDReadOneReport(uint32_t& n, bool wakeOnCommand) {
  n = 0;
  FHIDReadInterrupted = false;
  if (!FDevHandle) {
    SetSystemErrorCode(EBADF, "HIDReadOneReport: ReadFile failed");
    LogError(FLogId, "###################   " + ErrorMessage() + "  #####################");
    return false;
  }
  const bool streaming = !ContextTool();
  // Tools mode takes what is waiting; only the rest of an announced message
  // is worth a short wait.
  const int toolsWaitMs = wakeOnCommand ? 0 : static_cast<int>(ReadTimeoutMs());
  platform::HidError err;
  for (;;) {
    const platform::HidReadStatus st =
        FDevHandle->readReport(Fibuf, streaming ? kHidStreamReadSliceMs : toolsWaitMs, err);
    if (st == platform::HidReadStatus::Report) break;
    if (st == platform::HidReadStatus::Cancelled) {
      // The thread is being ended: no device error.
      FHIDReadInterrupted = true;
      return false;
    }
    if (st == platform::HidReadStatus::Timeout) {
      if (!streaming) return false;  // nothing waiting: no error
      if (!FHIDThread || FHIDThread->Terminated() || (wakeOnCommand && FHIDThread->GetPendingCmdsCount() > 0)) {
        FHIDReadInterrupted = true;
        return false;
      }
      continue;
    }
    const char* text = err.fail == platform::IoFail::InvalidHandle ? "HIDReadOneReport: ReadFile failed"
                                                                    : "HIDReadOneReport: GetOverlappedResult failed";
    SetSystemError(static_cast<uint32_t>(err.errnoValue), text, err.text);
    LogError(FLogId, "###################   " + ErrorMessage() + "  #####################");
    if (err.fail == platform::IoFail::LinkLost) SetDisconnectedError();
    return false;
  }
  n = static_cast<uint32_t>(Fibuf.size());
  return true;
}

bool TQX_UsbDevice::HIDReadReportDump(uint32_t& n, bool wakeOnCommand) {
  if (!HIDReadOneReport(n, wakeOnCommand)) return false;
  if (n > 0 && !ContextTool()) {
    const std::string text = HidReportSummary(Fibuf, HIDAnswerIsSecret());
    const bool twice = text == FletzterDebugStr;
    FHIDDoppelterString = twice;
    if (twice && LowLevelLog()) Log(FLogId, "################### duplicated string #####################");
    FletzterDebugStr = text;
  }
  return true;
}

bool TQX_UsbDevice::HIDReadReport(std::string& data) {
  data.clear();
  FHIDFullReport = false;
  uint32_t n = 0;
  if (!HIDReadReportDump(n, true)) return false;
  if (n == 0) {
    if (LowLevelLog()) Log(FLogId, "###################   HIDReadReport: 0 Bytes read   #####################");
    return false;
  }
  auto badCount = [&](uint32_t got) {
    LogError(FLogId, "################### unexpected byte count, expected=" + IntToText(got) + ", got=" +
                         IntToHex(FSaveColdfireVariable2, 4) + " new=" + IntToText(FInputReportByteLength) +
                         " #####################");
    if (LowLevelLog()) Log(FLogId, "####   HIDReadReport: Schreibzeiger/Lesezeiger: 00000000 00000000");
    return false;
  };
  // A report too short for count, pointers and a payload byte cannot be taken apart.
  if (n < kHidMinReadableReport || n > FInputReportByteLength) return badCount(n);

  THidMessage m;
  m.Start(Fibuf);
  if (m.continued) {
    Log(FLogId, "####   HIDReadReport: read more than one report usb_len=" + IntToText(m.count) + "(0x" +
                    IntToHex(m.count, 2) + ")");
    while (m.NeedsMore()) {
      // The rest of an announced message is never given up for a command.
      if (!HIDReadReportDump(n, false)) return false;
      if (n < kHidMinReadableReport || n > FInputReportByteLength || !m.Add(Fibuf)) return badCount(n);
    }
    const std::string collected = m.Data();
    Log(FLogId, "#### counter cleared, data=" +
                    (HIDAnswerIsSecret() ? std::string(kRedactionMask) : AnsiToHex(collected)));
  }
  const uint32_t wp = m.WritePointer(), rp = m.ReadPointer();
  const uint16_t expected = static_cast<uint16_t>(rp + 8 - m.count);
  if (FSaveColdfireVariable2 < 0xFFFF && FSaveColdfireVariable2 != expected && LowLevelLog())
    Log(FLogId, "################### unexpected counter! old=" + IntToHex(FSaveColdfireVariable2, 4) + " neu=" + IntToHex(rp, 8) +
                    " #####################");
  FSaveColdfireVariable2 = static_cast<uint16_t>(rp);
  FHIDFullReport = m.Full();
  data = m.Data();
  if (LowLevelLog()) Log(FLogId, "####   HIDReadReport: Schreibzeiger/Lesezeiger: " + IntToHex(wp, 8) + " " + IntToHex(rp, 8));
  SaveBinaryData(HidMessagePayload(data));
  return true;
}

THIDReadResult TQX_UsbDevice::HIDThreadRead(std::string& data) {
  if (HIDReadReport(data)) return THIDReadResult::Read;
  return FHIDReadInterrupted ? THIDReadResult::Interrupted : THIDReadResult::Failed;
}

std::string TQX_UsbDevice::HIDReadDirect(uint8_t len) {
  std::string result;
  uint32_t wanted = len;
  while (wanted > 0) {
    FReadBufferHID.clear();
    if (!HIDReadReport(FReadBufferHID)) break;
    const std::string payload = HidMessagePayload(FReadBufferHID);
    FHIDColdfireCleared = FHIDFullReport.load() && HidPayloadIsCleared(payload);
    if (payload.size() <= wanted) {
      result += payload;
      wanted -= static_cast<uint32_t>(payload.size());
    } else {
      // The rest of the report is dropped.
      result += payload.substr(0, wanted);
      wanted = 0;
    }
  }
  return result;
}

std::string TQX_UsbDevice::HIDReadBuffered(uint8_t len) { return TQX_BaseDevice::DeviceRead(len); }

// ---- Writing ---------------------------------------------------------------------------------

bool TQX_UsbDevice::HIDWriteReport(const std::string& Data, const std::string& LogHex) {
  if (!FDevHandle) {
    SetSystemErrorCode(EBADF, "HIDWriteReport: WriteFile  failed");
    LogError(FLogId, "### " + ErrorMessage() + " ###");
    return false;
  }
  Fobuf = HidOutputReport(Data);
  Fobuf.resize(FOutputReportByteLength, '\0');
  platform::HidError err;
  if (!FDevHandle->writeReport(Fobuf, err)) {
    SetSystemError(static_cast<uint32_t>(err.errnoValue), "HIDWriteReport: WriteFile  failed", err.text);
    LogError(FLogId, "### " + ErrorMessage() + " ###");
    return false;
  }
  if (LowLevelLog()) Log(FLogId, "#### HIDWriteReport: --> " + LogHex);
  Log(FLogId, "{" + LogHex + "}");
  Log(FLogId + 1, "{" + LogHex + "}");
  return true;
}

void TQX_UsbDevice::NoteHIDCommand(const std::string& Data) {
  FHIDSecretAnswer = ToolsAnswerSecret(Data).has_value();
}

bool TQX_UsbDevice::HIDWrite(const std::string& Data) {
  const std::string hex = RedactedCommandHex(Data, 0);
  if (LowLevelLog()) Log(FLogId, "#### HIDWrite: " + hex + " ###");
  if (!FDevHandle) {
    SetError(QX_WriteError, "Error write Q+X device \"" + PortDisplayName() + "\": port not open");
    return false;
  }
  const uint32_t pieceLength = HIDOutputReportByteLength();
  std::vector<THidOutputPiece> pieces = HidCommandPieces(Data, pieceLength);
  if (pieces.empty()) {
    std::string framed, error;
    UsbFrameCommand(Data, framed, error);
    SetError(QX_Err_BadFormat, error);
    LogError(FLogId, "#### HIDWrite failed: " + error + " ###");
    return false;
  }
  NoteHIDCommand(Data);
  // What was left of a failed command is never sent ahead of this one.
  FCommandBuffer.clear();
  for (const auto& p : pieces) FCommandBuffer += p.data;
  bool ok = true;
  for (size_t i = 0; ok && i < pieces.size(); ++i) {
    ok = HIDWriteReport(pieces[i].data, pieces[i].logHex);
    FCommandBuffer.erase(0, pieceLength);
    if (!ok) {
      LogError(FLogId, "#### HIDWrite failed: " + hex + " ###");
      FCommandBuffer.clear();
    }
  }
  return ok;
}

bool TQX_UsbDevice::HIDWriteCommand(const std::string& Data) {
  if (!FHIDThread) {
    SetError(QX_WriteError, "Error write Q+X device \"" + PortDisplayName() + "\": port not open");
    return false;
  }
  std::string framed, error;
  if (!UsbFrameCommand(Data, framed, error)) {
    SetError(QX_Err_BadFormat, error);
    LogError(FLogId, "TQX_UsbDevice.HIDWriteCommand " + error);
    return false;
  }
  NoteHIDCommand(Data);
  return FHIDThread->WriteCommand(Data);
}
