// The engine's shared steps: results, open, close, writes and reads,
// enumeration and serial-number helpers.
#include "tool/engine/firmware_engine.h"

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/log/redact.h"
#include "core/readers/report_device.h"
#include "core/splash.h"
#include "core/text_utils.h"
#include "platform/clock.h"
#include "platform/usb_name.h"
#include "tool/engine/srecord.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_enum.h"

const char* const kEngineMessageSeparator = "*************************************************************";

// Each command is built with an explicit length, so its exact bytes are kept.
const std::string TQXFirmwareClass::kCmdVersion("\x81", 1);
const std::string TQXFirmwareClass::kCmdReset("\x85\x50", 2);
const std::string TQXFirmwareClass::kCmdResetNew("\x85\x51", 2);
const std::string TQXFirmwareClass::kCmdStop("\x85\x60", 2);
const std::string TQXFirmwareClass::kCmdRun("\x85\x32", 2);
const std::string TQXFirmwareClass::kCmdProgram("\x85\x30", 2);
const std::string TQXFirmwareClass::kCmdFactory("\x85\x31", 2);

namespace {

// The first bounds each poll for a tools answer. The second bounds ReadStatus's wait for its
// request to leave the queue. The third bounds all passes of ReadUntilEmpty together.
constexpr uint32_t kReadTimeoutMs = 1000;
constexpr uint32_t kStatusPendingLimitMs = 1000;
constexpr uint32_t kReadUntilEmptyLimitMs = 2000;

}  // namespace

// Negative codes are errors, 0 is success, and 1 and 2 are outcomes that are not faults (canceled,
// flash unchanged). Any other code yields "Unknown: " plus the number.
std::string FWResultToText(int code) {
  switch (code) {
    case -23: return "Resource TIMERPATCH missing: this build cannot update ColdFire devices with firmware 60 to 62";
    case -22: return kSystemCodeMissingText;
    case -20: return "Hardware fault";
    case -19: return "Reference clock error";
    case -18: return "Re-Power needed";
    case -17: return "Too many user";
    case -16: return "No reset, please reset Q+X device manually";
    case -15: return "Not a firmware file";
    case -14: return "Not a bootloader file";
    case -13: return "Access via network not supported, Firmwareversion >=19 needed";
    case -12: return "Command denied";
    case -11: return "No connection";
    case -10: return "Timeout";
    case -9: return "Q+X device missing";
    case -8: return "Invalid parameter";
    case -7: return "Download failed";
    case -6: return "Programming failed";
    case -5: return "Read error";
    case -4: return "Format error in S-Record";
    case -3: return "Write error";
    case -2: return "Open error";
    case -1: return "File not found";
    case 0: return "No error";
    case 1: return "Canceled by user";
    case 2: return "Flash unchanged";
    default: return "Unknown: " + std::to_string(code);
  }
}

// Big-endian: $0007F000 becomes 00 07 F0 00, the address form ReadDevice puts after $85 $40.
std::string CardinalToByteString(uint32_t value) { return CardinalToBytesBE(value); }

// A network device is shown by host name when one is set, else by IP. A USB device is shown by its
// port name. Any other device falls back to ToString, still with the "USB: " prefix.
std::string GetDeviceDescription(const TQX_BaseDevice* device) {
  if (!device) return {};
  if (const auto* net = dynamic_cast<const TQX_NetworkDevice*>(device))
    return net->DeviceHost().empty() ? "IP: " + net->DeviceIP() : "Host: " + net->DeviceHost();
  if (const auto* usb = dynamic_cast<const TQX_UsbDevice*>(device)) return "USB: " + usb->PortDisplayName();
  return "USB: " + device->ToString();
}

// FBaseDevice is still empty here, so ClearAll leaves PasswordEnabled false.
TQXFirmwareClass::TQXFirmwareClass(int aLogId) : FLogId(aLogId) { ClearAll(); }

