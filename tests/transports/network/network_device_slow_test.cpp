// Network device cases that wait out real socket time-outs (one second and
// more) or the protocol's own CONNECT window: the device's data connection
// that never comes, the replies taken within that window, the block
// transfer's reply time-outs.
#include <gtest/gtest.h>

#include "tests/transports/network/net_device_fixture.h"

namespace {

using testsupport::Eventually;
using nettest::FakeNetDevice;
using nettest::RequestLog;
using Strings = std::vector<std::string>;
using Kind = FakeNetDevice::RequestKind;

class NetworkDeviceSlow : public nettest::NetDeviceTest {};

// The device protocol's own timings; only the CONNECT reply window is made
// generous (it is not under test here).
TQX_NetworkTimings ProtocolTimings() {
  TQX_NetworkTimings t;
  t.ConnectReplyMs = 5000;
  return t;
}

// Tries of an exchange that must fit the protocol's own 100 ms window. A
// thread build on two cores shared with busy loops and other tests missed it
// five times in a row; a window that never takes the reply misses every try.
constexpr int kWindowTries = 30;

TEST_F(NetworkDeviceSlow, ConnectAnsweredButNoDataConnectionLeavesNoSlotHeld) {
  FakeNetDevice& dev = coldFire();
  dev.setConnectBack(false);  // as behind a firewall
  auto d = device(dev, ProtocolTimings());
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestFailed);
  EXPECT_EQ(err, "No Data connection to 127.0.0.5. Please check firewall settings");
  EXPECT_FALSE(d->ServerIsRunning());
  EXPECT_FALSE(d->PortIsOpened());
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "DISCONN_"}));
  EXPECT_EQ(dev.requests()[1].serverPort, d->ServerPort());
  EXPECT_TRUE(Eventually([&] { return dev.slot(1).holder == FakeNetDevice::Holder::Free; }));
  EXPECT_TRUE(MissingDisconnects().Empty());
}

// The CONNECT reply window of the protocol itself (100 ms): a reply the
// device sends at once crosses loopback TCP within it. A loaded machine may
// hold the exchange up now and then, so a time-out is tried again with a
// fresh device (a few times); a window that does not take an immediate reply
// fails every try.
TEST_F(NetworkDeviceSlow, AnImmediateConnectReplyIsTakenWithinTheProtocolsOwnWindow) {
  TQX_NetworkTimings t = nettest::RelaxedTimings();
  t.ConnectReplyMs = TQX_NetworkTimings{}.ConnectReplyMs;
  ASSERT_EQ(t.ConnectReplyMs, 100u);
  bool opened = false;
  std::vector<FakeNetDevice*> late;
  for (int i = 0; i < kWindowTries && !opened; ++i) {
    SCOPED_TRACE(i);
    FakeNetDevice& dev = coldFire();
    auto d = device(dev, t);
    std::string err;
    opened = d->OpenPort(err);
    if (!opened) {
      EXPECT_EQ(err, "CONNECT-Request timed out");
      // The program gave up on the CONNECT: the device's connect-back may
      // then find no server, which is no fault of the device's.
      late.push_back(&dev);
      checkViolationsInTheTest(dev);
      continue;
    }
    EXPECT_EQ(d->ErrorCode(), QX_No_Err);
    EXPECT_TRUE(Eventually([&] { return d->UserID() == 1; }));
    EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_"}));
    EXPECT_TRUE(d->ClosePort());
  }
  EXPECT_TRUE(opened) << "no immediate reply was taken in " << kWindowTries << " tries";
  for (const FakeNetDevice* dev : late)
    for (const std::string& v : dev->violations()) EXPECT_EQ(v.rfind("data connection to ", 0), 0u) << v;
}

// A device may refuse a CONNECT for want of a slot with the bare "ab" CR LF,
// without its slot table: the refusal is taken when the protocol's own
// window (100 ms) ends, and names no holders. Tried again with a fresh
// device when a loaded machine held the reply up past the window.
TEST_F(NetworkDeviceSlow, ABareTooManyUsersReplyIsTakenWithinTheProtocolsOwnWindow) {
  TQX_NetworkTimings t = nettest::RelaxedTimings();
  t.ConnectReplyMs = TQX_NetworkTimings{}.ConnectReplyMs;
  bool refused = false;
  for (int i = 0; i < kWindowTries && !refused; ++i) {
    SCOPED_TRACE(i);
    auto o = FakeNetDevice::Options::at("127.0.0.5");
    o.abWithSlotTable = false;
    FakeNetDevice& dev = emulator(o);
    for (int s = 1; s <= 4; ++s) dev.occupySlot(s, FakeNetDevice::Holder::Ip, "10.1.1." + std::to_string(s), 5000);
    auto d = device(dev, t);
    std::string err;
    EXPECT_FALSE(d->OpenPort(err));
    // The device notes the request on its own thread, which a loaded
    // machine may hold up past the open's end.
    EXPECT_TRUE(Eventually([&] { return RequestLog(dev) == Strings{"CONNECT_"}; }))
        << testing::PrintToString(RequestLog(dev));
    if (d->ErrorCode() == QX_Err_RequestTimeout) continue;
    refused = true;
    EXPECT_EQ(d->ErrorCode(), QX_TooManyUser);
    EXPECT_EQ(err, "CONNECT-Request to 127.0.0.5:" + std::to_string(dev.port()) + " failed: Too many users");
    EXPECT_EQ(d->UserConnected(), "");
    EXPECT_FALSE(d->ServerIsRunning());
  }
  EXPECT_TRUE(refused) << "no refusal was taken in " << kWindowTries << " tries";
}

TEST_F(NetworkDeviceSlow, BlockTransferRepliesThatNeverCome) {
  FakeNetDevice& dev = esp();
  auto d = device(dev, ProtocolTimings());
  openAndSettle(*d);

  dev.script(Kind::Block, FakeNetDevice::noReply());
  EXPECT_FALSE(d->BlockTransferStart(10, 0, true));
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestTimeout);
  EXPECT_EQ(d->ErrorMessage().rfind("Request BLO.... 7F0000013A", 0), 0u) << d->ErrorMessage();
  EXPECT_EQ(d->ErrorMessage().substr(d->ErrorMessage().size() - 15), " 10 0 timed out");

  dev.script(Kind::BlockStop, FakeNetDevice::noReply());
  ASSERT_TRUE(d->BlockTransferStart(10, 0, true));
  ASSERT_TRUE(d->BlockTransferContinue(std::string(10, 'x')));
  EXPECT_FALSE(d->BlockTransferStop());
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestTimeout);
  EXPECT_EQ(d->ErrorMessage(), "Blocktransfer timed out");
}

}  // namespace
