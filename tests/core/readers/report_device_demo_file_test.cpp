// The simulator reader (blocks and their resynchronisation) and the binary
// replay reader's choice between USB and serial framing, on a fake device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frames/legacy_frame.h"
#include "core/readers/report_device.h"
#include "core/frames/simul_block.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_serial_peer.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::FakeDevice;
using testsupport::HexBytes;
using testsupport::MakeFakeDevice;

// Two bytes, high first, as the reader places the block code in front of each report; 0x0900 gives
// 09 00.
std::string Code(uint16_t c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

class DemoReader : public ::testing::Test {
 protected:
  // The reader is built on an opened fake simulator device. Each test feeds bytes into the
  // device's receive buffer and calls DeviceGetReport to take them out.
  void SetUp() override {
    dev = MakeFakeDevice({.logId = log.id(), .devType = QX_Simul, .open = true});
    dev->setDemoDataQuiet(true);
    reader = std::make_unique<TQX_ReportDevice>(dev);
  }
  // Calls the reader until it delivers a report or maxCalls are used.
  std::vector<TQX_Result> callsUntilReport(std::string& report, int maxCalls = 8) {
    // Every result is kept, so tests can check the first call's error and how many calls recovery
    // took. The report is cleared before each call, so an empty report means that call delivered
    // nothing.
    std::vector<TQX_Result> results;
    for (int i = 0; i < maxCalls; ++i) {
      report.clear();
      results.push_back(reader->DeviceGetReport(report));
      if (!report.empty()) break;
    }
    return results;
  }

  testsupport::LogCapture log;
  std::shared_ptr<FakeDevice> dev;
  std::unique_ptr<TQX_ReportDevice> reader;
};

// A value block gives its code followed by the doubles as stored, 2 + 2*8 = 18 bytes. A text block
// gives its code followed by the text. Once both are read, the buffer is empty and a further call
// returns QX_No_Err with an empty report.
TEST_F(DemoReader, ValueAndTextBlocksBecomeCodePlusPayload) {
  dev->feed(BuildSimulValueBlock(0x0900, {1.5, -2.0}));
  dev->feed(BuildSimulTextBlock(0x7100, " FFFFFFFE"));
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data.size(), 18u);
  EXPECT_EQ(data, Code(0x0900) + SimulDoubleBytes(1.5) + SimulDoubleBytes(-2.0));
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, Code(0x7100) + " FFFFFFFE");
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(dev->BufferAmount(), 0u);
}

// With only 20 bytes of a three-value block, the reader returns no report and leaves all 20 in the
// buffer. Once the rest arrives, it delivers bytes 4-5 of the block (the code) and everything from
// byte 7.
TEST_F(DemoReader, IncompleteBlockWaitsAndNothingIsConsumed) {
  const std::string block = BuildSimulValueBlock(0x0900, {1.0, 2.0, 3.0});
  dev->feed(block.substr(0, 20));
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(dev->BufferAmount(), 20u);
  dev->feed(block.substr(20));
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, block.substr(4, 2) + block.substr(7));
}

// A version text sets the hard-feature word in both the reader and the device, here to 0x4005.
TEST_F(DemoReader, VersionTextSetsTheFeatureWordInReaderAndDevice) {
  dev->feed(BuildSimulTextBlock(0x7001, "VERSION Simulator: 3.0 221214"));
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, Code(0x7001) + "VERSION Simulator: 3.0 221214");
  EXPECT_EQ(reader->HardFeature(), 0x4005);
  EXPECT_EQ(dev->HardFeature(), 0x4005);
}

// A two-byte payload is too short to be a stamp: it is still reported, but DeviceMs stays -1. The
// four-byte 0x7015 stamp of 7 sets 7000, and after the two following value blocks the time stands
// at 8000.
TEST_F(DemoReader, TimeStampsMoveTheDeviceTimeAndShortOnesAreIgnored) {
  dev->feed(BuildSimulTextBlock(0x7016, std::string("\x00\x00", 2)));  // N = 2: too short for a stamp
  dev->feed(BuildSimulTextBlock(0x7015, std::string("\x00\x00\x00\x07", 4)));
  dev->feed(BuildSimulValueBlock(0x0900, {1.0}));  // interval index 9: 1000 ms
  dev->feed(BuildSimulValueBlock(0x0900, {1.0}));
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, Code(0x7016) + std::string("\x00\x00", 2));
  EXPECT_EQ(reader->DeviceMs(), -1);
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(reader->DeviceMs(), 7000);
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(reader->DeviceMs(), 8000);
}

