// Version read at selection, connected users, remote access and login needs,
// the factory partition and the service operations.
#include "core/byte_string.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "core/readers/report_device.h"
#include "platform/clock.h"
#include "tool/engine/engine_resources.h"
#include "tool/engine/firmware_engine.h"
#include "tool/engine/srecord.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"

namespace {

// Reads the device's version and configuration, decides from device type and firmware version what
// may be asked of it, and runs the service and test commands. GetDeviceFirmwareVersionAndFlash
// opens the device and reads the version through GetDeviceFirmwareVersion_intern. It then reads
// the flash store when the version allows, and closes the device. CheckConnectedUser fills
// FConnectedUserString, which DoUpdate and checkUsersBefore use so that users are asked only once.
// FFirmwareVersion, set here, steers CheckConnectedUser, CheckRemoteAccess, CheckLogin and the
// update. TestFunction opens the device once and dispatches to testRead, testBootloader and the
// other checks.
constexpr uint32_t kVersionTimeoutMs = 10000;

// Takes the first two bytes as a big-endian code; for example, bytes 0x70 0x01 give 0x7001. A
// report shorter than two bytes gives 0.
uint16_t reportCode(const std::string& r) {
  return r.size() >= 2 ? static_cast<uint16_t>((static_cast<uint8_t>(r[0]) << 8) | static_cast<uint8_t>(r[1])) : 0;
}

// Decimal, or hexadecimal after "$"; false for anything else.
bool parseNumber(const std::string& text, uint32_t& value) {
  if (!text.empty() && text[0] == '$') return HexToInt(text.substr(1), value);
  // Ten digits suffice for any 32-bit value, and the 64-bit sum cannot overflow before the range
  // check. For example, "4294967295" passes but "4294967296" and "12a" fail, and on the decimal
  // path value stays unchanged on failure.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Fills the version fields from the device's version report. It opens the port itself if needed,
// and closes it only in that case.
int TQXFirmwareClass::GetDeviceFirmwareVersion_intern(const std::shared_ptr<TQX_BaseDevice>& device,
                                                      std::string& errorText) {
  errorText.clear();
  ClearVersion();
  if (!device) return fw::kInvalidParameter;
  // A USB device in its bootloader cannot answer. Version 1 marks this case, and
  // GetDeviceFirmwareVersionAndFlash then still reads the flash.
  if (device->IsUSBDevice() && IsDeviceBootloader(device.get())) {
    LogError(FLogId, "Reading firmware version NOT possible in bootloader");
    FFirmwareVersion = 1;
    return fw::kNoError;
  }
  bool openedHere = false;
  if (!device->PortIsOpened()) {
    const int r = OpenDevice(device, false, false);
    if (r != fw::kNoError) {
      DoMessage(FOpenErrorMsg, mtErr);
      errorText = FOpenErrorMsg;
      return r;
    }
    openedHere = true;
  }
  int result = fw::kTimeout;
  Log(FLogId, kLogSeparator);
  DoMessage("Reading firmware version...", mtInfo);
  bool sent = true;
  // An ESP device is sent no version command; the loop below just waits for its reports.
  if (device->PeerType() != ptESP && WriteDevice(device, kCmdVersion) != fw::kNoError) {
    DoMessage("Reading firmware version failed: " + device->ErrorMessage(), mtErr);
    result = fw::kWriteError;
    sent = false;
  }
  if (sent) {
    DoProgress(tpt_SetPosition, 0, "");
    DoProgress(tpt_SetMax, 100, "");
    auto& clk = platform::clock();
    const uint32_t start = clk.ticks32();
    // Polls for up to 10 s; with 100 ms between polls, the 100 progress steps span about that
    // time. The unsigned subtraction keeps the test right when the tick counter wraps.
    while (clk.ticks32() - start < kVersionTimeoutMs) {
      std::string rep;
      const TQX_Result r = GetReport(rep);
      if (r == QX_HardwareFault) {
        LogError(FLogId, "Hardware fault: Reading firmware version NOT possible");
        DoMessage("Hardware fault: Reading firmware version NOT possible", mtErr);
        // Handled like the bootloader case, with version 1 and success, so the flash read still
        // follows.
        FFirmwareVersion = 1;
        result = fw::kNoError;
        break;
      }
      if (r == QX_WriteError) {
        result = fw::kWriteError;
        DoMessage(rep, mtErr);
        break;
      }
      if (r != QX_No_Err) {
        result = fw::kReadError;
        DoMessage(rep, mtErr);
        break;
      }
      const uint16_t code = reportCode(rep);
      if (code == 0x7FFA) {
        result = fw::kTooManyUser;
        break;
      }
      // A reference clock error is recorded and waiting goes on. A later 0x7001 report turns the
      // result into success, while a timeout leaves kReferenceClockError rather than kTimeout.
      if (code == 0x7FF9) {
        result = fw::kReferenceClockError;
        errorText = rep.substr(2);
        LogError(FLogId, "Reading firmware version: " + Latin1ToUtf8(errorText));
        device->SetReferenceClockError(true);
        continue;
      }
      // Used only when FreportDevice is set; it is reset after the loop.
      if (code == 0x7001 && FreportDevice) {
        const TQX_ReportDevice& rd = *FreportDevice;
        FFWMajor = rd.FWMajor();
        FFWMinor = rd.FWMinor();
        FFWVersionString = rd.FWVersionString();
        FVersionFeatureString = rd.HardFeatureString();
        FFirmwareVersion = rd.FirmwareVersion();
        FFPGAVersion = rd.FPGAVersion();
        FVersionDate = rd.FirmwareDate();
        FVersionIPString = rd.VersionIP();
        FVersionSerialNumber = rd.VersionSerialNumber();
        FVersionString = rd.VersionString();
        FVersionFeature = device->HardFeature();
        // For ESP the version string is the report text from byte 10 on. For ColdFire the display
        // string is rebuilt from the version number and date.
        if (device->PeerType() == ptESP) {
          FVersionString = rep.size() > 10 ? rep.substr(10) : std::string();
        } else {
          FFWVersionString = std::to_string(FFirmwareVersion) + " " + FVersionDate;
        }
        result = fw::kNoError;
        break;
      }
      // An empty report with a cleared receive buffer is only logged; the loop keeps waiting.
      if (rep.empty() && device->ReceiveBufferCleared()) Log(FLogId, "StreamInterrupted");
      DoProgress(tpt_StepBy, 1, "");
      ProcessMessages();
      sleepMs(100);
    }
    DoProgress(tpt_SetPosition, 0, "");
  }
  if (result == fw::kTooManyUser || result == fw::kReferenceClockError || result == fw::kTimeout)
    Log(FLogId, "TQXFirmwareClass.GetDeviceFirmwareVersion_intern " + FWResultToText(result));
  if (result == fw::kNoError && !FVersionString.empty())
    DoMessage("Firmware version: " + Latin1ToUtf8(FVersionString), mtOk);
  Log(FLogId, kLogSeparator);
  FreportDevice.reset();
  Log(FLogId, "TQXFirmwareClass.GetDeviceFirmwareVersion_intern result=" + std::to_string(result));
  if (openedHere) CloseDevice(device, false);
  return result;
}

int TQXFirmwareClass::GetDeviceFirmwareVersionAndFlash(bool forceReadFlash, std::string& errorText) {
  errorText.clear();
  Log(FLogId, "TQXFirmwareClass.GetDeviceFirmwareVersionAndFlash forceReadFlash=" +
                  std::string(forceReadFlash ? "True" : "False"));
  FVersionString.clear();
  // Marked stale before the read, so a failed read leaves no old configuration in use.
  FFlashVariables.updated = false;
  DoMessage(kEngineMessageSeparator, mtInfo);
  const auto device = FBaseDevice;
  bool readFailed = false;
  int result = OpenDevice(device, false, true);
  if (result != fw::kNoError) {
    errorText = FOpenErrorMsg;
  } else {
    result = GetDeviceFirmwareVersion_intern(device, errorText);
    if (result == fw::kReferenceClockError) DoMessage(errorText, mtInfo);
    if (result == fw::kTooManyUser) DoMessage("No connection to Q+X device: Too many user", mtErr);
    if (result == fw::kTimeout) DoMessage("Timeout while reading firmware version", mtErrInfo);
    const bool esp = device->PeerType() == ptESP;
    if (result == fw::kNoError && esp && device->ErrorCode() == QX_HardwareFault) {
      LogError(FLogId, "TQXFirmwareClass.GetDeviceFirmwareVersionAndFlash hardware fault");
      result = fw::kReadError;
    }
    if (result == fw::kNoError) {
      bool read = esp;
      // ESP always gets a flash read; ColdFire gets one for version 1 and for 19 upward, or always
      // when forced. For example, version 18, or 0 when nothing was read, is skipped unless
      // forced.
      if (!esp && (FFirmwareVersion > 0 || forceReadFlash))
        read = forceReadFlash || FFirmwareVersion == 1 || FFirmwareVersion >= 19;
      if (read) {
        // Any ColdFire version below 19 that is read, version 1 included, has SetContextTool(true)
        // set first.
        if (!esp && FFirmwareVersion < 19) device->SetContextTool(true);
        int r;
        if (esp) {
          r = ReadFlashESP(device);
        } else {
          r = ReadFlashCF(device);
          // The raw ColdFire store is decoded only after a complete read.
          if (r == fw::kNoError) decodeBlock();
        }
        if (r != fw::kNoError) {
          readFailed = true;
          FFlashVariables.updated = false;
          // A failed read also marks a network device for a forced close.
          if (auto* net = dynamic_cast<TQX_NetworkDevice*>(device.get())) net->SetForcedClose(true);
        }
      }
    }
  }
  // Only a device that failed is closed by force (without DISCONN). One
  // that answered and whose configuration was merely not read (ColdFire
  // firmware below 19) is in use: a forced close would leave it holding our
  // registration, and the next open would be refused.
  CloseDevice(device, result != fw::kNoError || readFailed);
  ClearDeviceOpen();
  DoMessage("Disconnected from " + FanzeigeName, mtInfo);
  Log(FLogId, kLogSeparator);
  return result;
}

// Turns one user slot of at least four bytes into text: a link kind when only the kind byte is
// set, otherwise an IP address. ESP keeps the kind in byte 0, ColdFire in byte 3. For example,
// ColdFire 00 00 00 02 gives "usb", plus " (me)" when we are on USB.
std::string TQXFirmwareClass::slotText(const std::string& s) const {
  const bool esp = FBaseDevice && FBaseDevice->PeerType() == ptESP;
  const uint8_t kind = static_cast<uint8_t>(esp ? s[0] : s[3]);
  const bool kindOnly = esp ? (s[1] == 0 && s[2] == 0 && s[3] == 0) : (s[0] == 0 && s[1] == 0 && s[2] == 0);
  if (kindOnly) {
    switch (kind) {
      case 0: return "---";
      case 2: return std::string("usb") + (FBaseDevice && FBaseDevice->IsUSBDevice() ? " (me)" : "");
      case 3: return "can";
      case 4: return "serial";
      default: break;
    }
  }
  const std::string ip = IPBytesToStr(s);
  if (const auto* net = dynamic_cast<const TQX_NetworkDevice*>(FBaseDevice.get())) {
    // Our own entry is the one whose address is exactly our server's.
    const std::string server = net->ServerIPAndPort();
    if (server.substr(0, server.find(':')) == ip) return ip + " (me)";
  }
  return ip;
}

int TQXFirmwareClass::CheckConnectedUser() {
  const auto device = FBaseDevice;
  if (!device) return fw::kInvalidParameter;
  const bool esp = device->PeerType() == ptESP;
  // These cases pass without asking: ColdFire below 45, ESP on USB, and ESP below 101.
  if (!esp && FFirmwareVersion < 45) {
    Log(FLogId, "CheckConnectedUser: ColdFire firmware below 45, not asked");
    return fw::kNoError;
  }
  if (esp && device->IsUSBDevice()) {
    Log(FLogId, "CheckConnectedUser: ESP device on USB, not asked");
    return fw::kNoError;
  }
  if (esp && FFirmwareVersion < 101) {
    Log(FLogId, "CheckConnectedUser: ESP firmware below 101, not asked");
    return fw::kNoError;
  }
  ClearDeviceOpen();
  bool openedHere = false;
  if (!device->PortIsOpened()) {
    const int r = OpenDevice(device, false, false);
    if (r != fw::kNoError) {
      DoMessage(FOpenErrorMsg, mtErr);
      return r;
    }
    openedHere = true;
  }
  Log(FLogId, kLogSeparator);
  DoMessage("Reading connected user...", mtInfo);
  std::string data;
  // Reads four slots of four bytes each from status 0x01.
  ReadStatus(device, 0x01, data, 16);
  int result = fw::kNoError;
  if (data.size() == 16) {
    FConnectedUserString = "Connected users: ";
    std::string text = "Connected users: ";
    int occupied = 0;
    for (int n = 1; n <= 4; ++n) {
      const std::string slot = data.substr(static_cast<size_t>(n - 1) * 4, 4);
      // An all-zero slot is free; every other slot, ours included, counts as occupied.
      if (slot != std::string(4, '\0')) ++occupied;
      const std::string t = slotText(slot);
      FConnectedUserString += "\r\n" + std::string(10, ' ') + std::to_string(n) + ":  " + t;
      text += "  " + std::to_string(n) + ": " + t;
    }
    DoMessage(text, mtInfo);
    // Exactly one occupied slot is taken as ours alone. None or several ask the user, and with no
    // OnConfirm handler the answer is no.
    if (occupied != 1) {
      const std::string question = "Other users connected: \r\n" + FConnectedUserString + "\r\n" +
                                   "Do you want to continue?";
      const bool yes = OnConfirm ? OnConfirm(question) : false;
      result = yes ? fw::kNoError : fw::kTooManyUser;
    }
    Log(FLogId, "CheckConnectedUser END");
  } else {
    DoMessage("Error reading connected user: " + FWResultToText(FDeviceResult) + ", requested=16" +
                  ", received=" + std::to_string(data.size()),
              mtErr);
    result = FDeviceResult;
    // An ESP device that cannot return the slots is let through.
    if (esp && result == fw::kReadError) result = fw::kNoError;
  }
  if (openedHere) CloseDevice(device, false);
  return result;
}

int TQXFirmwareClass::CheckRemoteAccess() {
  int result = fw::kNoError;
  if (!FBaseDevice) {
    result = fw::kInvalidParameter;
  } else if (dynamic_cast<TQX_NetworkDevice*>(FBaseDevice.get()) && FBaseDevice->PeerType() != ptESP &&
             FFirmwareVersion < 19) {
    result = fw::kNetworkNotSupported;
  }
  Log(FLogId, "CheckRemoteAccess " + FWResultToText(result));
  return result;
}

bool TQXFirmwareClass::CheckLogin() const {
  if (!dynamic_cast<TQX_NetworkDevice*>(FBaseDevice.get())) return false;
  // A login is needed on network devices only: always for ColdFire, and for ESP from firmware 101
  // on.
  return FBaseDevice->PeerType() != ptESP || FFirmwareVersion > 100;
}

int TQXFirmwareClass::checkUsersBefore(const std::string& deniedText) {
  // A filled FConnectedUserString skips the check, so users are asked only once.
  if (!FConnectedUserString.empty()) return fw::kNoError;
  const int r = CheckConnectedUser();
  if (r == fw::kTooManyUser) DoMessage(deniedText + FConnectedUserString, mtErr);
  return r;
}

int TQXFirmwareClass::SwitchFactoryPartition() {
  // Only ESP devices can switch back to the factory partition.
  if (!FBaseDevice || FBaseDevice->PeerType() != ptESP) return fw::kInvalidParameter;
  FZustandNachReset = false;
  Log(FLogId, "TQXFirmwareClass.SwitchFactoryPartition");
  DoMessage(kEngineMessageSeparator, mtInfo);
  // A device with a password takes the switch only after the login, which
  // goes with the open as for an update.
  if (auto* net = dynamic_cast<TQX_NetworkDevice*>(FBaseDevice.get())) net->SetCryptPassword(FCryptPassword);
  int result = checkUsersBefore("Switch back to Factory Partition denied: other users connected: \r\n");
  if (result != fw::kNoError) return result;
  DoMessage("Switch back to factory partition...", mtInfo);
  auto device = FBaseDevice;
  result = OpenDevice(device, true, true);
  if (result == fw::kNoError) {
    result = WriteDevice(device, kCmdFactory);
    if (result != fw::kNoError) {
      // A failed write closes the port here. After a successful one, WaitDeviceReady waits for the
      // device with the chosen serial.
      CloseDevice(device, false);
    } else {
      // The serial to wait for comes from the flash store, where 0xFFFFFFFF means unknown.
      uint32_t serial = FFlashVariables.SerialNumber;
      if (serial == 0xFFFFFFFFu && device->IsUSBDevice()) {
        // The store was not read: wait for the serial the device itself gives.
        serial = device->GetSerialNumberValue();
        Log(FLogId, "TQXFirmwareClass.SwitchFactoryPartition waits for serial number 0x" + IntToHex(serial, 8));
      }
      result = WaitDeviceReady(serial, false);
    }
  }
  if (result != fw::kNoError) {
    DoMessage("Switch back to Factory Partition failed: " + FWResultToText(result), mtErr);
  } else {
    DoMessage("Switched back to factory partition", mtOk);
  }
  return result;
}

int TQXFirmwareClass::DoCopyFlashToRAM() {
  auto device = FBaseDevice;
  if (!device) return fw::kInvalidParameter;
  DoMessage(kEngineMessageSeparator, mtInfo);
  DoMessage("Reinstall internal RAM content...", mtInfo);
  // The copy routine and its jump are device code supplied with the build.
  const auto copyRoutine = LoadResourceData("COPYROUTINE");
  const auto copyJump = LoadResourceData("COPYJUMP");
  // Both resources must have exactly 30 and 6 bytes, or nothing is sent.
  if (!copyRoutine || copyRoutine->size() != 30 || !copyJump || copyJump->size() != 6) {
    DoMessage(std::string("DoCopyFlashToRAM: resource ") + (!copyRoutine || copyRoutine->size() != 30 ? "COPYROUTINE" : "COPYJUMP") +
                  " missing or of the wrong size in this build",
              mtErr);
    return fw::kFileNotFound;
  }
  const std::string& kCopyRoutine = *copyRoutine;
  const std::string& kJumpToCopy = *copyJump;
  int result = OpenDevice(device, true, true);
  if (result == fw::kNoError) {
    ReadUntilEmpty();
    // Three steps in order: the copy routine at 0x2000FE00, the jump at 0x2000F700, then the run
    // command. The first failure stops the rest.
    struct Step {
      const char* announce;
      std::string command;
      const char* failure;
    } steps[] = {
        {"...writing Address $2000FE00...", std::string("\x85\x20", 2) + CardinalToByteString(0x2000FE00) + kCopyRoutine,
         "DoCopyFlashToRAM: Error writing on device (Address $2000FE00)"},
        {"...writing Address $2000F700...", std::string("\x85\x20", 2) + CardinalToByteString(0x2000F700) + kJumpToCopy,
         "DoCopyFlashToRAM: Error writing on device (Address $2000F700)"},
        {"...start copy program...", kCmdRun, "DoCopyFlashToRAM: Error writing on device (function call)"},
    };
    for (const auto& s : steps) {
      DoMessage(s.announce, mtInfo);
      result = WriteDevice(device, s.command);
      if (result != fw::kNoError) {
        DoMessage(s.failure, mtErr);
        break;
      }
    }
    if (result == fw::kNoError) DoMessage("... finished", mtInfo);
  }
  // The port is closed and the device dropped whatever the result.
  DoMessage("Close port...", mtInfo);
  CloseDevice(device, false);
  // The device restarts its RAM content: the caller selects a device again.
  replaceDevice(nullptr);
  DoMessage("... finished", mtInfo);
  return result;
}

int TQXFirmwareClass::testRead(const std::shared_ptr<TQX_BaseDevice>& device, int WhatToDo,
                               const std::string& Option) {
  // Option holds address and length separated by one blank. For example, "$2000F614 4" reads 4
  // bytes at 0x2000F614; a missing length fails to parse.
  const size_t blank = Option.find(' ');
  const std::string addrText = Option.substr(0, blank);
  const std::string lenText = blank == std::string::npos ? std::string() : Option.substr(blank + 1);
  uint32_t address = 0, length = 0;
  if (!parseNumber(addrText, address)) {
    DoMessage("Fehler bei TestReadAdresse: '" + addrText + "' is not a valid integer value", mtErr);
    return fw::kInvalidParameter;
  }
  if (!parseNumber(lenText, length)) {
    DoMessage("Fehler bei TestReadLänge: '" + lenText + "' is not a valid integer value", mtErr);
    return fw::kInvalidParameter;
  }
  // At most 128 bytes per read, since the length goes into one byte of the command.
  if (length > 128) {
    DoMessage("Fehler bei TestReadLänge: zu lang " + std::to_string(length), mtErr);
    return fw::kInvalidParameter;
  }
  // A read from the start of the config block of at least 76 bytes reads the whole store instead
  // and shows it with secrets masked.
  if (address == flashcfg::kBlockAddress && length >= 76) {
    const int r = ReadFlashCF(device);
    if (r == fw::kNoError) DoMessage("Gelesen: " + RedactedConfigBlockHex(FFlashVariablesBuffer), mtInfo);
    return r;
  }
  // Option 6 repeats the read three times. The result keeps the last failure, and a later good
  // read does not clear it.
  const int times = WhatToDo == 6 ? 3 : 1;
  // Built only to pick which part of the answer to mask; ReadDevice sends its own request.
  const std::string command =
      std::string("\x85\x40", 2) + CardinalToByteString(address) + static_cast<char>(length);
  int result = fw::kNoError;
  for (int i = 0; i < times; ++i) {
    std::string data;
    ReadDevice(device, address, data, static_cast<uint8_t>(length));
    if (data.size() == length) {
      DoMessage("Gelesen: " + RedactedToolsAnswerHex(data, ToolsAnswerSecret(command)), mtInfo);
    } else if (FDeviceResult == fw::kWriteError) {
      DoMessage("Error reading test data: USB Write Error", mtErr);
      result = FDeviceResult;
    } else {
      DoMessage("Error reading test data from USB, requested=" + std::to_string(length) +
                    ", received=" + std::to_string(data.size()),
                mtErr);
      result = fw::kReadError;
    }
  }
  return result;
}

// Runs the programming routine over a fixed range without sending user code: image
// 0x30004004..0x30004FFF to flash from 0x4004, an area ClearCheckSumRange partly filled with 0xFF.
// It then checks whether the device came back in its bootloader.
int TQXFirmwareClass::testBootloader(std::shared_ptr<TQX_BaseDevice> device) {
  if (IsDeviceBootloader(device.get())) {
    DoMessage("Device is already in Bootloader mode", mtInfo);
    return fw::kNoError;
  }
  // Taken before programming, to find the device again after its reset.
  const uint32_t serial = device->GetSerialNumberValue();
  int result = ClearCheckSumRange();
  if (result == fw::kNoError) result = TransmitSystemCode();
  if (result == fw::kNoError)
    result = InitializeSystemCode(device, CardinalToByteString(0x30004004), CardinalToByteString(0x30004FFF),
                                  CardinalToByteString(0x00004004));
  if (result != fw::kNoError) return result;
  DoMessage("Start programming...", mtInfo);
  result = WriteDevice(device, kCmdProgram);
  if (result != fw::kNoError) return result;
  result = WaitDeviceReady(serial, false);
  if (result == fw::kNoReset && FBaseDevice) {
    DoMessage("No reset, send command", mtInfo);
    auto current = FBaseDevice;
    result = DoReset(current, serial, false);
  }
  DoMessage("Programming finished", mtInfo);
  // Afterwards the first USB device found becomes the selected one; if none is found the result is
  // kDeviceMissing.
  if (EnumUsbDevices() == 0) return fw::kDeviceMissing;
  SetBaseDevice(GetUsbDevice(0));
  if (IsDeviceBootloader()) {
    DoMessage("Device reset to Bootloader", mtOk);
  } else {
    DoMessage("Device reset to Bootloader failed", mtErr);
  }
  return result;
}

int TQXFirmwareClass::TestFunction(int WhatToDo, const std::string& Option) {
  auto device = FBaseDevice;
  if (!device) return fw::kInvalidParameter;
  DoMessage(kEngineMessageSeparator, mtInfo);
  // Test 5 needs USB and is refused before the port opens.
  if (WhatToDo == 5 && dynamic_cast<TQX_NetworkDevice*>(device.get())) {
    DoMessage("Test Bootloader denied: USB connection needed", mtErr);
    return fw::kInvalidParameter;
  }
  int result = OpenDevice(device, true, true);
  if (result != fw::kNoError) return result;
  ReadUntilEmpty();
  // 1 user slots, 2 reset, 3 stop command, 4 read, 5 bootloader, 6 read three times; any other
  // number just opens and closes the device.
  switch (WhatToDo) {
    case 1:
      DoMessage("Teste Read connected user", mtInfo);
      result = CheckConnectedUser();
      // Other connected users are not a failure for this test.
      if (result == fw::kTooManyUser) result = fw::kNoError;
      break;
    case 2:
      DoMessage("Teste Reset-Befehl", mtInfo);
      result = DoReset(device, device->GetSerialNumberValue(), false);
      break;
    case 3:
      DoMessage("Teste Stop-Kommando", mtInfo);
      result = WriteDevice(device, kCmdStop);
      DoMessage(result == fw::kNoError ? "Stop-Kommando ok" : "Error writing on device: Stop-Kommando",
                result == fw::kNoError ? mtOk : mtErr);
      break;
    case 5:
      DoMessage("Teste Bootloader-Modus", mtInfo);
      result = testBootloader(device);
      break;
    case 4:
    case 6:
      DoMessage(WhatToDo == 4 ? "Teste Read-Befehl" : "Teste Read-Befehl 3-fach", mtInfo);
      result = testRead(device, WhatToDo, Option);
      break;
    default: break;
  }
  // testBootloader may replace FBaseDevice, so the current one is closed when it is set.
  CloseDevice(FBaseDevice ? FBaseDevice : device, false);
  DoMessage("Disconnected from " + FanzeigeName, mtInfo);
  return result;
}

