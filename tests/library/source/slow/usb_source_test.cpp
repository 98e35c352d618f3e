// Sources opened through the real device factory against the emulated USB
// device (ColdFire and ESP), found by the registry's enumeration: four users
// share it, a fifth is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "library/source/multi_source.h"
#include "tests/library/source/emulated_source.h"
#include "tests/support/frame_builders.h"
#include "tests/support/usb_test_ids.h"
#include "tests/transports/usb/usb_test_util.h"
#include "transports/usb/usb_device.h"

namespace {

using namespace sourcetest;
using testsupport::Eventually;
using testsupport::UsbEmulator;

// The registry lists what the emulated USB bus holds, and no serial ports.
class UsbSources : public ::testing::TestWithParam<UsbEmulator::Personality> {
 protected:
  UsbSources() {
    previousPorts = SetSerialPortLister([](std::string&) { return std::vector<std::string>{}; });
    InitMultiSource();
  }
  ~UsbSources() override {
    FinalizeMultiSource();
    SetSerialPortLister(previousPorts);
  }
  testsupport::ScopedUsbIds ids;
  TSerialPortLister previousPorts;
};

TEST_P(UsbSources, AnEnumeratedDeviceOpensForFourUsersAndRefusesAFifth) {
  UsbEmulator dev({.personality = GetParam(), .multiUser = true});
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  std::string names;
  ASSERT_EQ(Multi_EnumerateDevices(names, kEnumUsb), 0);
  ASSERT_EQ(names, "Lab3");  // the nickname the serial number carries

  std::vector<std::unique_ptr<TSourceItem>> users;
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    users.push_back(NewSource(i));
    ASSERT_EQ(Open(*users.back(), names), QX_No_Err) << users.back()->ErrorMessage();
    EXPECT_EQ(users.back()->GetDevType(), QX_CDC);
  }
  EXPECT_TRUE(Eventually([&] {
    for (int s = 1; s <= 4; ++s)
      if (!dev.slotInUse(s)) return false;
    return true;
  }));

  // The refusal's own text, or the slot the source asked for.
  const std::string refusal = GetParam() == UsbEmulator::Personality::ColdFire ? "Too Many Users!" : "Too many users";
  for (const auto& [connection, text] : {std::pair<std::string, std::string>{names, "7FFA: " + refusal},
                                         {"USERID=2 " + names, "7FFA: UserID 2 already in use"}}) {
    SCOPED_TRACE(connection);
    auto fifth = NewSource(5);
    EXPECT_EQ(Open(*fifth, connection), QX_TooManyUser);
    EXPECT_EQ(fifth->ErrorMessage(), text);
    EXPECT_EQ(fifth->Device(), nullptr);
  }

  // The first user reads the device's measurements.
  if (GetParam() == UsbEmulator::Personality::ColdFire) {
    TSourceItem& first = *users.front();
    const int slot = first.GetUserID();
    ASSERT_GE(slot, 1);
    dev.sendReport(slot, testsupport::LegacyReport(0x0600, kValue));
    std::string line;
    do line = NextLine(first);
    while (!line.empty() && line != kLine);
    EXPECT_EQ(line, kLine);
    // Its reconnect watch now covers the measurement interval.
    auto* usb = dynamic_cast<TQX_UsbDevice*>(first.Device().get());
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->ReconnectTimeout(), static_cast<uint32_t>(first.GetHeaderMs()) + usb->ReadTimeoutMs());
  }
  for (auto& u : users) u->CloseConnection();
}

INSTANTIATE_TEST_SUITE_P(ColdFireAndEsp, UsbSources,
                         ::testing::Values(UsbEmulator::Personality::ColdFire, UsbEmulator::Personality::Esp));

}  // namespace