TQXFirmwareClass::~TQXFirmwareClass() {
  // The reader goes before the devices it reads.
  FreportDevice.reset();
}

// Empty texts are dropped, so callers may pass error strings that can be empty.
void TQXFirmwareClass::DoMessage(const std::string& text, TMessageType kind) {
  if (!text.empty() && OnMessage) OnMessage(this, text, kind);
}

void TQXFirmwareClass::DoProgress(TProgressType kind, int value, const std::string& unitText) {
  if (OnProgress) OnProgress(this, kind, value, unitText);
}

// Without an event pump the engine's waits still run but no window events are serviced.
void TQXFirmwareClass::ProcessMessages() {
  if (FEventPump) FEventPump->ProcessPendingEvents();
}

void TQXFirmwareClass::sleepMs(uint32_t ms) { platform::clock().sleepMs(ms); }

// With showMessages the text goes to OnMessage. Otherwise it is only logged, errors through
// LogError.
void TQXFirmwareClass::report(bool showMessages, const std::string& text, TMessageType kind) {
  if (showMessages) {
    DoMessage(text, kind);
  } else if (kind == mtErr) {
    LogError(FLogId, text);
  } else {
    Log(FLogId, text);
  }
}

// The report reader was built on the old device, so it is dropped first; the next GetReport builds
// one for the new device.
void TQXFirmwareClass::replaceDevice(std::shared_ptr<TQX_BaseDevice> device) {
  FreportDevice.reset();
  FBaseDevice = std::move(device);
}

// The description and ClearAll come after the device swap, so PasswordEnabled follows the new
// device's USB kind.
void TQXFirmwareClass::SetBaseDevice(std::shared_ptr<TQX_BaseDevice> device) {
  replaceDevice(std::move(device));
  FanzeigeName = GetDeviceDescription(FBaseDevice.get());
  FConnectedUserString.clear();
  // Nothing of the previous device may reach this one's next write.
  FFlashVariablesBuffer.clear();
  FFlashNewIP.clear();
  FFlashNewHost.clear();
  Log(FLogId, "TQXFirmwareClass.SetBaseDevice " + FanzeigeName);
  ClearAll();
}

void TQXFirmwareClass::ClearFlashVariables() {
  FFlashVariables.Clear();
  FFlashVariables.PasswordEnabled = FBaseDevice && FBaseDevice->IsUSBDevice();
}

void TQXFirmwareClass::ClearVersion() {
  FFWMajor = -1;
  FFWMinor = -1;
  FFWVersionString.clear();
  FVersionFeatureString.clear();
  FFirmwareVersion = -1;
  FFPGAVersion.clear();
  FVersionDate.clear();
  FVersionFeature = 0;
  FVersionIPString.clear();
  // 0xFFFFFFFF is the "no serial number" value that IsUniqueSerialNumber rejects for non-ESP
  // devices.
  FVersionSerialNumber = 0xFFFFFFFFu;
  FVersionString.clear();
}

void TQXFirmwareClass::ClearAll() {
  ClearFlashVariables();
  ClearVersion();
}

// ---- Enumeration and serial numbers

int TQXFirmwareClass::EnumUsbDevices() {
  Log(FLogId, "TQXFirmwareClass.EnumUsbDevices");
  // Devices of the old list live on with whoever still holds them.
  FEnumUsbList = std::make_unique<TQX_LocalDeviceList>(FLogId);
  std::string errorText;
  try {
    auto list = QX_EnumUsbDevices(FLogId, errorText, nullptr);
    if (list) FEnumUsbList = std::move(list);
  } catch (const std::exception& e) {
    LogException(FLogId, "QX_EnumUsbDevices failed", e);
    throw;
  }
  // An enumeration error is shown as info and the found devices are still counted.
  if (!errorText.empty()) DoMessage(errorText, mtErrInfo);
  for (int i = 0; i < FEnumUsbList->Count(); ++i) {
    const auto& item = FEnumUsbList->Items(i);
    Log(FLogId, "found(" + std::to_string(i) + "): " + (item ? item->ToString() : std::string("nil")));
  }
  return FEnumUsbList->Count();
}