// An FHR block goes through the device's FHR check instead of coming back as read. The report does
// not start with its code, and the reader logs the code once.
TEST_F(DemoReader, FhrBlockGoesThroughTheDevicesFhrCheck) {
  dev->feed(BuildSimulTextBlock(0x7902, std::string(128, '\x00')));
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_NE(data.substr(0, 2), Code(0x7902));
  EXPECT_EQ(log.count("TQX_ReportDevice[0].DemoGetReport -> 7902="), 1);
}

// Bytes before a block: the first call reports the bad marker, and the
// stream comes back within a bounded number of calls, without a garbage
// report and without losing the block.
TEST_F(DemoReader, ResynchronisationFindsTheNextMarker) {
  // dropped is the number of bytes the reader logs as skipped before it reaches the block.
  struct Case {
    const char* name;
    std::string prefix;
    bool textBlock;
    size_t dropped;
  };
  const std::vector<Case> cases = {
      {"two stray bytes", HexBytes("00 11"), false, 2},
      {"lone FB before a run", HexBytes("FB 00"), false, 2},
      {"one FB too many before a text block", HexBytes("FB"), true, 1},
      {"three FB and a code byte", HexBytes("FB FB FB 70"), false, 4},
      {"a marker cut by the peek", std::string(258, '\0'), false, 258},
  };
  // Each case starts with an emptied buffer whose cleared flag has been queried, a new reader and
  // a new log mark, so skip counts and recovery steps do not carry over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev->ReceiveBuffer().Clear();
    dev->ReceiveBufferCleared();
    reader = std::make_unique<TQX_ReportDevice>(dev);
    log.mark();
    const std::string block =
        c.textBlock ? BuildSimulTextBlock(0x7100, " FFFFFFFE") : BuildSimulValueBlock(0x0900, {42.0});
    dev->feed(c.prefix + block);
    std::string report;
    const std::vector<TQX_Result> results = callsUntilReport(report);
    ASSERT_FALSE(report.empty());
    // The first call reports the bad marker and recovery takes at most three calls. The block then
    // comes through whole with nothing left in the buffer, and exactly one skip line and one
    // bad-marker line are logged.
    EXPECT_EQ(results.front(), QX_Err_BadFormat);
    EXPECT_LE(results.size(), 3u);
    EXPECT_EQ(report, block.substr(4, 2) + block.substr(7));
    EXPECT_EQ(dev->BufferAmount(), 0u);
    EXPECT_EQ(log.count("DemoGetReport missingKennung überlesen (" + std::to_string(c.dropped) + ")"), 1);
    EXPECT_EQ(log.count("DemoGetReport falsche Kennung"), 1);
  }
}

// The five zeros are skipped and reported as bad, but the two FB bytes stay because they may begin
// a marker. Later calls with nothing new keep them and log no zero-length skip. Feeding the block
// without its first two bytes lets the waiting bytes complete it.
TEST_F(DemoReader, OnlyMarkerBytesWaitForTheRest) {
  dev->feed(HexBytes("00 00 00 00 00 FB FB"));
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_Err_BadFormat);
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(dev->BufferAmount(), 2u);  // the FB FB may start a marker
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(dev->BufferAmount(), 2u);
  EXPECT_EQ(log.count("überlesen (5)"), 1);
  EXPECT_EQ(log.count("überlesen (0)"), 0);
  dev->feed(BuildSimulValueBlock(0x0900, {1.0}).substr(2));
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, Code(0x0900) + SimulDoubleBytes(1.0));
}

// The hook empties the buffer and feeds a different stamp between the reader's peek and its
// confirm. The reader then delivers nothing and leaves DeviceMs at -1 instead of applying the 5 it
// peeked. The next call reads the new block and sets 9000.
TEST_F(DemoReader, RingClearedBetweenPeekAndConfirmDeliversNothing) {
  dev->feed(BuildSimulTextBlock(0x7015, std::string("\x00\x00\x00\x05", 4)));
  dev->setConfirmHook([](FakeDevice& d) {
    d.ReceiveBuffer().Clear();
    d.feed(BuildSimulTextBlock(0x7015, std::string("\x00\x00\x00\x09", 4)));
  });
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(reader->DeviceMs(), -1);
  EXPECT_TRUE(dev->ReceiveBufferCleared());
  EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(reader->DeviceMs(), 9000);
}

