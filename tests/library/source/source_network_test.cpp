// Sources opened through the real device factory against the emulated
// network device on loopback: open, read, close, and the refusal when every
// user slot is taken.
#include <gtest/gtest.h>

#include "tests/library/source/emulated_source.h"
#include "tests/support/fake_net_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/frame_builders.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_settings.h"

namespace {

using namespace sourcetest;
using testsupport::Eventually;
using testsupport::FakeNetDevice;

constexpr uint32_t kDevicePassword = 0x5EC2E7A1;

// Network devices on 127.0.0.5 at the emulator's management port, with a
// login password.
class NetworkSources : public ::testing::Test {
 protected:
  NetworkSources() {
    MissingDisconnects().Clear();
    EXPECT_TRUE(dev.start());
    SetNetworkDefaultManagementPort(dev.port());
    TQX_NetworkTimings t = previousTimings;
    t.ConnectReplyMs = 5000;  // generous on a loaded machine; nothing shortened
    SetNetworkDefaultTimings(t);
  }
  ~NetworkSources() override {
    SetNetworkDefaultTimings(previousTimings);
    SetNetworkDefaultManagementPort(0);
    MissingDisconnects().Clear();
    EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
  }
  testsupport::ScopedFakePinger ping;
  FakeNetDevice dev{[] {
    auto o = FakeNetDevice::Options::at("127.0.0.5");
    o.loginPassword = kDevicePassword;
    return o;
  }()};
  const TQX_NetworkTimings previousTimings = NetworkDefaultTimings();
};

TEST_F(NetworkSources, OpensReadsAndCloses) {
  auto source = NewSource(1);
  ASSERT_EQ(Open(*source, "USERID=2 127.0.0.5"), QX_No_Err) << source->ErrorMessage();
  EXPECT_EQ(source->GetDevType(), QX_Remote);
  ASSERT_TRUE(dev.waitDataConnected(2));
  EXPECT_EQ(dev.requests().front().userChar, '1');  // slot 2
  EXPECT_EQ(NextLine(*source), "7022; Buffer cleared");  // the greeting
  dev.sendReports(2, testsupport::LegacyFrames({testsupport::LegacyReport(0x0600, kValue)}));
  EXPECT_EQ(NextLine(*source), kLine);
  source->CloseConnection();
  EXPECT_EQ(source->Device(), nullptr);
  EXPECT_TRUE(Eventually([&] { return dev.slot(2).holder == FakeNetDevice::Holder::Free; }));
}

// The device undoes the login's scramble and compares the password.
TEST_F(NetworkSources, RemoteLoginPassesWithThePasswordOnly) {
  auto source = NewSource(1);
  ASSERT_EQ(Open(*source, "127.0.0.5"), QX_No_Err) << source->ErrorMessage();
  std::string err;
  EXPECT_EQ(source->RemoteLogin(kDevicePassword, err), QX_No_Err) << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(source->RemoteLogin(kDevicePassword ^ 1, err), QX_No_Err);
  EXPECT_NE(err, "");
  source->CloseConnection();
}

TEST_F(NetworkSources, ADeviceWithoutAFreeSlotRefusesTheSource) {
  for (int s = 1; s <= 4; ++s) dev.occupySlot(s, FakeNetDevice::Holder::Usb);
  auto source = NewSource(1);
  EXPECT_EQ(Open(*source, "127.0.0.5"), QX_TooManyUser);
  EXPECT_EQ(source->ErrorMessage().rfind(
                "CONNECT-Request to 127.0.0.5:" + std::to_string(dev.port()) + " failed: Too many users", 0),
            0u)
      << source->ErrorMessage();
  EXPECT_EQ(source->Device(), nullptr);
}

}  // namespace
