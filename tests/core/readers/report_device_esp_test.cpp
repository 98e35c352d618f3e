// The ESP reader: sequence checks of the FPGA stamps, synthesised time
// stamps, the silence message, the rewritten version report and the
// re-request of a version text that does not parse.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/frames/esp_frame.h"
#include "core/readers/report_device.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::EspCounterFrame;
using testsupport::EspDataFrame;
using testsupport::EspFrame;
using testsupport::EspMessageFrame;

// Firmware "pre-1.14" is parsed as 1.14, giving firmware number 114; the serial 1A2B3C4D, user 2
// and hardware X1 are passed to the device too.
const std::string kVersionText = "F / 1A2B3C4D 2 / FW: pre-1.14 230405 / HW: X1 / IP: 0501A8C0";
// The 'p' and 0x01 bytes are the message code 0x7001 laid out as Msg does it; the hex address
// 0501A8C0 comes out with its bytes reversed, in dotted form.
const std::string kRewritten =
    std::string("p\x01", 2) + "VERSION F / # 1A2B3C4D User 2 / pre-1.14 230405 / HW: X1 / IP: 192.168.1.5";

// The expected report of an ESP message is the code's high byte, then its low byte, then the text;
// for example, 0x7FF4 gives 0x7F then 0xF4.
std::string Msg(uint16_t code, const std::string& text) {
  return std::string(1, static_cast<char>(code >> 8)) + static_cast<char>(code & 0xFF) + text;
}

// The tests check only the first two bytes of its report, "~" and 0xFF.
EspFrame Heartbeat() {
  EspFrame f;
  f.type = kEspTypeBrace;
  f.setValuesU64({1, 2});
  return f;
}

// The code field carries the frame's ms stamp. The counter sets the device time, at 100 ms per
// count, as the DeviceMs checks show.
EspFrame CounterAt(uint32_t counter, uint16_t ms) {
  EspFrame f = EspCounterFrame(counter);
  f.code = ms;
  return f;
}

class EspReader : public ::testing::Test {
 protected:
  // The device logs under the capture's id, so its lines reach log. Each test starts with a fresh
  // clock, device and reader.
  EspReader() {
    dev = testsupport::MakeFakeDevice({.logId = log.id(), .devType = QX_CDC, .peerType = ptESP, .open = true});
    reader = std::make_unique<TQX_ReportDevice>(dev);
  }
  // Every frame goes through the one chain, in the order it is fed.
  void feed(const EspFrame& f) { dev->feed(chain.append(f)); }
  // Does one read. The result is kept in last, and the report is returned, empty when there is
  // none.
  std::string next() {
    last = reader->DeviceGetReport(data);
    return data;
  }
  // The version message of firmware 1.<minor>; its rewritten report is read.
  void version(int minor) {
    feed(EspMessageFrame(0x7001,
                         "F / 1A2B3C4D 2 / FW: pre-1." + std::to_string(minor) + " 230405 / HW: X1 / IP: 0501A8C0"));
    // A version that parses is rewritten with "VERSION " after the code bytes; a text that does
    // not parse is passed on without it.
    ASSERT_EQ(next().substr(0, 10), std::string("p\x01", 2) + "VERSION ");
    // For example, minor 14 gives 114.
    ASSERT_EQ(dev->FirmwareVersionNumber(), 100 + minor);
  }
  // Returns the next report. This can be a time error or a stamp that is read before the
  // measurement, which then waits for the next read.
  std::string measurement(uint8_t type, uint16_t ms, uint32_t counter = 0) {
    feed(EspDataFrame(type, {1.5}, ms, counter));
    return next();
  }
  // Only the first byte is compared with the measurement type.
  static bool isMeasurement(const std::string& r, uint8_t type) { return !r.empty() && uint8_t(r[0]) == type; }

  testsupport::ScopedFakeClock clk;
  testsupport::LogCapture log;
  testsupport::EspFrameChain chain;
  std::shared_ptr<testsupport::FakeDevice> dev;
  std::unique_ptr<TQX_ReportDevice> reader;
  std::string data;
  // Result of the latest read.
  TQX_Result last = QX_No_Err;
};

// ---- Version

