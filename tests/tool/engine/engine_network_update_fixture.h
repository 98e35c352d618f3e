#pragma once
// A ColdFire or ESP device on the network for whole updates and
// configuration writes: the loopback emulator with its device model, the
// SYSTEMCODE stand-in as the engine's routine, files written per test.
#include <filesystem>
#include <fstream>

#include "tests/support/systemcode_standin.h"
#include "tests/support/temp_folder.h"
#include "tests/tool/engine/engine_emulator_fixture.h"
#include "tool/engine/engine_resources.h"

namespace enginetest {

inline const std::string kIp = "127.0.0.81";
inline const std::string kNewIp = "127.0.0.82";
inline const std::string kCfVersion = "p\x01VERSION ZEB: 50 U CF 20240326 User1 / 240101.01 / 1A2B3C4D / 127.0.0.81 / end";
inline const std::string kEspVersion = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 5100007F";

class EngineNetUpdate : public EngineNetEmulator {
 protected:
  EngineNetUpdate() {
    SetResourceDataForTests("SYSTEMCODE", testsupport::SystemCodeStandIn());
  }
  ~EngineNetUpdate() override { SetResourceDataForTests("SYSTEMCODE", std::nullopt); }
  // A ColdFire device whose configuration and version were read at selection.
  std::shared_ptr<TQX_NetworkDevice> selectedColdFire() {
    auto& dev = emulator(FakeNetDevice::Kind::ColdFire, kCfVersion, kIp);
    dev.setToolsAnswer(std::string("\x85\x40", 2), ConfigBlock().substr(0, 76));
    dev.setToolsAnswer(std::string("\x85\x42\x01", 3), std::string(16, '\0'));
    auto d = device();
    std::string error;
    EXPECT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
    return d;
  }
  std::vector<std::string> commands() const { return CommandsOf(*net); }
  int sent(const std::string& command) const {
    int n = 0;
    for (const auto& c : commands()) n += c == command;
    return n;
  }
  // Once the reset is on its way the device misses its next ping, then
  // answers again (at its old address, or only at newIp).
  void restartsOnReset(const std::string& newIp = "") {
    engine.OnMessage = [this, newIp](TQXFirmwareClass*, const std::string& t, TMessageType) {
      messages.push_back(t);
      if (t != "Reset Q+X device...") return;
      if (newIp.empty()) {
        ping->queue(kIp, testsupport::FakePinger::noAnswer(), 1);
      } else {
        ping->setAnswering(kIp, false);
        ping->setAnswering(newIp, true);
      }
    };
  }
  // As restartsOnReset, for a device that restarts on the reset: the wait
  // for it begins once the program has seen its data connection end, as a
  // rebooting device takes far longer to answer pings again than the
  // program takes to notice.
  void restartsOnResetAndIsSeenToGo() {
    engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType) {
      messages.push_back(t);
      if (t == "Reset Q+X device...") {
        lossesBefore = logs.count(kDataConnectionLost);
        ping->queue(kIp, testsupport::FakePinger::noAnswer(), 1);
      }
      if (t == "Waiting for device reset...") {
        EXPECT_TRUE(testsupport::Eventually([&] { return logs.count(kDataConnectionLost) > lossesBefore; }))
            << "the data connection did not end";
      }
    };
  }
  std::string file(const std::string& name, const std::string& content) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  static constexpr const char* kDataConnectionLost = "ServerDisconnect -> QX_Err_Disconnected";
  int lossesBefore = 0;
  testsupport::TempFolder temp;
  std::filesystem::path dir{temp.path()};
};

}  // namespace enginetest
