#pragma once
// What the main window needs of the firmware engine: the device list, the
// current device, the version read at selection, the configuration read,
// the device-change calls, and the fields it shows. The program adapts the
// firmware engine to it; tests script it.
//
// Device objects are shared: after every call the window takes BaseDevice()
// again and never keeps an object across a re-enumeration.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base_device.h"
#include "tool/engine/firmware_engine.h"

namespace tool {

// The engine's fields the window shows after a read.
struct EngineDeviceState {
  // The configuration record (FFlashVariables).
  bool updated = false;
  uint16_t HardFeature = 0xFFFF;
  bool PasswordEnabled = false;
  // The version report.
  std::string FVersionString;
  uint16_t FVersionFeature = 0;
  std::string FVersionFeatureString;
  uint32_t FVersionSerialNumber = 0;
  std::string FFWVersionString;
  std::string FVersionIPString;
  std::string FFPGAVersion;
  int FFirmwareVersion = 0;  // version x 100
  bool FZustandNachReset = false;
};

class ToolEngine {
 public:
  using TNotifyMessage = std::function<void(const std::string& Text, TMessageType Kind)>;
  using TNotifyProgress = std::function<void(TProgressType Type, int Value, const std::string& unitText)>;

  virtual ~ToolEngine() = default;

  // Bound by the window when it is built.
  TNotifyMessage OnMessage;
  TNotifyProgress OnProgress;
  // A Cancel stops counting (the device programs itself) or counts again.
  std::function<void(bool allowed)> OnCancelAllowed;

  // The number of USB devices found; may throw (the list is then empty).
  virtual int EnumUsbDevices() = 0;
  virtual std::shared_ptr<TQX_BaseDevice> GetUsbDevice(int index) = 0;
  virtual void SetBaseDevice(std::shared_ptr<TQX_BaseDevice> device) = 0;
  virtual std::shared_ptr<TQX_BaseDevice> BaseDevice() = 0;

  virtual int GetDeviceFirmwareVersionAndFlash(bool Force, std::string& ErrorText) = 0;
  virtual int ReadConfig() = 0;
  virtual int CheckRemoteAccess() = 0;
  virtual bool IsDeviceBootloader() = 0;

  virtual void UsbAttached(const std::string& name) = 0;
  virtual void UsbDetached(const std::string& name) = 0;
  virtual void PortAttached(const std::string& name) = 0;
  virtual void PortDetached(const std::string& name) = 0;

  virtual void SetLowLevelLog(bool value) = 0;
  virtual bool LowLevelLog() const = 0;

  virtual EngineDeviceState State() = 0;
  // Stores a feature word into the record (low byte kept, change marked).
  virtual void SetHardFeature(uint16_t value) = 0;
  // The record's feature names (ESP or ColdFire meaning).
  virtual std::string HardFeatureText(bool esp) = 0;
  // The configuration record as last read (FFlashVariables).
  virtual TQX_FlashVariables FlashVariables() = 0;

  // ---- The update (Start Update)
  // Writes the changed values of the record; 0 written, 2 unchanged, -16 the
  // device did not come back from its reset.
  virtual int SetFlashVariables(const TQX_FlashVariables& rec, bool DoReset) = 0;
  virtual int DoUpdate(const std::string& filename, bool updateBootloader, uint32_t resetSerialNumber) = 0;
  virtual int SwitchFactoryPartition() = 0;
  virtual int DoCopyFlashToRAM() = 0;
  // True when the device needs a login for a write.
  virtual bool CheckLogin() = 0;
  // The device code a firmware update of the device needs and this build
  // lacks (an engine result code), 0 when the update can run.
  virtual int MissingDeviceCode() = 0;
  virtual void SetCryptPassword(const std::string& value) = 0;
  virtual bool HasUniqueUSBSerialNumber() = 0;
  virtual bool IsUniqueSerialNumber(uint32_t serialNumber) = 0;
  // The network address and host name the last configuration write gave.
  virtual std::string FlashNewHost() = 0;
  virtual std::string FlashNewIP() = 0;
  virtual void SetCancelUpdate(bool value) = 0;
  // The service tests: 1 read users, 2 reset, 3 stop, 4 read (option
  // "address length"), 5 boot loader, 6 read three times.
  virtual int TestFunction(int WhatToDo, const std::string& Option) = 0;
  // The text of an engine result code.
  virtual std::string ResultText(int code) { return FWResultToText(code); }
};

}  // namespace tool
