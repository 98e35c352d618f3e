/*
 * Each overridden call appends a text line to calls and returns a preset field; hooks run before
 * the return, so a test can change results, devices or state in the middle of a call.
 */
#include "tests/support/tool/fake_tool_engine.h"

#include <stdexcept>

#include "tests/support/usb_test_ids.h"
#include "transports/usb/usb_device.h"

namespace testsupport {

int FakeToolEngine::EnumUsbDevices() {
  calls.push_back("EnumUsbDevices");
  if (throwOnEnum) throw std::runtime_error("udev enumerate failed (5): Input/output error");
  return static_cast<int>(devices.size());
}

std::shared_ptr<TQX_BaseDevice> FakeToolEngine::GetUsbDevice(int index) {
  // at() throws std::out_of_range for an index beyond devices.
  return devices.at(static_cast<size_t>(index));
}

void FakeToolEngine::SetBaseDevice(std::shared_ptr<TQX_BaseDevice> device) {
  // The description is taken before the move empties device.
  calls.push_back("SetBaseDevice " + GetDeviceDescription(device.get()));
  base = std::move(device);
}

int FakeToolEngine::GetDeviceFirmwareVersionAndFlash(bool Force, std::string& ErrorText) {
  calls.push_back(std::string("GetDeviceFirmwareVersionAndFlash force=") + (Force ? "1" : "0") + " " +
                  GetDeviceDescription(base.get()));
  // onRead runs before ErrorText and the result are read, so the hook can change readErrorText or
  // readResult for this very call.
  if (onRead) onRead();
  ErrorText = readErrorText;
  return readResult;
}

int FakeToolEngine::ReadConfig() {
  calls.push_back("ReadConfig");
  return readConfigResult;
}

int FakeToolEngine::SetFlashVariables(const TQX_FlashVariables& rec, bool DoReset) {
  calls.push_back(std::string("SetFlashVariables reset=") + (DoReset ? "1" : "0"));
  written = rec;
  if (onWriteConfig) onWriteConfig();
  return setFlashResult;
}

int FakeToolEngine::DoUpdate(const std::string& filename, bool updateBootloader, uint32_t) {
  calls.push_back("DoUpdate " + filename + (updateBootloader ? " bootloader" : ""));
  if (onUpdate) onUpdate();
  return updateResult;
}

int FakeToolEngine::SwitchFactoryPartition() {
  calls.push_back("SwitchFactoryPartition");
  if (onUpdate) onUpdate();
  return factoryResult;
}

int FakeToolEngine::TestFunction(int WhatToDo, const std::string& Option) {
  calls.push_back("TestFunction " + std::to_string(WhatToDo) + " " + Option);
  if (onUpdate) onUpdate();
  return testResult;
}

int FakeToolEngine::DoCopyFlashToRAM() {
  calls.push_back("DoCopyFlashToRAM");
  return 0;
}

int FakeToolEngine::CheckRemoteAccess() {
  calls.push_back("CheckRemoteAccess");
  return remoteAccess;
}

void FakeToolEngine::SetHardFeature(uint16_t value) {
  hardFeaturesSet.push_back(value);
  // The full value is kept in hardFeaturesSet; state keeps only the low byte, so 0x0128 becomes
  // 0x28.
  state.HardFeature = value & 0xFF;
}

int FakeToolEngine::count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

std::shared_ptr<TQX_UsbDevice> MakeEnumeratedUsbDevice(const std::string& serial, const std::string& path,
                                                       bool esp) {
  // esp selects which shared test product id the device gets; the vendor id is the shared one in
  // both cases.
  const uint16_t pid = esp ? kTestUsbIds.SharedEspPid : kTestUsbIds.SharedCdcPid;
  return std::make_shared<TQX_UsbDevice>(-1, -1, nullptr, false, QX_CDC, path, kTestUsbIds.SharedVid, pid, serial);
}

}  // namespace testsupport
