// Reading the device configuration: the ColdFire block and the ESP store.
#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "platform/clock.h"
#include "tool/engine/engine_resources.h"
#include "tool/engine/firmware_engine.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"

namespace {

constexpr uint32_t kStoreAnswerTimeoutMs = 5000;
// A network device sends on its data connection as soon as it has made it.
constexpr uint32_t kPeerTypeWaitMs = 2000;

// How long the configuration read waits for the device's hard-feature
// request to be written and answered or ended (a port thread held up), and
// then for the answer an ended request is still owed (until the answer
// bound has passed, core/store_answers.h).
constexpr uint32_t kHardFeatureRequestWaitMs = 30000;

// The device's hard-feature request is waiting for its answer: a store answer
// that comes meanwhile is taken for that one's.
bool HardFeatureRequested(TQX_BaseDevice& device) {
  if (auto* usb = dynamic_cast<TQX_UsbDevice*>(&device)) return usb->ReadHardFeatureRequested();
  if (auto* net = dynamic_cast<TQX_NetworkDevice*>(&device)) return net->ReadHardFeatureRequested();
  return false;
}

// The request's answer is owed and the device is known to answer it with a
// "q" frame (firmware below 109), which looks like any store answer of that
// firmware: the transports send no store read until it came or can no
// longer come (core/store_answers.h).
bool HardFeatureAnswerUntellable(TQX_BaseDevice& device) {
  const int firmware = device.FirmwareVersionNumber();
  if (firmware <= 0 || firmware >= 109) return false;
  if (auto* usb = dynamic_cast<TQX_UsbDevice*>(&device)) return usb->HardFeatureAnswerOwed();
  if (auto* net = dynamic_cast<TQX_NetworkDevice*>(&device)) return net->HardFeatureAnswerOwed();
  return false;
}

// The device's store answers kept with their keys (USB and network devices).
TStoreAnswers* StoreAnswersOf(TQX_BaseDevice& device) {
  if (auto* usb = dynamic_cast<TQX_UsbDevice*>(&device)) return &usb->StoreAnswers();
  if (auto* net = dynamic_cast<TQX_NetworkDevice*>(&device)) return &net->StoreAnswers();
  return nullptr;
}

// No answer is waiting from an earlier read.
void ClearStoreAnswers(TQX_BaseDevice& device) {
  if (TStoreAnswers* answers = StoreAnswersOf(device)) answers->Clear();
}

// The answer to the store read of id/key once it is here (empty until then):
// answers to other keys are dropped, never taken for this one's. A device
// without keyed answers gives the tools ring's bytes (ringLength of them, 0:
// all) as they come.
std::string StoreAnswer(TQX_BaseDevice& device, uint8_t id, uint8_t key, uint8_t ringLength, int logId,
                        const char* who) {
  device.ToolsRead(0);  // in tools mode reading pulls the answers from the port
  TStoreAnswers* answers = StoreAnswersOf(device);
  if (!answers) return ringLength != 0 ? device.ToolsRead(ringLength) : device.ToolsReadAll();
  std::string answer;
  answers->Take(id, key, answer, logId, who);
  return answer;
}

// A read the transport held back for the device's answers was never sent
// (QX_CmdIgnored): it fails as the read it is, with no answer, not as a
// write the device refused.
int HeldAsRead(TQX_BaseDevice& device, int result) {
  return result == fw::kWriteError && device.ErrorCode() == QX_CmdIgnored ? fw::kReadError : result;
}

}  // namespace

int TQXFirmwareClass::ReadConfig() {
  const auto device = FBaseDevice;
  if (!device) return fw::kInvalidParameter;
  ClearFlashVariables();
  DoMessage(kEngineMessageSeparator, mtInfo);
  int result = OpenDevice(device, true, true);
  if (result == fw::kNoError) {
    WaitForPeerType(*device);
    if (device->PeerType() == ptESP) {
      result = ReadFlashESP(device);
    } else {
      result = ReadFlashCF(device);
      if (result == fw::kNoError) decodeBlock();
    }
  }
  CloseDevice(device, false);
  DoMessage("Disconnected from " + FanzeigeName, mtInfo);
  return result;
}

