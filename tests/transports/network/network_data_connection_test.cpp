// The device's data server: who may connect, a connection that replaces
// another, and the end of the data connection.
#include <gtest/gtest.h>

#include "platform/tcp_client.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/network/net_device_fixture.h"

namespace {

using testsupport::Eventually;
using nettest::FakeNetDevice;
using nettest::RequestLog;
using Strings = std::vector<std::string>;

// Each case first opens a ColdFire emulator with openAndSettle, so user 1's data connection is up
// and its CONNECT already logged before the case begins.
class DataConnection : public nettest::NetDeviceTest {};

TEST_F(DataConnection, APeerFromAnotherAddressIsRefused) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);

  platform::TcpClient stranger;
  ASSERT_TRUE(stranger.setSourceAddress("127.0.0.66"));
  // Whether the connect itself succeeds depends on when the server refuses, so the forged block is
  // written only if it got through, and the check rests on the log line.
  if (stranger.connect("127.0.0.1", d->ServerPort()).ok()) {
    testsupport::CdcBlock forged(256, "forged");
    forged.forUser(1, 0x40);
    stranger.write(forged.bytes());
  }
  // Exactly one refusal line is expected for the stranger.
  ASSERT_TRUE(Eventually([&] { return nettest::Count(logs.text(0), "refused peer 127.0.0.66:") == 1; }));
  // The device's own connection is untouched and still delivers.
  ASSERT_TRUE(dev.sendReports(1, "real"));
  // Four bytes are the length of "real"; waiting for them keeps drain from running before the
  // reports arrive.
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() >= 4; }));
  EXPECT_EQ(drain(*d), "real");
  EXPECT_TRUE(d->DataConnected());
  EXPECT_TRUE(dev.dataConnected(1));
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_"}));
}

TEST_F(DataConnection, ANewConnectionFromTheDeviceReplacesTheOldOneAndStartsAfresh) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);

  // Half a block on the old connection stays as the decoder's tail ...
  testsupport::CdcBlock stale(256, "stale");
  stale.forUser(1, 0x80);
  ASSERT_TRUE(dev.sendData(1, stale.bytes().substr(0, 40)));
  // The first 40 of the block's bytes form an unfinished frame, which the decoder holds as its
  // remaining data.
  ASSERT_TRUE(Eventually([&] { return d->Decoder().RemainingDataSize() == 40; }));

  // ... and is never joined to the new connection's stream.
  platform::TcpClient again;
  ASSERT_TRUE(again.setSourceAddress("127.0.0.5"));
  // A connection from the device's own address is taken as its new data connection and replaces
  // the old one.
  ASSERT_TRUE(again.connect("127.0.0.1", d->ServerPort()).ok());
  testsupport::CdcBlock fresh(256, "fresh");
  fresh.forUser(1, 0x100);
  fresh.reserved = 0x99;
  ASSERT_TRUE(again.write(fresh.bytes()).ok());
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() >= 5; }));
  EXPECT_EQ(drain(*d), "fresh");
  // Zero remaining shows the 40 stale bytes were dropped rather than joined to the fresh block,
  // which is why "fresh" decodes whole.
  EXPECT_EQ(d->Decoder().RemainingDataSize(), 0u);
  // The superseded connection was closed; its end was no loss.
  EXPECT_TRUE(Eventually([&] { return !dev.dataConnected(1); }));
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_TRUE(d->DataConnected());
  EXPECT_NE(logs.text(0).find("TQX_NetworkDevice.ServerConnect: another DeviceDataConnection"), std::string::npos);
}

TEST_F(DataConnection, AnUnexpectedEndClosesThePortAndOwesADisconnect) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  // The port is read now because the owed entry below names it as four hex digits after the user
  // ID.
  const uint16_t port = d->ServerPort();
  dev.closeData(1);
  // A close from the device's side is an unexpected loss, so the server stops and the error is
  // set.
  ASSERT_TRUE(Eventually([&] { return d->ErrorCode() == QX_Err_Disconnected; }));
  EXPECT_FALSE(d->PortIsOpened());
  EXPECT_FALSE(d->ServerIsRunning());
  EXPECT_EQ(d->OpenTicks(), 0u);
  // No DISCONN was sent, as the request log shows, so exactly one is owed.
  ASSERT_EQ(MissingDisconnects().Count(), 1u);
  EXPECT_EQ(MissingDisconnects().Items()[0].Entry, "UserID=1Port=" + nettest::Hex4(port));
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_"}));
  EXPECT_NE(logs.text(0).find("ERROR: TQX_NetworkDevice.ServerDisconnect: unexpected -> StopServer"),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    return logs.text(0).find("ERROR: TQX_NetworkDevice.ServerDisconnect -> QX_Err_Disconnected") != std::string::npos;
  }));
  // A caller's read reports it.
  EXPECT_EQ(d->DeviceRead(4), "");
  EXPECT_EQ(d->ErrorCode(), QX_Err_Disconnected);
}

TEST_F(DataConnection, AnExpectedEndOnlyForgetsTheConnection) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  // Unlike the device-side close above, this end leaves the error code clear and owes nothing.
  ASSERT_TRUE(d->CloseDataConnection());
  EXPECT_FALSE(d->PortIsOpened());
  EXPECT_FALSE(d->ServerIsRunning());
  EXPECT_FALSE(d->DataConnected());
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_TRUE(MissingDisconnects().Empty());
}

}  // namespace