std::shared_ptr<TQX_BaseDevice> TQXFirmwareClass::GetUsbDevice(int index) const {
  if (!FEnumUsbList || index < 0 || index >= FEnumUsbList->Count()) return nullptr;
  return FEnumUsbList->Items(index);
}

// Enumerates on first use, so the list exists before Count.
int TQXFirmwareClass::UsbDeviceCount() {
  if (!FEnumUsbList) EnumUsbDevices();
  return FEnumUsbList->Count();
}

bool TQXFirmwareClass::IsDeviceBootloader(const TQX_BaseDevice* item) {
  const auto* usb = dynamic_cast<const TQX_UsbDevice*>(item);
  return usb && usb->IsBootLoader();
}

bool TQXFirmwareClass::IsDeviceOldBootloader(const TQX_BaseDevice* item) {
  const auto* usb = dynamic_cast<const TQX_UsbDevice*>(item);
  return usb && usb->IsBootLoader() && usb->SerialNumberPart() == "V1.0";
}

// A non-USB device gives 0xFFFFFFFF and the old boot loader's "V1.0" gives 0. Otherwise the part
// is parsed as hex, e.g. "1A2B" gives $1A2B; a part that is not hex gives 0xFFFFFFFF.
uint32_t TQXFirmwareClass::GetUsbSerialNumber(const TQX_BaseDevice* item) {
  const auto* usb = dynamic_cast<const TQX_UsbDevice*>(item);
  if (!usb) return 0xFFFFFFFFu;
  const std::string part = usb->SerialNumberPart();
  if (part == "V1.0") return 0;
  uint32_t v = 0;
  return HexToInt(part, v) ? v : 0xFFFFFFFFu;
}

// The rule depends on the current device: for ESP only 0 is rejected, for others only 0xFFFFFFFF.
// So a ColdFire "V1.0" serial, 0, counts as unique.
bool TQXFirmwareClass::IsUniqueSerialNumber(uint32_t serialNumber) const {
  if (FBaseDevice && FBaseDevice->PeerType() == ptESP) return serialNumber != 0;
  return serialNumber != 0xFFFFFFFFu;
}

bool TQXFirmwareClass::HasUniqueUSBSerialNumber() const {
  if (!FBaseDevice || !FBaseDevice->IsUSBDevice()) return false;
  return IsUniqueSerialNumber(GetUsbSerialNumber(FBaseDevice.get()));
}

// ---- Open and close

int TQXFirmwareClass::OpenDevice(const std::shared_ptr<TQX_BaseDevice>& device, bool toolsMode,
                                 bool showMessages) {
  Log(FLogId, kLogSeparator);
  Log(FLogId, "TQXFirmwareClass.OpenDevice " + GetDeviceDescription(device.get()) + " ToolsMode=" +
                  BoolText(toolsMode));
  int result = fw::kNoError;
  if (!device) {
    result = fw::kDeviceMissing;
    FOpenErrorMsg = "Q+X device missing";
    report(showMessages, FOpenErrorMsg, mtErr);
  } else {
    // Tools mode must be set before OpenPort, since the start command the open writes depends on
    // it.
    device->SetLowLevelLog(FLowLevelLog);
    device->SetContextTool(toolsMode);
    auto* net = dynamic_cast<TQX_NetworkDevice*>(device.get());
    if (net) {
      net->SetServerPort(FUseServerPort);
      ShowSplash("Connecting to " + net->DeviceIPAndPort() + ". Please wait...", 0);
    }
    FOpenErrorMsg.clear();
    if (device->OpenPort(FOpenErrorMsg)) {
      std::string text = "Connected to " + FanzeigeName;
      if (IsDeviceBootloader(device.get())) text += " in BOOT LOADER mode";
      report(showMessages, text, mtInfo);
      if (auto* usb = dynamic_cast<TQX_UsbDevice*>(device.get())) {
        // The USB name and path are kept only after a successful open and cleared after a failed
        // one, so no stale name stays behind. Both wait states start over for each open.
        FUsbName = platform::UsbName(usb->Vid(), usb->Pid(), usb->SerialNumber());
        FDevicePath = usb->DevicePath();
        FWaitState = waitNotSet;
        FWaitStatePort = waitNotSet;
      }
      if (net) {
        // A device whose kept port was taken by another process starts on
        // one the system picked: later devices are given that one.
        const uint16_t port = net->ServerPort();
        if (FUseServerPort != 0 && port != FUseServerPort)
          Log(FLogId, "TQXFirmwareClass.OpenDevice: server port " + std::to_string(port) + " (was " +
                          std::to_string(FUseServerPort) + ")");
        FUseServerPort = port;
      }
    } else {
      result = fw::kOpenError;
      report(showMessages, FOpenErrorMsg, mtErr);
      FUsbName.clear();
      FDevicePath.clear();
    }
  }
  // Runs on every path, including those that showed no splash.
  HideSplash();
  FDeviceResult = result;
  Log(FLogId, kLogSeparator);
  return result;
}