// A network device's controller is learnt from the first bytes of its data
// connection, which may come a moment after the open: the read is chosen once
// they are here, not taken for a ColdFire one's while they are on their way.
void TQXFirmwareClass::WaitForPeerType(TQX_BaseDevice& device) {
  if (device.PeerType() != ptUnknown) return;
  Log(FLogId, "TQXFirmwareClass: waiting for the device's first data (peer type unknown)");
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  while (device.PeerType() == ptUnknown && clk.ticks32() - start < kPeerTypeWaitMs) {
    ProcessMessages();
    sleepMs(10);
  }
  if (device.PeerType() == ptUnknown)
    LogError(FLogId, "TQXFirmwareClass: no data within " + std::to_string(kPeerTypeWaitMs) +
                         " ms, peer type unknown -> ColdFire");
}

int TQXFirmwareClass::ReadFlashCF(const std::shared_ptr<TQX_BaseDevice>& device) {
  ClearFlashVariables();
  const uint8_t length = FFlashVariables.PasswordEnabled ? flashcfg::kBlockSize : flashcfg::kNetworkBlockSize;
  Log(FLogId, kLogSeparator);
  DoMessage("Reading configuration...", mtInfo);
  std::string data;
  ReadDevice(device, flashcfg::kBlockAddress, data, length);
  const int result = FDeviceResult;
  if (data.size() == length) {
    Log(FLogId, "FlashConfiguration: " + RedactedConfigBlockHex(data));
    if (FFlashVariablesBuffer.size() != flashcfg::kBlockSize) FFlashVariablesBuffer.assign(flashcfg::kBlockSize, '\0');
    FFlashVariablesBuffer.replace(0, data.size(), data);
    DoMessage("Reading successful", mtInfo);
    const uint16_t feature = static_cast<uint16_t>((static_cast<uint8_t>(data[flashcfg::kOffFeature]) << 8) |
                                                   static_cast<uint8_t>(data[flashcfg::kOffFeature + 1]));
    if (FFlashVariables.CheckHardFeature(feature)) {
      Log(FLogId, "HardFeature in FlashConfiguration=" + IntToHex(feature, 4));
    } else {
      LogError(FLogId, "HardFeature in FlashConfiguration=" + IntToHex(feature, 4) + " invalid -> FFFF");
      FFlashVariablesBuffer[flashcfg::kOffFeature] = '\xFF';
      FFlashVariablesBuffer[flashcfg::kOffFeature + 1] = '\xFF';
    }
  } else {
    DoMessage("Error reading configuration: " + FWResultToText(result) + ", requested=" + std::to_string(length) +
                  ", received=" + std::to_string(data.size()),
              mtErr);
  }
  return result;
}

void TQXFirmwareClass::decodeBlock() {
  // Over the network the password bytes were not read: they stay unset.
  const size_t length = FFlashVariables.PasswordEnabled ? flashcfg::kBlockSize : flashcfg::kNetworkBlockSize;
  DecodeFlashConfigurationCF(FFlashVariablesBuffer.substr(0, length), FFlashVariables);
}

int TQXFirmwareClass::readEspInteger(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, uint32_t& value) {
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  std::string answer;
  bool hardwareFault = false;
  while (clk.ticks32() - start < kStoreAnswerTimeoutMs) {
    device->DeviceRead(1);
    answer = StoreAnswer(*device, 'i', key, 4, FLogId, "TQXFirmwareClass.NVSReadInteger");
    if (!answer.empty()) break;
    const TQX_Result code = device->ErrorCode();
    if (code != QX_No_Err) {
      Log(FLogId, "TQXFirmwareClass.NVSReadInteger errorCode=" + ResultToString(code));
      if (code == QX_HardwareFault) {
        hardwareFault = true;
        break;
      }
    }
    ProcessMessages();
    sleepMs(10);
  }
  if (answer.size() != 4) {
    LogError(FLogId, "TQXFirmwareClass.NVSReadInteger key " + std::to_string(key) + ": " +
                         std::to_string(answer.size()) + " bytes");
    return hardwareFault ? fw::kHardwareFault : fw::kReadError;
  }
  value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(answer[static_cast<size_t>(i)]);
  return fw::kNoError;
}

