// A CAN source end to end over the fake adapter library: connection string,
// CAN device on the shared channel, report reader and the caller's view of a
// bus that goes off.
#include <gtest/gtest.h>

#include "core/wire_constants.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "library/devices/can/can_channel.h"
#include "library/devices/can/pcan_basic.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_pcan/fake_pcan.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::Eventually;

class CanSource : public ::testing::Test {
 protected:
  void SetUp() override {
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, log.id()));
  }
  void TearDown() override {
    source.reset();
    TCorvaItem::FreeShared();
    PCANBasicUnbind();
  }
  // One measurement from node 3, channel 1, in whole CAN frames.
  static void Send() {
    std::string wire = testsupport::LegacyFrames({testsupport::LegacyReport(0x0600, kValue)});
    wire.resize((wire.size() + 7) / 8 * 8, '\0');
    fakepcan::PushStream(CanReceiveId(kCanDefaultType, 3, 1), wire);
  }
  // The next report that is not empty, or the last empty one.
  TGetReportItem NextReport() {
    TGetReportItem item;
    Eventually([&] {
      source->GetReport(item);
      return item.qxRes != QX_No_Err || !item.report.empty();
    });
    return item;
  }

  static inline const std::string kValue{"\x10\x00\x08\x00\x00\x00\x00", 7};  // 2.0
  testsupport::LogCapture log;
  std::unique_ptr<TSourceItem> source = std::make_unique<TSourceItem>(0, nullptr, true, DefaultSourceDeviceFactory());
};

// A bus-off read at every call: the caller hears of it, the next command
// ends the connection, and once the bus is back a new connection reads again.
TEST_F(CanSource, ABusOffReachesTheCallerAndAReconnectionReadsAgain) {
  ASSERT_EQ(source->OpenConnection(255, "CAN", "CORVA3 CHANNEL1", false, false), QX_No_Err) << source->ErrorMessage();
  Send();
  TGetReportItem item = NextReport();
  ASSERT_EQ(item.qxRes, QX_No_Err) << item.report;
  EXPECT_EQ(item.report, "0600;             2.00000000000");

  fakepcan::SetIdleStatus(kPcanErrBusOff);
  item = NextReport();
  EXPECT_EQ(item.qxRes, QX_System_Err);
  EXPECT_EQ(item.report, "ReadCANFrame: (16)=Bus error: the CAN controller is in bus-off state");
  std::string cmd("\x01", 1);
  source->SendCommand(cmd);
  item = NextReport();
  EXPECT_EQ(item.qxRes, QX_DeviceNotConnected);
  EXPECT_EQ(item.report, "No connection to device. Port closed");
  cmd = std::string("\x01", 1);
  EXPECT_EQ(source->SendCommand(cmd), QX_CmdIgnored);

  fakepcan::SetIdleStatus(kPcanErrQueueEmpty);
  ASSERT_EQ(source->OpenConnection(255, "CAN", "CORVA3 CHANNEL1", false, false), QX_No_Err) << source->ErrorMessage();
  Send();
  item = NextReport();
  EXPECT_EQ(item.qxRes, QX_No_Err) << item.report;
  EXPECT_EQ(item.report, "0600;             2.00000000000");
}

}  // namespace
