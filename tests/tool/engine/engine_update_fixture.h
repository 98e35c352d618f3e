#pragma once
// A ColdFire CDC device for whole updates: the emulator with its device
// model, the SYSTEMCODE stand-in as the engine's routine, S-record files
// written per test.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/systemcode_standin.h"
#include "tests/support/temp_folder.h"
#include "tests/tool/engine/engine_emulator_fixture.h"
#include "tool/engine/engine_resources.h"

namespace enginetest {

using testsupport::SRecordLine;

struct Record {
  int type;
  uint32_t address;
  std::string data;
};

inline std::string pattern(uint32_t address, size_t n) {
  std::string d(n, '\0');
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((address + i) * 13 + 1);
  return d;
}

class EngineUpdate : public EngineEmulator {
 protected:
  EngineUpdate() {
    SetResourceDataForTests("SYSTEMCODE", testsupport::SystemCodeStandIn());
  }
  ~EngineUpdate() override {
    if (HasFailure())
      for (const auto& m : messages) std::printf("message: %s\n", m.c_str());
    SetResourceDataForTests("SYSTEMCODE", std::nullopt);
  }
  // A CDC ColdFire device that restarts 300 ms after a reset or programming
  // and is found again under its serial number.
  UsbEmulator& coldFire(UsbEmulator::Options o = {.dataIntervalMs = 0}) {
    dev = std::make_unique<UsbEmulator>(o);
    first = restartingUsb(*dev, "1A2B3C4D");
    restartsWaited = 0;
    listOnlyWhilePlugged(*dev);
    return *dev;
  }
  // A file of these bytes under the test's folder; its path.
  std::string file(const std::string& relative, const std::string& bytes) {
    const auto p = dir / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // An S-record file of these records.
  std::string file(const std::vector<Record>& records) {
    std::string t = "S0030000FC\r\n";
    for (const auto& r : records) t += SRecordLine(r.type, r.address, r.data) + "\r\n";
    return file("fw.s19", t + "S9030000FC\r\n");
  }
  void expectFlashHolds(const std::vector<Record>& records) {
    for (const auto& r : records)
      EXPECT_EQ(dev->model().flash(r.address, r.data.size()), r.data) << "record at " << r.address;
  }
  void expectFoundAgain() {
    ASSERT_TRUE(engine.BaseDevice());
    EXPECT_NE(engine.BaseDevice(), first);
    EXPECT_EQ(engine.BaseDevice()->DevicePath(), dev->path());
  }
  void expectSoundWrites() {
    const auto v = dev->model().violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }

  // The process's own folder: the same test may run in several processes at once.
  testsupport::TempFolder temp;
  std::filesystem::path dir{temp.path()};
  std::unique_ptr<UsbEmulator> dev;
  std::shared_ptr<TQX_BaseDevice> first;
};

}  // namespace enginetest
