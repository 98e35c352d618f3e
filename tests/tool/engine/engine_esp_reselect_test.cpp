// A network ESP device selected again after its configuration was read, on
// the same device object (the window keeps the object for the same address):
// the second selection starts a new session, and nothing the device sent in
// the last one may stand in front of the version report it sends now.
//
// The device sends a heartbeat while each configuration is read; the
// engine's polls of the store answers take single bytes from the receive
// ring as they wait (their data unused), so a session can end with the
// rest of a frame in the ring. Whether a new data connection begins with the
// "buffer cleared" status (which clears the ring on arrival) is the device's
// choice: each way is a row.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/eventually.h"
#include "tests/tool/engine/engine_emulator_fixture.h"

using namespace enginetest;

namespace {

const char kReselectIp[] = "127.0.0.92";

std::string ReselectVersionText(int firmware) {
  const int minor = firmware % 100;
  return std::string("ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-") + std::to_string(firmware / 100) + "." +
         (minor < 10 ? "0" : "") + std::to_string(minor) + " 230405 / HW: 230101.01 / IP: 5C00007F";
}

testsupport::EspFrame ReselectHeartbeat() {
  testsupport::EspFrame f;
  f.type = '}';
  f.setValuesU64({0});
  return f;
}

struct ReselectCase {
  int firmware;
  bool greeting;  // a new data connection begins with status 255
};
void PrintTo(const ReselectCase& c, std::ostream* os) {
  *os << "firmware " << c.firmware << (c.greeting ? ", status 255 first" : ", version first");
}

class EspReselect : public EngineNetEmulator, public ::testing::WithParamInterface<ReselectCase> {
 protected:
  void startDevice(const ReselectCase& c) {
    auto o = FakeNetDevice::Options::at(kReselectIp, FakeNetDevice::Kind::ESP);
    o.version = ReselectVersionText(c.firmware);
    o.firmwareVersion = c.firmware;
    o.hardFeature = 0x47;
    o.releaseOnDataClose = true;  // as the device does when the program closes
    net = std::make_unique<FakeNetDevice>(o);
    ASSERT_TRUE(net->start());
    net->setGreeting(c.greeting);
    net->setStoreInt(0, 0x1A2B3C4D);
    net->setStoreInt(2, 0x0501A8C0);
    net->setStoreInt(5, 0x47);
    net->setStoreString(flashcfg::kKeyNickName, "esp-host");
    net->setStoreString(flashcfg::kKeyReservedString1, "spare");
  }
  // At the first step of each configuration read the device sends a
  // heartbeat, in the ring before the engine polls again.
  void heartbeatWhileReading(TQX_NetworkDevice& d) {
    engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType) {
      messages.push_back(t);
      if (t == "Reading configuration...") heartbeatDue = true;
    };
    engine.OnProgress = [this, &d](TQXFirmwareClass*, TProgressType kind, int, const std::string&) {
      if (kind != tpt_StepBy || !heartbeatDue) return;
      heartbeatDue = false;
      const uint32_t before = d.ReceiveBuffer().Amount();
      ASSERT_TRUE(net->sendFrame(1, ReselectHeartbeat()));
      ASSERT_TRUE(testsupport::Eventually([&] { return d.ReceiveBuffer().Amount() > before; }));
    };
  }
  void expectRead(const std::string& stage, int firmware) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(engine.FirmwareVersion(), firmware);
    const TQX_FlashVariables& v = engine.FlashVariables();
    EXPECT_TRUE(v.updated);
    EXPECT_EQ(v.EspInteger(0), 0x1A2B3C4Du);
    EXPECT_EQ(v.IPAddress, "192.168.1.5");
    EXPECT_EQ(v.NickName, "esp-host");
    EXPECT_EQ(v.ReservedString1, "spare");
  }
  bool heartbeatDue = false;
};

TEST_P(EspReselect, SelectionConfigurationSelectionAgainOnTheSameObject) {
  const ReselectCase& c = GetParam();
  startDevice(c);
  const auto d = device();
  heartbeatWhileReading(*d);
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
  expectRead("selection", c.firmware);
  ASSERT_EQ(engine.ReadConfig(), fw::kNoError);
  expectRead("configuration read", c.firmware);
  ASSERT_EQ(engine.BaseDevice(), d);
  ASSERT_EQ(engine.GetDeviceFirmwareVersionAndFlash(false, error), fw::kNoError) << error;
  EXPECT_EQ(error, "");
  expectRead("selection again", c.firmware);
  EXPECT_EQ(engine.BaseDevice(), d);
  EXPECT_FALSE(said("Timeout while reading firmware version"));
}

INSTANTIATE_TEST_SUITE_P(Firmware, EspReselect,
                         ::testing::Values(ReselectCase{108, true}, ReselectCase{109, true}, ReselectCase{114, true},
                                           ReselectCase{108, false}, ReselectCase{109, false},
                                           ReselectCase{114, false}),
                         [](const ::testing::TestParamInfo<ReselectCase>& i) {
                           return "Fw" + std::to_string(i.param.firmware) +
                                  (i.param.greeting ? "ClearedFirst" : "VersionFirst");
                         });

}  // namespace