// force matters only for network devices. USB devices, and network ones without force, close
// through ClosePort.
void TQXFirmwareClass::CloseDevice(const std::shared_ptr<TQX_BaseDevice>& device, bool force) {
  if (!device) return;
  auto* net = dynamic_cast<TQX_NetworkDevice*>(device.get());
  if (net) ShowSplash("Disconnecting from remote device. Please wait...", 0);
  if (net && force) {
    net->SetForcedClose(false);
    net->ForceClose();
  } else {
    device->ClosePort();
  }
  HideSplash();
}

// ---- Writes and reads

int TQXFirmwareClass::WriteDevice(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& command) {
  // Only kCmdReset is treated as a reset here; kCmdResetNew is not.
  const bool isReset = command == kCmdReset;
  const bool isNetwork = dynamic_cast<TQX_NetworkDevice*>(device.get()) != nullptr;
  // A failed write must leave an error code; one that does not still failed.
  // A write that went out succeeded, whatever the device's other threads
  // record meanwhile (a restart drops the data connection at once).
  auto write = [&]() -> TQX_Result {
    if (device->DeviceWrite(command)) return QX_No_Err;
    const TQX_Result code = device->ErrorCode();
    return code == QX_No_Err ? QX_WriteError : code;
  };
  TQX_Result code = write();
  // A timed-out write is repeated once after QuitError clears the device's error. A network reset
  // is not repeated.
  if (code == QX_Err_RequestTimeout) {
    if (isNetwork && isReset) {
      Log(FLogId, "TQXFirmwareClass.WriteDevice.Timeout: DO NOT repeat reset cmd");
    } else {
      Log(FLogId, "TQXFirmwareClass.WriteDevice.Timeout: Repeat once");
      device->QuitError();
      DoMessage("Sending command timed out, repeat it once", mtInfo);
      ProcessMessages();
      // The repeated command is logged with password bytes masked.
      Log(FLogId, std::string("{").append(RedactedCommandHex(command)).append("}"));
      code = write();
    }
  }
  int result;
  switch (code) {
    case QX_No_Err: result = fw::kNoError; break;
    case QX_Err_ConnectFailed: result = fw::kNoConnection; break;
    case QX_Err_RequestTimeout: result = fw::kTimeout; break;
    case QX_Err_RequestDenied: result = fw::kCommandDenied; break;
    // Any other failure after a reset is reported as a timeout, since a restarting device drops
    // the connection; other commands get kWriteError.
    default:
      if (isReset) {
        Log(FLogId, "TQXFirmwareClass.WriteDevice failed after reset cmd");
        result = fw::kTimeout;
      } else {
        result = fw::kWriteError;
      }
  }
  // Every path sets FDeviceResult, which ReadDevice and ReadStatus test after their writes.
  FDeviceResult = result;
  return result;
}