TEST_F(EspReader, VersionMessageIsRewrittenAndFeedsTheDevice) {
  // The reader adds the device to the process-wide list; shared keeps the list alive after the
  // global is cleared, so the checks below can still count it.
  auto shared = std::make_shared<TQX_DeviceInfoList>();
  TQX_DeviceInfoList& list = *shared;
  DeviceInfoList.store(shared);
  feed(EspMessageFrame(0x7001, kVersionText));
  EXPECT_EQ(next(), kRewritten);
  // Cleared, so later tests find no list.
  DeviceInfoList.store(nullptr);
  EXPECT_EQ(last, QX_No_Err);
  EXPECT_EQ(dev->FirmwareVersionNumber(), 114);
  EXPECT_EQ(dev->FlagVersion(), 1);
  EXPECT_EQ(dev->SerialNumberValue(), 0x1A2B3C4Du);
  EXPECT_EQ(dev->UserID(), 2);
  int major, minor;
  dev->GetESPFirmwareVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 14);
  EXPECT_EQ(dev->FPGAVersion(), "X1");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.ItemCopy(0).SerialNumber(), 0x1A2B3C4Du);
  EXPECT_TRUE(
      log.has("TQX_ReportDevice[0].GetESPReport FirmwareVersion=1.14 -> 114 Date=230405 Feature=0000 "
              "FPGAVersion=X1 SerialNumber=0x1A2B3C4D IP=192.168.1.5 User-ID=2"));

  // A version is taken again only after a version command, as the next test does.
  feed(EspMessageFrame(0x7001, kVersionText));
  EXPECT_EQ(next(), "");  // a second one is dropped
}

// The registry may free the process-wide list while a reader is adding to it:
// the reader's add must finish on a list that is still alive.
TEST_F(EspReader, ListFreedWhileAReaderAddsToItIsNotPulledAway) {
  std::atomic<bool> done{false};
  // Swaps a new list in and out without pause, so a list can be freed while the reader is adding
  // to it.
  std::thread registry([&] {
    while (!done) {
      DeviceInfoList.store(std::make_shared<TQX_DeviceInfoList>());
      DeviceInfoList.store(nullptr);
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::string ask("\x01", 1);
    ASSERT_EQ(reader->SendCommand(ask), QX_No_Err);  // a new version is taken again
    // Minor alternates between 10 and 11, so each round's firmware number differs and version's
    // check shows that every version was taken.
    version(10 + i % 2);
  }
  done = true;
  registry.join();
  // Each pass of the registry loop ends by storing nullptr.
  EXPECT_EQ(DeviceInfoList.load(), nullptr);
}

TEST_F(EspReader, VersionMessageRemovesAQueuedVersionCommand) {
  std::string v("\x01", 1);
  reader->SendCommand(v);  // no command list: queued
  EXPECT_EQ(reader->PendingCmdsCount(), 1u);
  feed(EspMessageFrame(0x7001, kVersionText));
  EXPECT_EQ(next(), kRewritten);
  // The version message removes the queued command, so it is never written and the reader returns
  // to data mode.
  EXPECT_EQ(reader->PendingCmdsCount(), 0u);
  EXPECT_EQ(reader->RxMode(), rxData);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].GetESPReport version received -> delete version cmd"));
  EXPECT_EQ(dev->writeCount(), 0u);
}

TEST_F(EspReader, UnparsableVersionIsAskedForAgainAtMostOnceASecond) {
  const std::string garbled = "F / 1A2B3C4D 2 / FW: garbled / HW: X1";
  // Three garbled versions arrive 300 ms apart, and only the first sends the version command.
  for (int i = 0; i < 3; ++i) {
    feed(EspMessageFrame(0x7001, garbled));
    EXPECT_EQ(next(), std::string("p\x01", 2) + garbled);  // passed on unchanged
    clk->advance(300);
  }
  EXPECT_EQ(dev->writes(), std::vector<std::string>{std::string("\x01", 1)});
  clk->advance(200);  // 1100 ms after the first request
  feed(EspMessageFrame(0x7001, garbled));
  next();
  // The fourth garbled version comes more than a second after the first request, so the command
  // goes out again.
  EXPECT_EQ(dev->writes().size(), 2u);
  // There is one error line for each of the four garbled texts, although only two commands were
  // written.
  EXPECT_EQ(log.count("ERROR: TQX_ReportDevice[0].GetESPReport invalid version string -> send cmd"), 4);

  // Every message is still parsed: a good one is accepted at once.
  feed(EspMessageFrame(0x7001, kVersionText));
  EXPECT_EQ(next(), kRewritten);
}

TEST_F(EspReader, BadAddressPartDoesNotStopTheVersion) {
  feed(EspMessageFrame(0x7001, "F / 1A2B3C4D 2 / FW: pre-1.14 230405 / HW: X1 / IP: zz"));
  // The address part is left empty, and the rest of the version still parses.
  EXPECT_EQ(next(), std::string("p\x01", 2) + "VERSION F / # 1A2B3C4D User 2 / pre-1.14 230405 / HW: X1 / IP: ");
  EXPECT_EQ(last, QX_No_Err);
  EXPECT_EQ(dev->SerialNumberValue(), 0x1A2B3C4Du);
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].ESPExtractFirmware invalid IP=IP: zz"));
}