int TQXFirmwareClass::ReadFlashESP(const std::shared_ptr<TQX_BaseDevice>& device) {
  Log(FLogId, "TQXFirmwareClass.ReadFlashESP");
  ClearFlashVariables();
  const bool withPassword = device->IsUSBDevice();
  FFlashVariables.PasswordEnabled = withPassword;
  DoProgress(tpt_SetPosition, 0, "");
  DoProgress(tpt_SetMax, withPassword ? 13 : 12, "");
  Log(FLogId, kLogSeparator);
  DoMessage("Reading configuration...", mtInfo);
  if (!waitForHardFeatureAnswer(*device)) {
    DoMessage("Reading configuration failed", mtErr);
    DoProgress(tpt_SetPosition, 0, "");
    return fw::kReadError;
  }
  // One clear for the whole batch: the answers queue up in order.
  clearToolsRing(*device);
  ClearStoreAnswers(*device);
  for (uint8_t key = 0; key < flashcfg::kEspIntegerKeys; ++key) {
    if (key == flashcfg::kKeyPassword && !withPassword) continue;
    const int r = WriteDevice(device, std::string("\x85\x45i", 3) + static_cast<char>(key));
    if (r != fw::kNoError) {
      DoMessage("Reading configuration failed", mtErr);
      return HeldAsRead(*device, r);
    }
  }
  for (uint8_t key = 0; key < flashcfg::kEspIntegerKeys; ++key) {
    if (key == flashcfg::kKeyPassword && !withPassword) {
      FFlashVariables.Password = 0xFFFFFFFFu;
      continue;
    }
    uint32_t value = 0;
    const int r = readEspInteger(device, key, value);
    if (r != fw::kNoError) {
      DoMessage("Reading configuration failed", mtErr);
      Log(FLogId, kLogSeparator);
      DoProgress(tpt_SetPosition, 0, "");
      return r;
    }
    FFlashVariables.SetEspInteger(key, value);
    DoProgress(tpt_StepBy, 1, "");
  }
  std::string text;
  int r = NVSReadString(device, flashcfg::kKeyNickName, text);
  if (r != fw::kNoError) {
    DoMessage("Reading nick name failed", mtErr);
    DoProgress(tpt_SetPosition, 0, "");
    return r;
  }
  FFlashVariables.NickName = text;
  DoProgress(tpt_StepBy, 1, "");
  r = NVSReadString(device, flashcfg::kKeyReservedString1, text);
  if (r != fw::kNoError) {
    DoMessage("Reading ReservedString1 failed", mtErr);
    DoProgress(tpt_SetPosition, 0, "");
    return r;
  }
  FFlashVariables.ReservedString1 = text;
  FFlashVariables.updated = true;
  DoMessage("Reading successful", mtInfo);
  Log(FLogId, kLogSeparator);
  DoProgress(tpt_SetPosition, 0, "");
  return fw::kNoError;
}

// Right after a restart the device may not have answered its hard-feature
// request yet: the store reads wait for that answer, or for the transport to
// end the request after its time-out. On firmware that answers the request
// with a "q" frame the transports hold every store read back while the
// answer is owed, until it came or can no longer come (the answer bound):
// the read waits for that here, so that its reads do not run out waiting in
// the transport, and then goes on.
bool TQXFirmwareClass::waitForHardFeatureAnswer(TQX_BaseDevice& device) {
  if (!HardFeatureRequested(device) && !HardFeatureAnswerUntellable(device)) return true;
  Log(FLogId, "TQXFirmwareClass.ReadFlashESP: waiting for the hard-feature answer");
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  bool untellable = false;
  for (;;) {
    ProcessMessages();
    const bool requested = HardFeatureRequested(device);
    const bool owed = HardFeatureAnswerUntellable(device);
    untellable = untellable || owed;
    if (!requested && !owed) break;
    if (clk.ticks32() - start >= kHardFeatureRequestWaitMs) {
      LogError(FLogId, "TQXFirmwareClass.ReadFlashESP: no hard-feature answer -> store answers cannot be told from it");
      return false;
    }
    device.ToolsRead(0);  // tools mode: reading pulls from the port
    sleepMs(10);
  }
  if (untellable && device.HardFeature32() == 0)
    LogError(FLogId, "TQXFirmwareClass.ReadFlashESP: no hard-feature answer within its bound -> the store reads go");
  return true;
}

