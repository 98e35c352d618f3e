/*
 * Adapts TQXFirmwareClass to the ToolEngine interface the main window calls. Nearly every override
 * forwards one call unchanged to the owned engine. The adapter owns both the engine and the
 * QtEventPump it waits through, and its constructor points the engine at that pump. State,
 * SetHardFeature and HardFeatureText read or change the engine's own flash record. FlashVariables
 * hands out a copy, so changes to it reach the engine only through SetFlashVariables.
 */
#pragma once
// The firmware engine (TQXFirmwareClass) as the main window sees it, and the
// engine's event pump on Qt's event loop.
#include <memory>
#include <string>

#include "tool/engine/event_pump.h"
#include "tool/engine/firmware_engine.h"
#include "tool/ui/tool_engine.h"
#include "tool/ui/tool_seams.h"

namespace tool {

// Runs pending window events: repaints, the Cancel button, device-change
// notifications (the window's busy state keeps them from nesting).
class QtEventPump final : public EventPump {
 public:
  // Called while the engine waits, so window events, device changes among them, can run in the
  // middle of an engine call.
  void ProcessPendingEvents() override;
};

class FirmwareEngineAdapter final : public ToolEngine {
 public:
  // The engine with the window's log id; its questions and notices go to
  // prompt, its waits through the Qt event pump.
  FirmwareEngineAdapter(int logId, Prompt& prompt);
  ~FirmwareEngineAdapter() override;

  int EnumUsbDevices() override { return FEngine.EnumUsbDevices(); }
  std::shared_ptr<TQX_BaseDevice> GetUsbDevice(int index) override { return FEngine.GetUsbDevice(index); }
  void SetBaseDevice(std::shared_ptr<TQX_BaseDevice> device) override { FEngine.SetBaseDevice(std::move(device)); }
  std::shared_ptr<TQX_BaseDevice> BaseDevice() override { return FEngine.BaseDevice(); }
  int GetDeviceFirmwareVersionAndFlash(bool Force, std::string& ErrorText) override {
    return FEngine.GetDeviceFirmwareVersionAndFlash(Force, ErrorText);
  }
  int ReadConfig() override { return FEngine.ReadConfig(); }
  int CheckRemoteAccess() override { return FEngine.CheckRemoteAccess(); }
  bool IsDeviceBootloader() override { return FEngine.IsDeviceBootloader(); }
  void UsbAttached(const std::string& name) override { FEngine.UsbAttached(name); }
  void UsbDetached(const std::string& name) override { FEngine.UsbDetached(name); }
  void PortAttached(const std::string& name) override { FEngine.PortAttached(name); }
  void PortDetached(const std::string& name) override { FEngine.PortDetached(name); }
  void SetLowLevelLog(bool value) override { FEngine.SetLowLevelLog(value); }
  bool LowLevelLog() const override { return FEngine.LowLevelLog(); }
  EngineDeviceState State() override;
  void SetHardFeature(uint16_t value) override;
  std::string HardFeatureText(bool esp) override;
  // Returned by value: editing the result does not touch the engine's record.
  TQX_FlashVariables FlashVariables() override { return FEngine.FlashVariables(); }
  int SetFlashVariables(const TQX_FlashVariables& rec, bool DoReset) override {
    return FEngine.SetFlashVariables(rec, DoReset);
  }
  int DoUpdate(const std::string& filename, bool updateBootloader, uint32_t resetSerialNumber) override {
    return FEngine.DoUpdate(filename, updateBootloader, resetSerialNumber);
  }
  int SwitchFactoryPartition() override { return FEngine.SwitchFactoryPartition(); }
  int DoCopyFlashToRAM() override { return FEngine.DoCopyFlashToRAM(); }
  bool CheckLogin() override { return FEngine.CheckLogin(); }
  int MissingDeviceCode() override { return FEngine.MissingDeviceCode(); }
  void SetCryptPassword(const std::string& value) override { FEngine.SetCryptPassword(value); }
  bool HasUniqueUSBSerialNumber() override { return FEngine.HasUniqueUSBSerialNumber(); }
  bool IsUniqueSerialNumber(uint32_t serialNumber) override { return FEngine.IsUniqueSerialNumber(serialNumber); }
  std::string FlashNewHost() override { return FEngine.FlashNewHost(); }
  std::string FlashNewIP() override { return FEngine.FlashNewIP(); }
  void SetCancelUpdate(bool value) override { FEngine.SetCancelUpdate(value); }
  int TestFunction(int WhatToDo, const std::string& Option) override {
    return FEngine.TestFunction(WhatToDo, Option);
  }

  // Direct access to the engine, for what the ToolEngine interface does not offer.
  TQXFirmwareClass& Engine() { return FEngine; }

 private:
  // Declared before FPump, so the engine is built first and destroyed last; this is why the
  // destructor detaches the pump.
  TQXFirmwareClass FEngine;
  QtEventPump FPump;
};

}  // namespace tool