// ---- Sequence of the FPGA stamps (firmware 1.14: no synthesised stamps)

TEST_F(EspReader, GapYieldsTheTimeErrorBeforeTheMeasurement) {
  version(14);
  EXPECT_TRUE(isMeasurement(measurement(0x03, 100), 0x03));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 110), 0x03));
  // Type 0x03 stamps step by 10 ms, so after 110 the reader expects 120. Stamp 130 gives the error
  // report first.
  EXPECT_EQ(measurement(0x03, 130), Msg(0x7FF4, "FPGA time Error, expected=120 found=130"));
  EXPECT_TRUE(isMeasurement(next(), 0x03));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 140), 0x03));  // checked against 130
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].GetESPReport: FPGA time Error, expected=120 found=130"));
}

TEST_F(EspReader, SequenceWrapsAt20000) {
  version(14);
  EXPECT_TRUE(isMeasurement(measurement(0x03, 19980), 0x03));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 19990), 0x03));
  // 19990 plus 10 wraps to 0, so no error is reported.
  EXPECT_TRUE(isMeasurement(measurement(0x03, 0), 0x03));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 10), 0x03));
}

TEST_F(EspReader, ModeChangeStartsTheCheckAgain) {
  version(14);
  measurement(0x03, 100);
  // The new mode's first stamp, 500, is not checked against 100.
  EXPECT_TRUE(isMeasurement(measurement(0x04, 500), 0x04));
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].GetESPReport ModeRate changed old=03 new=04"));
  EXPECT_TRUE(isMeasurement(measurement(0x04, 520), 0x04));
}

TEST_F(EspReader, FirstStampOffTheGateGrid) {
  version(14);
  // 105 is 5 ms past the 10 ms grid, so the expected start is 100, as the log's ms=10 aInt=5
  // shows.
  EXPECT_EQ(measurement(0x03, 105), Msg(0x7FF4, "FPGA time Error, expected=100 found=105"));
  EXPECT_TRUE(isMeasurement(next(), 0x03));
  EXPECT_TRUE(
      log.has("ERROR: TQX_ReportDevice[0].GetESPReport falscher Startwert: FPGA time Error, expected=100 found=105 "
              "ms=10 aInt=5"));
  // 115 is checked against 105, not against the grid.
  EXPECT_TRUE(isMeasurement(measurement(0x03, 115), 0x03));
}

TEST_F(EspReader, MessagesResetTheSequenceCheck) {
  version(14);
  for (uint16_t code : {0x7020, 0x7022, 0x7F51, 0x7FF2, 0x7FF8, 0x7FF9}) {
    // From the second round on, stamp 100 after 500 is a gap: the error report is read here and
    // the measurement by next().
    if (!isMeasurement(measurement(0x03, 100), 0x03)) next();  // a gap after the last round
    feed(EspMessageFrame(code, "x"));
    EXPECT_EQ(next(), Msg(code, "x"));
    EXPECT_TRUE(isMeasurement(measurement(0x03, 500), 0x03)) << std::hex << code;
  }
}