int TQXFirmwareClass::NVSReadString(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, std::string& text) {
  text.clear();
  clearToolsRing(*device);
  ClearStoreAnswers(*device);
  device->DeviceWrite(std::string("\x85\x45s", 3) + static_cast<char>(key));
  if (device->ErrorCode() != QX_No_Err) {
    LogError(FLogId, "TQXFirmwareClass.NVSReadString write cmd failed");
    return HeldAsRead(*device, fw::kWriteError);
  }
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  bool hardwareFault = false;
  std::string answer;
  while (clk.ticks32() - start < kStoreAnswerTimeoutMs) {
    device->DeviceRead(1);
    // In tools mode the read above pulls from the port only once the stream
    // ring is empty: stream data sent before the tools command would hold
    // the answer back a byte per poll. The answer's read pulls from it too.
    answer = StoreAnswer(*device, 's', key, 0, FLogId, "TQXFirmwareClass.NVSReadString");
    if (!answer.empty()) break;
    const TQX_Result code = device->ErrorCode();
    if (code != QX_No_Err) {
      Log(FLogId, "TQXFirmwareClass.NVSReadString errorCode=" + ResultToString(code));
      if (code == QX_HardwareFault) {
        hardwareFault = true;
        break;
      }
    }
    ProcessMessages();
    sleepMs(10);
  }
  if (answer.empty()) return hardwareFault ? fw::kHardwareFault : fw::kReadError;
  text = answer.substr(0, answer.find('\0'));
  return fw::kNoError;
}

// ---- Configuration write

int TQXFirmwareClass::CheckFirmwareVersionCF(const std::shared_ptr<TQX_BaseDevice>& device, bool showMessages) {
  ClearVersion();
  std::string error;
  int r = GetDeviceFirmwareVersion_intern(device, error);
  if (r == fw::kNoError && FFirmwareVersion == -1) {
    LogError(FLogId, "Timeout while reading firmware version");
    if (showMessages) DoMessage("Timeout while reading firmware version", mtErr);
    r = fw::kNetworkNotSupported;
  } else if (r == fw::kNoError && FFirmwareVersion < 19) {
    if (showMessages) DoMessage(FWResultToText(fw::kNetworkNotSupported), mtErr);
    r = fw::kNetworkNotSupported;
  }
  return r;
}

int TQXFirmwareClass::NVSClear(const std::shared_ptr<TQX_BaseDevice>& device) {
  return writeNoRepeat(device, std::string("\x85\x24", 2), "NVSClear");
}

int TQXFirmwareClass::NVSWriteInteger(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, uint32_t value) {
  std::string cmd = std::string("\x85\x25i", 3) + static_cast<char>(key);
  for (int i = 0; i < 4; ++i) cmd += static_cast<char>((value >> (8 * i)) & 0xFF);
  return writeNoRepeat(device, cmd, "NVSWriteInteger");
}

int TQXFirmwareClass::NVSWriteString(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key,
                                     const std::string& text) {
  return writeNoRepeat(device, std::string("\x85\x25s", 3) + static_cast<char>(key) + text, "NVSWriteString");
}

int TQXFirmwareClass::writeNoRepeat(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& command,
                                    const char* what) {
  const bool ok = device->DeviceWrite(command);
  if (!ok || device->ErrorCode() != QX_No_Err) {
    LogError(FLogId, std::string("TQXFirmwareClass.") + what + " write cmd failed");
    return fw::kWriteError;
  }
  return fw::kNoError;
}

int TQXFirmwareClass::WriteFlashESP(const std::shared_ptr<TQX_BaseDevice>& device) {
  Log(FLogId, kLogSeparator);
  DoMessage("Writing configuration...", mtInfo);
  const TQX_FlashVariables& v = FFlashVariables;
  if (v.SpecialFlag) {
    const int r = NVSClear(device);
    if (r != fw::kNoError) {
      DoMessage("Clear all failed", mtErr);
      return r;
    }
    sleepMs(500);
  } else {
    using namespace flashcfg;
    struct Entry {
      uint16_t bit;
      bool isString;
      uint8_t key;
      const char* failure;
    };
    const Entry entries[] = {
        {kChangedSerial, false, kKeySerial, "Writing SerialNumber failed"},
        {kChangedPassword, false, kKeyPassword, "Writing Password failed"},
        {kChangedIP, false, kKeyIP, "Writing IP configuration failed"},
        {kChangedMask, false, kKeyMask, "Writing IP configuration failed"},
        {kChangedGateway, false, kKeyGateway, "Writing IP configuration failed"},
        {kChangedHardFeature, false, kKeyHardFeature32, "Writing hardware features failed"},
        {kChangedCanTx, false, kKeyCanTx, "Writing CAN ID failed"},
        {kChangedCanRx, false, kKeyCanRx, "Writing CAN ID failed"},
        {kChangedNickName, true, kKeyNickName, "Writing nick name failed"},
        {kChangedCustomer, false, kKeyCustomer, "Writing Customer ID failed"},
        {kChangedReservedInt9, false, kKeyReservedInt9, "Writing ReservedInt9 failed"},
        {kChangedReservedString1, true, kKeyReservedString1, "Writing ReservedString1 failed"},
        {kChangedPPI, false, kKeyPPI, "Writing PPI failed"},
    };
    for (const auto& e : entries) {
      if (!(v.ChangedFlags & e.bit)) continue;
      if (e.bit == kChangedPassword && !v.PasswordEnabled) continue;
      int r;
      if (e.isString) {
        r = NVSWriteString(device, e.key, e.key == kKeyNickName ? v.NickName : v.ReservedString1);
      } else {
        // The ESP store holds the addresses in their ESP form.
        uint32_t value = v.EspInteger(e.key);
        if (e.key == kKeyIP) value = AddressTextToForm(v.IPAddress);
        if (e.key == kKeyMask) value = AddressTextToForm(v.Subnetmask);
        if (e.key == kKeyGateway) value = AddressTextToForm(v.Gateway);
        r = NVSWriteInteger(device, e.key, value);
      }
      if (r != fw::kNoError) {
        DoMessage(e.failure, mtErr);
        return r;
      }
    }
  }
  DoMessage("Writing successful", mtInfo);
  return fw::kNoError;
}

