// Reading the device configuration: the ColdFire block and the ESP store.
#include "core/byte_string.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/redact.h"
#include "platform/clock.h"
#include "tool/engine/engine_busy.h"
#include "tool/engine/firmware_engine.h"

namespace {

constexpr uint32_t kStoreAnswerTimeoutMs = 5000;

}  // namespace

int TQXFirmwareClass::ReadConfig() {
  TEngineBusy busy(*this);
  const auto device = FBaseDevice;
  if (!device) return fw::kInvalidParameter;
  ClearFlashVariables();
  DoMessage(kEngineMessageSeparator, mtInfo);
  int result = OpenDevice(device, true, true);
  if (result == fw::kNoError) {
    if (device->PeerType() == ptESP) {
      result = ReadFlashESP(device);
    } else {
      result = ReadFlashCF(device);
      if (result == fw::kNoError) DecodeFlashConfigurationCF(FFlashVariablesBuffer, FFlashVariables);
    }
  }
  CloseDevice(device, false);
  DoMessage("Disconnected from " + FanzeigeName, mtInfo);
  return result;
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

int TQXFirmwareClass::readEspInteger(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, uint32_t& value) {
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  std::string answer;
  bool hardwareFault = false;
  while (clk.ticks32() - start < kStoreAnswerTimeoutMs) {
    device->DeviceRead(1);
    answer = device->ToolsRead(4);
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
  // One clear for the whole batch: the answers queue up in order.
  clearToolsRing(*device);
  for (uint8_t key = 0; key < flashcfg::kEspIntegerKeys; ++key) {
    if (key == flashcfg::kKeyPassword && !withPassword) continue;
    const int r = WriteDevice(device, std::string("\x85\x45i", 3) + static_cast<char>(key));
    if (r != fw::kNoError) {
      DoMessage("Reading configuration failed", mtErr);
      return r;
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

int TQXFirmwareClass::NVSReadString(const std::shared_ptr<TQX_BaseDevice>& device, uint8_t key, std::string& text) {
  text.clear();
  clearToolsRing(*device);
  device->DeviceWrite(std::string("\x85\x45s", 3) + static_cast<char>(key));
  if (device->ErrorCode() != QX_No_Err) {
    LogError(FLogId, "TQXFirmwareClass.NVSReadString write cmd failed");
    return fw::kWriteError;
  }
  auto& clk = platform::clock();
  const uint32_t start = clk.ticks32();
  bool hardwareFault = false;
  std::string answer;
  while (clk.ticks32() - start < kStoreAnswerTimeoutMs) {
    device->DeviceRead(1);
    answer = device->ToolsReadAll();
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