// The ring was cleared after an overflow: the frames that went with it leave
// no gap to report, the check starts again.
TEST_F(EspReader, AReceiveBufferOverflowStartsTheCheckAgain) {
  version(14);
  EXPECT_TRUE(isMeasurement(measurement(0x03, 100), 0x03));
  dev->SetError(QX_Err_ReceiveBufferOverflow, "overflow");
  // The error's text comes as the report, with the overflow result.
  EXPECT_EQ(next(), "overflow");
  EXPECT_EQ(last, QX_Err_ReceiveBufferOverflow);
  EXPECT_TRUE(isMeasurement(measurement(0x03, 500), 0x03));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 510), 0x03));
  EXPECT_FALSE(log.has("FPGA time Error"));
}

TEST_F(EspReader, CounterFrameOffTheStepIsDroppedAndResetsTheCheck) {
  version(14);
  measurement(0x03, 100);
  feed(CounterAt(77, 150));
  // Stamp 150 is off the 10 ms step after 100; it gives no report and no error result.
  EXPECT_EQ(next(), "");
  EXPECT_EQ(last, QX_No_Err);
  EXPECT_TRUE(isMeasurement(measurement(0x03, 500), 0x03));
  EXPECT_EQ(reader->DeviceMs(), 77 * 100 + 0);  // device time from the counter, advanced by the measurement's ms
}

TEST_F(EspReader, GateTypeWithoutGateTimeSkipsTheChecks) {
  version(14);
  // Stamps 7 and 12345 pass without a time error.
  EXPECT_TRUE(isMeasurement(measurement(0x0E, 7), 0x0E));
  EXPECT_TRUE(isMeasurement(measurement(0x0E, 12345), 0x0E));
  EXPECT_TRUE(isMeasurement(measurement(0x0F, 3), 0x0F));
}

TEST_F(EspReader, MeasurementsBeforeAVersionPassUnchecked) {
  // Both the off-grid 105 and the jump to 1000 pass, because no version has set up the checks.
  EXPECT_TRUE(isMeasurement(measurement(0x03, 105), 0x03));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 1000), 0x03));
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].GetESPReport no version string -> ignore measurement"));
}

// ---- Synthesised time stamps

TEST_F(EspReader, OldFirmwareGetsATimeStampBeforeEachFullStep) {
  version(10);
  feed(CounterAt(50, 0));
  EXPECT_EQ(next(), BuildCounterReportString(50));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 190), 0x03));
  // Stamp 200 completes a 100 ms step: counter 50 plus 200/100 gives stamp 52, which is reported
  // before the measurement.
  EXPECT_EQ(measurement(0x03, 200), BuildCounterReportString(52));
  EXPECT_TRUE(isMeasurement(next(), 0x03));
  // 52 counts times 100 ms.
  EXPECT_EQ(reader->DeviceMs(), 5200);
  EXPECT_TRUE(isMeasurement(measurement(0x03, 210), 0x03));
  EXPECT_EQ(reader->DeviceMs(), 5210);
}

TEST_F(EspReader, OldFirmwareWithLongGateGetsNoTimeStamp) {
  version(10);
  feed(CounterAt(50, 0));
  next();
  // Gate type 0x07 stamps at 200 and 400 bring no stamp report.
  EXPECT_TRUE(isMeasurement(measurement(0x07, 200), 0x07));
  EXPECT_TRUE(isMeasurement(measurement(0x07, 400), 0x07));
  EXPECT_EQ(next(), "");
}

TEST_F(EspReader, IntervalEndFirmwareGetsTheTimeStampAfterTheMeasurement) {
  version(11);
  // A measurement at 199 ends the interval at 200, so counter 77 gives stamp 78 after it; the one
  // at 209 gives none.
  EXPECT_TRUE(isMeasurement(measurement(0x03, 199, 77), 0x03));
  EXPECT_EQ(next(), BuildCounterReportString(78));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 209, 78), 0x03));
  EXPECT_EQ(next(), "");
}

TEST_F(EspReader, NewFirmwareGetsNoSynthesisedStamp) {
  version(14);
  EXPECT_TRUE(isMeasurement(measurement(0x03, 200), 0x03));
  EXPECT_EQ(next(), "");
}

// ---- Silence