void TQXFirmwareClass::clearToolsRing(TQX_BaseDevice& device) {
  // A late answer to an earlier request must not pass for this one's.
  device.ToolsBuffer().Clear();
  device.ToolsBuffer().BufferCleared();
}

void TQXFirmwareClass::ReadDevice(const std::shared_ptr<TQX_BaseDevice>& device, uint32_t address,
                                  std::string& data, uint8_t count) {
  data.clear();
  if (!device) {
    FDeviceResult = fw::kInvalidParameter;
    return;
  }
  // Command $85 $40, a 4-byte address and the count. For example, $0007F000 with count 80 gives 85
  // 40 00 07 F0 00 50.
  const std::string command = std::string("\x85\x40", 2) + CardinalToByteString(address) + static_cast<char>(count);
  clearToolsRing(*device);
  if (WriteDevice(device, command) != fw::kNoError) return;
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  const bool bootLoader = IsDeviceBootloader(device.get());
  for (;;) {
    data = device->ToolsRead(count);
    // Unsigned subtraction keeps the elapsed time right across a tick wraparound.
    if (!data.empty() || clk.ticks32() - start >= kReadTimeoutMs) break;
    // The boot loader answers slowly; elsewhere a short pause keeps the
    // poll from spinning.
    sleepMs(bootLoader ? 10 : 1);
  }
  auto* usb = dynamic_cast<TQX_UsbDevice*>(device.get());
  // HID answers need a second look. After a cleared ColdFire answer the data is read again
  // directly. After a doubled string the request is written again and read anew.
  if (usb && usb->DevType() == QX_HID) {
    if (usb->HIDColdfireCleared()) {
      Log(FLogId, "TQXFirmwareClass.ReadDevice Nullstring empfangen -> nochmal lesen");
      data = device->DeviceRead(count);
    } else if (usb->HIDDoppelterString()) {
      data = WriteDevice(device, command) == fw::kNoError ? device->DeviceRead(count) : std::string();
    }
  }
  if (!data.empty())
    Log(FLogId, "TQXFirmwareClass.ReadDevice " + RedactedToolsAnswerHex(data, ToolsAnswerSecret(command)));
  // A short or empty answer sets kReadError only when nothing failed before, so an earlier write
  // error stays the result.
  if (data.size() != count && FDeviceResult == fw::kNoError) FDeviceResult = fw::kReadError;
}

void TQXFirmwareClass::ReadStatus(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t parameter,
                                  std::string& data, uint8_t count) {
  data.clear();
  if (!device) {
    FDeviceResult = fw::kInvalidParameter;
    return;
  }
  clearToolsRing(*device);
  // Taken before the write: the wait below ends once the queue is back to this count, meaning this
  // request has been sent.
  const uint32_t pending = device->GetPendingCmdsCount();
  if (WriteDevice(device, std::string("\x85\x42", 2) + static_cast<char>(parameter)) != fw::kNoError) {
    // Held back for the device's answers, never sent: a read with no answer.
    if (FDeviceResult == fw::kWriteError && device->ErrorCode() == QX_CmdIgnored) FDeviceResult = fw::kReadError;
    return;
  }
  auto& clk = platform::clock();
  uint32_t start = clk.ticks32();
  while (device->GetPendingCmdsCount() > pending) {
    // A queue held by a delay window or a parked thread must not hold the
    // UI thread for ever.
    if (clk.ticks32() - start >= kStatusPendingLimitMs) {
      LogError(FLogId, "TQXFirmwareClass.ReadStatus: command not sent within " +
                           std::to_string(kStatusPendingLimitMs) + " ms");
      FDeviceResult = fw::kTimeout;
      return;
    }
    sleepMs(100);
  }
  start = clk.ticks32();
  for (;;) {
    data = device->ToolsRead(count);
    if (!data.empty() || clk.ticks32() - start >= kReadTimeoutMs) break;
    // 100 ms steps, so an answer can come up to 100 ms late; the total wait stays within
    // kReadTimeoutMs.
    sleepMs(100);
  }
  if (!data.empty()) Log(FLogId, "TQXFirmwareClass.ReadStatus " + AnsiToHex(data));
  if (data.size() != count && FDeviceResult == fw::kNoError) FDeviceResult = fw::kReadError;
}

