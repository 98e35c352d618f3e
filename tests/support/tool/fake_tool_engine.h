#pragma once
// A scripted engine for the main window's tests: a device list, the results
// of the reads, and a record of every call in order. Hooks run inside the
// reads, where the real engine processes pending events.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool/ui/tool_engine.h"

class TQX_UsbDevice;

namespace testsupport {

class FakeToolEngine final : public tool::ToolEngine {
 public:
  int EnumUsbDevices() override;
  std::shared_ptr<TQX_BaseDevice> GetUsbDevice(int index) override;
  void SetBaseDevice(std::shared_ptr<TQX_BaseDevice> device) override;
  std::shared_ptr<TQX_BaseDevice> BaseDevice() override { return base; }
  int GetDeviceFirmwareVersionAndFlash(bool Force, std::string& ErrorText) override;
  int ReadConfig() override;
  int CheckRemoteAccess() override;
  bool IsDeviceBootloader() override { return bootloader; }
  void UsbAttached(const std::string& name) override { calls.push_back("UsbAttached " + name); }
  void UsbDetached(const std::string& name) override { calls.push_back("UsbDetached " + name); }
  void PortAttached(const std::string& name) override { calls.push_back("PortAttached " + name); }
  void PortDetached(const std::string& name) override { calls.push_back("PortDetached " + name); }
  void SetLowLevelLog(bool value) override { lowLevelLog = value; }
  bool LowLevelLog() const override { return lowLevelLog; }
  tool::EngineDeviceState State() override { return state; }
  void SetHardFeature(uint16_t value) override;
  std::string HardFeatureText(bool esp) override { return esp ? "ESP features" : hardFeatureText; }
  TQX_FlashVariables FlashVariables() override { return flash; }
  int SetFlashVariables(const TQX_FlashVariables& rec, bool DoReset) override;
  int DoUpdate(const std::string& filename, bool updateBootloader, uint32_t resetSerialNumber) override;
  int SwitchFactoryPartition() override;
  int DoCopyFlashToRAM() override;
  bool CheckLogin() override { return loginNeeded; }
  int MissingDeviceCode() override { return missingDeviceCode; }
  void SetCryptPassword(const std::string& value) override { cryptPassword = value; }
  bool HasUniqueUSBSerialNumber() override { return uniqueSerial; }
  bool IsUniqueSerialNumber(uint32_t) override { return uniqueSerial; }
  std::string FlashNewHost() override { return flashNewHost; }
  std::string FlashNewIP() override { return flashNewIP; }
  void SetCancelUpdate(bool value) override { cancelUpdate = value; }
  int TestFunction(int WhatToDo, const std::string& Option) override;

  // Calls recorded so far whose text begins with prefix.
  int count(const std::string& prefix) const;

  // The enumeration: its devices, or an exception.
  std::vector<std::shared_ptr<TQX_BaseDevice>> devices;
  bool throwOnEnum = false;
  // The current device as the engine holds it.
  std::shared_ptr<TQX_BaseDevice> base;
  int readResult = 0;
  std::string readErrorText;
  int readConfigResult = 0;
  int remoteAccess = 0;
  bool bootloader = false;
  bool lowLevelLog = false;
  std::string hardFeatureText = "ZEB";
  tool::EngineDeviceState state;
  TQX_FlashVariables flash;  // the record the window shows
  // The update: results, the record written, the login and the cancel flag.
  int setFlashResult = 0;
  int updateResult = 0;
  int factoryResult = 0;
  int testResult = 0;
  bool loginNeeded = false;
  int missingDeviceCode = 0;  // the update's device code this build lacks
  bool uniqueSerial = true;
  std::string cryptPassword;
  std::string flashNewHost, flashNewIP;
  bool cancelUpdate = false;
  TQX_FlashVariables written;
  // Runs inside DoUpdate (and SwitchFactoryPartition, TestFunction) before it
  // returns.
  std::function<void()> onUpdate;
  // Runs inside SetFlashVariables before it returns.
  std::function<void()> onWriteConfig;
  // Runs inside GetDeviceFirmwareVersionAndFlash before it returns.
  std::function<void()> onRead;
  std::vector<std::string> calls;
  std::vector<uint16_t> hardFeaturesSet;
};

// A CDC device as the enumeration makes it (ColdFire, test ids; install
// testsupport::ScopedUsbIds). An empty serial gives an invalid USB state.
std::shared_ptr<TQX_UsbDevice> MakeEnumeratedUsbDevice(const std::string& serial, const std::string& path,
                                                       bool esp = false);

}  // namespace testsupport