TEST_F(EspReader, SilenceGivesOneMissingDataMessage) {
  version(14);
  feed(Heartbeat());
  // The heartbeat is passed on.
  EXPECT_EQ(next().substr(0, 2), "~\xFF");
  clk->advance(5001);
  feed(Heartbeat());
  // After 5001 ms without measurements, the 7FF7 message comes before the heartbeat that revealed
  // the silence.
  EXPECT_EQ(next(), Msg(0x7FF7, "Device does not send measurement data: Please check reference!"));
  EXPECT_EQ(next().substr(0, 2), "~\xFF");  // the held-back heartbeat
  for (int i = 0; i < 3; ++i) {
    // Further silent heartbeats bring no second message.
    clk->advance(6000);
    feed(Heartbeat());
    EXPECT_EQ(next().substr(0, 2), "~\xFF");
  }
  // Data flows again: armed again.
  measurement(0x03, 100);
  clk->advance(5001);
  feed(Heartbeat());
  // After new data, another 5001 ms of silence gives the message again, so there are two log lines
  // in all.
  EXPECT_EQ(next().substr(0, 2), std::string("\x7F\xF7", 2));
  EXPECT_EQ(log.count("GetESPReport.Heartbeat: no measurement/timestamp received -> 7FF7"), 2);
}

TEST_F(EspReader, SilenceFromPowerUpAsksToRepower) {
  version(14);
  feed(CounterAt(0, 0));  // counting from power-up
  EXPECT_EQ(next(), BuildCounterReportString(0));
  clk->advance(5001);
  feed(Heartbeat());
  // A counter of 0 from power-up selects the text that asks to re-power.
  EXPECT_EQ(next(), Msg(0x7FF7, "Device does not send measurement data: Please check reference clock and re-power!"));
}

TEST_F(EspReader, NoSilenceMessageWhileTheReferenceClockFails) {
  version(14);
  feed(EspMessageFrame(0x7FF9, "ref"));
  next();
  clk->advance(6000);
  feed(Heartbeat());
  // While 0x7FF9 is in force, 6000 ms of silence give no message.
  EXPECT_EQ(next().substr(0, 2), "~\xFF");
  feed(EspMessageFrame(0x7FF8, "ref ok"));
  next();
  feed(Heartbeat());
  // After 0x7FF8, the silence already passed counts, so the next heartbeat brings the message
  // without more time.
  EXPECT_EQ(next().substr(0, 2), std::string("\x7F\xF7", 2));
}

// ---- Device errors

TEST_F(EspReader, RecoveredLinkTextComesFirstThenTheReport) {
  version(14);
  dev->SetError(QX_No_Err_Recovered, "link back");
  feed(EspMessageFrame(0x7020, "x"));
  // The recovered link's text comes first, with QX_No_Err_Recovered; the pending frame comes on
  // the next read.
  EXPECT_EQ(next(), "link back");
  EXPECT_EQ(last, QX_No_Err_Recovered);
  EXPECT_EQ(next(), Msg(0x7020, "x"));
  EXPECT_EQ(last, QX_No_Err);
}

TEST_F(EspReader, RecoveredLinkBeforeASynthesisedStamp) {
  version(10);
  feed(CounterAt(50, 0));
  next();
  measurement(0x03, 190);
  dev->SetError(QX_No_Err_Recovered, "link back");
  // The recovered text comes before stamp 52 and the measurement, each on its own read.
  EXPECT_EQ(measurement(0x03, 200), "link back");
  EXPECT_EQ(next(), BuildCounterReportString(52));
  EXPECT_TRUE(isMeasurement(next(), 0x03));
}

TEST_F(EspReader, LostDeviceResetsTheWatches) {
  version(14);
  measurement(0x03, 100);
  dev->SetError(QX_DeviceNotConnected, "gone");
  EXPECT_EQ(next(), "gone");
  EXPECT_EQ(last, QX_DeviceNotConnected);
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].GetESPReport.Header DeviceError(QX_DeviceNotConnected)=gone"));
  EXPECT_TRUE(isMeasurement(measurement(0x03, 700), 0x03));  // not checked against 100
}

TEST_F(EspReader, QueuedCommandGoesOutBetweenReports) {
  std::string cmd("\x12", 1);
  reader->SendCommand(cmd);
  feed(EspMessageFrame(0x7020, "x"));
  EXPECT_EQ(next(), Msg(0x7020, "x"));
  // After a report the reader is in command mode; the next read writes the queued command and
  // gives no report.
  EXPECT_EQ(reader->RxMode(), rxCommand);
  EXPECT_EQ(next(), "");
  EXPECT_EQ(dev->writes(), std::vector<std::string>{cmd});
}

}  // namespace