// With no block in the buffer, the device's error code becomes the result and its message becomes
// the report.
TEST_F(DemoReader, DeviceErrorComesOutWhenNoBlockIsThere) {
  dev->SetError(QX_DeviceNotConnected, "SimulDevice closed");
  std::string data;
  EXPECT_EQ(reader->DeviceGetReport(data), QX_DeviceNotConnected);
  EXPECT_EQ(data, "SimulDevice closed");
}

// ---- Binary replay

class BinReplayReader : public ::testing::Test {
 protected:
  // Gives the fake device the file as replay data and feeds the same bytes into its receive
  // buffer.
  std::shared_ptr<FakeDevice> make(const std::string& file) {
    auto d = MakeFakeDevice({.logId = log.id(), .devType = QX_BinFile, .open = true});
    d->setReplayData(file);
    d->feed(file);
    return d;
  }
  testsupport::LogCapture log;
};

// With five serial frames, the reader switches to serial framing once, with one device reset, and
// still delivers each payload once and in order. The loop ends when the buffer is empty or more
// reports arrive than were written.
TEST_F(BinReplayReader, SerialRecordingSwitchesOnceAndDeliversEveryFrameOnce) {
  std::string file;
  std::vector<std::string> payloads;
  for (int i = 0; i < 5; ++i) {
    payloads.push_back(std::string("\x10\x00", 2) + static_cast<char>('A' + i));
    file += testsupport::SerialFrame(payloads.back());
  }
  auto dev = make(file);
  TQX_ReportDevice reader(dev);
  std::vector<std::string> got;
  for (int i = 0; i < 40 && got.size() <= payloads.size(); ++i) {
    std::string data;
    const TQX_Result r = reader.DeviceGetReport(data);
    ASSERT_EQ(r, QX_No_Err) << data;
    if (!data.empty()) got.push_back(data);
    if (dev->BufferAmount() == 0) break;
  }
  EXPECT_EQ(got, payloads);
  EXPECT_EQ(dev->resetCount(), 1);
  EXPECT_TRUE(reader.CurrentGetReport() == &TQX_ReportDevice::SerialGetReport);
  EXPECT_FALSE(dev->ReceiveBufferCleared());  // the switch's own clear was taken
  EXPECT_EQ(log.count("FileGetBinReport: Umschalten auf serielle Binärdaten"), 1);
}

// The recording starts three bytes into its first frame. The reader keeps USB framing without a
// reset, drops the cut frame and delivers frames 2 and 3 in order.
TEST_F(BinReplayReader, UsbRecordingStartingMidFrameStaysOnTheUsbReader) {
  // Enough frames that the first, cut one cannot look like a long frame
  // still in transit.
  std::string frames;
  for (int i = 1; i <= 60; ++i) frames += BuildLegacyFrame(std::string("\x10\x00", 2) + static_cast<char>(i));
  auto dev = make(frames.substr(3));
  TQX_ReportDevice reader(dev);
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, std::string("\x10\x00\x02", 3));
  EXPECT_TRUE(reader.CurrentGetReport() == &TQX_ReportDevice::USBGetReport);
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, std::string("\x10\x00\x03", 3));
  EXPECT_EQ(dev->resetCount(), 0);
  EXPECT_EQ(log.count("FileGetBinReport: Umschalten auf USB-Binärdaten"), 1);
}

// On a binary file, SendCommand only queues the command and the next call keeps reading. That call
// leaves the reader in rxCommand, and the call after it drops the command, so none is pending and
// nothing is written to the device.
TEST_F(BinReplayReader, QueuedCommandIsDroppedByTheFileCommandStep) {
  auto dev = make(BuildLegacyFrame(std::string("\x10\x00\x01", 3)));
  TQX_ReportDevice reader(dev);
  std::string cmd("\x23", 1);
  EXPECT_EQ(reader.SendCommand(cmd), QX_No_Err);
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);  // reads on; the command waits
  EXPECT_EQ(data, std::string("\x10\x00\x01", 3));
  EXPECT_EQ(reader.RxMode(), rxCommand);
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);  // the file's command step drops it
  EXPECT_EQ(reader.PendingCmdsCount(), 0u);
  EXPECT_TRUE(dev->writes().empty());
}

}  // namespace