int TQXFirmwareClass::WriteFlashCFCmd(const std::shared_ptr<TQX_BaseDevice>& device) {
  std::string block = FFlashVariablesBuffer;
  // The password never travels over the network.
  if (dynamic_cast<TQX_NetworkDevice*>(device.get())) block.resize(flashcfg::kNetworkBlockSize);
  int r = WriteDevice(device, std::string("\x85\x22", 2) + block);
  if (r == fw::kNoError) r = WaitCmdsSend(device);
  return r;
}

int TQXFirmwareClass::WriteFlashCF(const std::shared_ptr<TQX_BaseDevice>& device, uint32_t length) {
  FminAdr = flashcfg::kBlockAddress;
  FmaxAdr = flashcfg::kBlockAddress + length - 1;
  const auto routine = LoadResourceData("SystemCode");
  if (!routine) {
    DoMessage(kSystemCodeMissingText, mtErr);
    return fw::kSystemCodeMissing;
  }
  const int sent = TransmitData(device, flashcfg::kBlockAddress, FFlashVariablesBuffer, 0x30000000);
  if (sent != fw::kNoError) {
    DoMessage("Transmit canceled: " + FWResultToText(sent), mtErr);
    return sent;
  }
  // Each step that fails ends the write: a half-loaded routine never runs.
  int r = TransmitSystemCode();
  if (r != fw::kNoError) return r;
  r = InitializeSystemCode(device, CardinalToByteString(0x3007F000), CardinalToByteString(FmaxAdr | 0x30000000),
                           CardinalToByteString(flashcfg::kBlockAddress));
  if (r != fw::kNoError) return r;
  Log(FLogId, kLogSeparator);
  DoMessage("Start programming...", mtInfo);
  r = WriteDevice(device, IsDeviceOldBootloader(device.get()) ? kCmdProgram : kCmdRun);
  if (r != fw::kNoError) {
    DoMessage("Programming canceled: " + FWResultToText(r), mtErr);
    return r;
  }
  ProcessMessages();
  sleepMs(2000);
  r = CheckProgrammingStatus(device);
  if (r != fw::kNoError) DoMessage("Disconnecting from Q+X device...", mtInfo);
  return r;
}

