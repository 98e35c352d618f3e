// A device's version report read over the network through the report
// reader, in streaming and in tools mode, for both controller kinds: the
// reader sends $01 and takes the version line first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/readers/report_device.h"
#include "tests/transports/network/net_device_fixture.h"

namespace {

using nettest::FakeNetDevice;
using nettest::RequestLog;

const std::string kColdFireVersion =
    std::string("p\x01", 2) + "VERSION ZEB: 45 CF 20230101 end / 230101.0A / 0012A3F4 / x";
const std::string kEspVersionText = "F / 1A2B3C4D 1 / FW: pre-1.14 230405 / HW: X1 / IP: 0501A8C0";

class NetworkVersion : public nettest::NetDeviceTest {
 protected:
  // The first report the reader returns (waiting up to 5 s for it).
  static std::string firstReport(TQX_ReportDevice& reader, TQX_Result& result) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string data;
    do {
      result = reader.DeviceGetReport(data);
      if (!data.empty() || result != QX_No_Err) return data;
      // The owner of a reader takes the ring's cleared notice after an empty
      // result (the device cleared its buffer at the start of the stream).
      reader.Device()->ReceiveBufferCleared();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return data;
  }
};

// Every version command (also the stream command $81, whose notice comes
// first), in both modes, for both controllers, whether the device sends its
// "ok" before or after it answers.
TEST_F(NetworkVersion, TheVersionLineComesFirstInBothModesForBothControllers) {
  for (const bool espPeer : {false, true}) {
    for (const bool tools : {false, true}) {
      for (const char command : {'\x01', '\x81'}) {
        for (const bool replyAfterActing : {false, true}) {
          SCOPED_TRACE(std::string(espPeer ? "ESP" : "ColdFire") + (tools ? " tools mode" : " streaming mode") +
                       (command == '\x01' ? ", $01" : ", $81") +
                       (replyAfterActing ? ", reply after the answer" : ", reply first"));
          auto o = FakeNetDevice::Options::at("127.0.0.5", espPeer ? FakeNetDevice::Kind::ESP
                                                                   : FakeNetDevice::Kind::ColdFire);
          o.version = espPeer ? kEspVersionText : kColdFireVersion;
          o.replyAfterActing = replyAfterActing;
          FakeNetDevice& dev = emulator(o);
          auto d = device(dev);
          openAndSettle(*d);
          if (tools) {
            ASSERT_TRUE(d->ClosePort());
            d->SetContextTool(true);
            openAndSettle(*d);
            EXPECT_TRUE(testsupport::Eventually([&] { return dev.toolsMode(); }));
          }
          auto reader = std::make_unique<TQX_ReportDevice>(d);
          EXPECT_EQ(reader->FirmwareVersion(), -1);
          std::string cmd(1, command);
          ASSERT_EQ(reader->SendCommand(cmd), QX_No_Err) << cmd;
          TQX_Result result = QX_No_Err;
          const std::string report = firstReport(*reader, result);
          EXPECT_EQ(result, QX_No_Err) << report;
          if (espPeer) {
            EXPECT_EQ(report.substr(0, 10), std::string("p\x01", 2) + "VERSION ");
            EXPECT_EQ(reader->FirmwareVersion(), 114);
            EXPECT_EQ(d->FirmwareVersionNumber(), 114);
            EXPECT_EQ(d->SerialNumberValue(), 0x1A2B3C4Du);
          } else {
            EXPECT_EQ(report, kColdFireVersion);
            EXPECT_EQ(reader->FirmwareVersion(), 45);
            EXPECT_EQ(d->FirmwareVersionNumber(), 45);
            EXPECT_EQ(d->SerialNumberValue(), 0x0012A3F4u);
          }
          // An ESP peer never receives the first version command of an open.
          // The version command right after the hard-feature request is the
          // transport's own (it marks the order of the answers).
          const auto log = RequestLog(dev);
          int sent = 0;
          for (size_t i = 0; i < log.size(); ++i)
            if (log[i] == "CMD " + AnsiToHex(cmd) && !(i > 0 && log[i - 1] == "CMD 85456905")) ++sent;
          EXPECT_EQ(sent, espPeer ? 0 : 1);
          reader.reset();  // a reader never outlives its device
          EXPECT_TRUE(d->ClosePort());
        }
      }
    }
  }
}

}  // namespace