void TQXFirmwareClass::ReadUntilEmpty() {
  const auto device = FBaseDevice;
  if (!device) return;
  const bool network = dynamic_cast<TQX_NetworkDevice*>(device.get()) != nullptr;
  const bool esp = device->PeerType() == ptESP;
  // Plain USB ColdFire devices are skipped; only ESP peers and network devices are drained.
  if (!esp && !network && device->IsUSBDevice()) return;
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  for (int pass = 1;; ++pass) {
    // A peer that keeps sending must not hold the UI thread.
    if (clk.ticks32() - start >= kReadUntilEmptyLimitMs) {
      LogError(FLogId, "ReadUntilEmpty: data still arriving");
      break;
    }
    // Before each read on a network device that is not ESP, a 200 ms pause lets data arrive.
    if (network && !esp) sleepMs(200);
    std::string got;
    // ESP data goes through the report reader, so its frames are parsed; other devices are read
    // raw, one byte at a time.
    if (esp) {
      GetReport(got);
    } else {
      got = device->DeviceRead(1);
    }
    // The receive buffer is emptied on every pass. The loop ends on an empty read or after
    // kReadUntilEmptyLimitMs.
    device->ReceiveBuffer().Clear();
    device->ReceiveBufferCleared();
    Log(FLogId, "TQXFirmwareClass.ReadUntilEmpty pass " + std::to_string(pass) + " read " +
                    std::to_string(got.size()) + " bytes");
    if (got.empty()) break;
  }
}

int TQXFirmwareClass::WaitCmdsSend(const std::shared_ptr<TQX_BaseDevice>& device) {
  if (!device) return fw::kInvalidParameter;
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  uint32_t count = device->GetPendingCmdsCount();
  // Waits up to 1 s for the queue to empty, servicing window events every 1 ms.
  while (count != 0 && clk.ticks32() - start < 1000) {
    ProcessMessages();
    sleepMs(1);
    count = device->GetPendingCmdsCount();
  }
  if (count != 0) {
    LogError(FLogId, "WaitCmdsSend: Timeout command cnt=" + std::to_string(count));
    return fw::kTimeout;
  }
  // The device's pause before its next command is then waited out, e.g. 1000 ms after an ESP
  // resume; pauses of 1 ms or less are skipped.
  const uint32_t delay = device->GetDelayNextCmdMs();
  if (delay > 1) {
    Log(FLogId, "WaitCmdsSend: command delay=" + std::to_string(delay));
    sleepMs(delay);
  }
  return fw::kNoError;
}

void TQXFirmwareClass::ClearDeviceOpen() {
  // Only an open port's buffer is cleared; a closed or missing device is left alone.
  if (FBaseDevice && FBaseDevice->PortIsOpened()) {
    Log(FLogId, "TQXFirmwareClass.ClearDeviceOpen -> clear buffer");
    FBaseDevice->ReceiveBuffer().Clear();
    FBaseDevice->ReceiveBufferCleared();
  }
}

TQX_Result TQXFirmwareClass::GetReport(std::string& report) {
  report.clear();
  if (!FBaseDevice) return QX_DeviceNotFound;
  // The reader is created on first use, with report logging on. replaceDevice and the destructor
  // drop it.
  if (!FreportDevice) {
    FreportDevice = std::make_unique<TQX_ReportDevice>(FBaseDevice);
    FreportDevice->LogReport = true;
  }
  return FreportDevice->DeviceGetReport(report);
}