int TQXFirmwareClass::SetFlashVariables(const TQX_FlashVariables& flashVariables, bool DoReset_) {
  FZustandNachReset = false;
  if (!FBaseDevice) return fw::kInvalidParameter;
  if (flashVariables.ChangedFlags == 0) return fw::kFlashUnchanged;
  DoMessage(kEngineMessageSeparator, mtInfo);
  const TQX_FlashVariables old = FFlashVariables;
  const uint32_t serial = flashVariables.SerialNumber;
  FFlashNewIP.clear();
  FFlashNewHost.clear();
  auto device = FBaseDevice;
  const bool esp = device->PeerType() == ptESP;
  auto* net = dynamic_cast<TQX_NetworkDevice*>(device.get());
  TQX_FlashVariables rec = flashVariables;
  if (!esp) {
    if (FFlashVariablesBuffer.size() != flashcfg::kBlockSize) FFlashVariablesBuffer.assign(flashcfg::kBlockSize, '\0');
    rec.EncodeFlashConfigurationCF(FFlashVariablesBuffer);
    rec.NickName = FFlashVariablesBuffer.substr(0, flashcfg::kNickNameLength);
    if (rec.ChangedFlags & flashcfg::kChangedIP) FFlashNewIP = rec.IPAddress;
  } else if (rec.NickName.empty()) {
    rec.NickName = std::string(1, '\0');
  }
  FCancelUpdate = false;
  DoMessage("Set firmware configuration ...", mtInfo);
  if (net) net->SetCryptPassword(FCryptPassword);
  if (FConnectedUserString.empty()) {
    const int r = CheckConnectedUser();
    if (r == fw::kTooManyUser)
      DoMessage("Set firmware configuration denied: other users connected!\r\n" + FConnectedUserString, mtErr);
    if (r != fw::kNoError) return r;
  }
  const bool newReset = esp && FFirmwareVersion >= 114;
  ProcessMessages();
  int result = fw::kNoError;
  bool writeFailed = false;
  if (esp) {
    FFlashVariables = rec;
    const bool cdcEsp = device->DevType() == QX_CDC;
    result = OpenDevice(device, !cdcEsp, true);
    if (FFirmwareVersion < 108) FFlashVariables.SpecialFlag = false;
    if (result == fw::kNoError) result = WriteFlashESP(device);
    const TQX_FlashVariables& v = FFlashVariables;
    if (v.SpecialFlag) {
      FFlashNewIP = "192.168.178.98";
    } else {
      const bool staticIP = v.IsHardESPstaticIP();
      if ((v.ChangedFlags & flashcfg::kChangedIP) && staticIP) FFlashNewIP = v.IPAddress;
      if ((v.ChangedFlags & flashcfg::kChangedNickName) && !staticIP) FFlashNewHost = v.NickName;
      if ((v.ChangedFlags & flashcfg::kChangedHardFeature) && staticIP != old.IsHardESPstaticIP()) {
        if (staticIP)
          FFlashNewIP = v.IPAddress;
        else
          FFlashNewHost = v.NickName;
      }
    }
    if (!FFlashNewIP.empty()) Log(FLogId, "TQXFirmwareClass.SetFlashVariables FlashNewIP=" + FFlashNewIP);
    if (!FFlashNewHost.empty()) Log(FLogId, "TQXFirmwareClass.SetFlashVariables FlashNewHost=" + FFlashNewHost);
    FFlashVariables.ChangedFlags = 0;
    FFlashVariables.SpecialFlag = false;
    if (result == fw::kNoError) {
      Log(FLogId, "TQXFirmwareClass.SetFlashVariables wait commands send");
      result = WaitCmdsSend(device);
    }
  } else {
    bool blockCommand = net != nullptr || FFirmwareVersion >= 19;
    if (!net && FFirmwareVersion == -1) {
      const int r = CheckFirmwareVersionCF(device, false);
      if (r == fw::kNoError) {
        blockCommand = true;
      } else if (r == fw::kNetworkNotSupported) {
        blockCommand = false;
      } else {
        result = r;
      }
    }
    if (result == fw::kNoError && !blockCommand && !LoadResourceData("SystemCode")) {
      // The write through the routine starts with the tools mode and ends, on
      // failure, with a reset: refused before either, the device is left as it is.
      DoMessage(kSystemCodeMissingText, mtErr);
      Log(FLogId, kLogSeparator);
      return fw::kSystemCodeMissing;
    }
    if (result == fw::kNoError) result = OpenDevice(device, true, true);
    if (result == fw::kNoError) {
      ReadUntilEmpty();
      Log(FLogId, "Writing firmware configuration...");
      result = blockCommand ? WriteFlashCFCmd(device)
                            : WriteFlashCF(device, net ? flashcfg::kNetworkBlockSize : flashcfg::kBlockSize);
      if (result != fw::kNoError) {
        writeFailed = true;
      } else {
        DoMessage("Firmware configuration transmitted", mtInfo);
        FFlashVariables = rec;
        FFlashVariables.ChangedFlags = 0;
      }
    }
  }
  if (esp || (result == fw::kNoError && !writeFailed)) {
    if (DoReset_) {
      const int r = DoReset(device, serial, newReset);
      if (result == fw::kNoError) result = r;
    } else if (net) {
      CloseDevice(device, false);
    }
  }
  if (writeFailed) DoReset(device, serial, newReset);
  if (net) CloseDevice(device, false);
  if (FBaseDevice && !net && FBaseDevice->PortIsOpened()) CloseDevice(FBaseDevice, false);
  DoMessage("Disconnected from " + FanzeigeName, mtInfo);
  Log(FLogId, kLogSeparator);
  return result;
}
