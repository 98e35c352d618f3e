// The legacy-frame reader: byte vectors for good and damaged frames, the
// swallow-once of a format error, frames split across ring writes and the
// way back to a frame boundary.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/byte_string.h"
#include "core/frames/legacy_frame.h"
#include "core/readers/report_device.h"
#include "tests/core/readers/good_legacy_frames.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::HexBytes;

using readertest::kGood;
using readertest::kGood2;

// Each test gets a new reader over an open fake CDC device with a Coldfire peer; tests push bytes
// into the device's ring with feed() and pull one result per call().
class UsbReader : public ::testing::Test {
 protected:
  UsbReader() {
    // The log id links the device to this capture, so the log.has and log.count checks below see
    // the reader's messages; the per-case devices built later in the tests omit it.
    dev = testsupport::MakeFakeDevice({.logId = log.id(), .devType = QX_CDC, .peerType = ptColdfire, .open = true});
    reader = std::make_unique<TQX_ReportDevice>(dev);
  }
  // On QX_No_Err, data holds the decoded report, or stays empty when nothing whole was taken. On
  // an error it holds the error text, such as "GetReport: CheckSum error", or the device's own
  // message.
  TQX_Result call() { return reader->DeviceGetReport(data); }
  // A good frame clears the swallow-once that a new reader starts with.
  void spendSwallowOnce() {
    dev->feed(kGood);
    ASSERT_EQ(call(), QX_No_Err);
    ASSERT_EQ(data, std::string("\x10\x00\x2A", 3));
  }
  // Bytes still unread in the ring; the tests use it to see where a call stopped consuming.
  uint32_t left() { return dev->GetBufferAmount(); }

  testsupport::LogCapture log;
  std::shared_ptr<testsupport::FakeDevice> dev;
  std::unique_ptr<TQX_ReportDevice> reader;
  std::string data;
};

// One damaged or good frame fed after the swallow-once is spent, with the result, the data or
// error text, and the ring fill the call must leave.
struct VectorCase {
  const char* name;
  std::string bytes;
  TQX_Result result;
  std::string data;
  uint32_t left;  // bytes left in the ring after the call
};

TEST_F(UsbReader, ByteVectors) {
  // The length byte is the payload size plus two (a 2-byte payload carries 04). 256 payload bytes
  // give 258, which a single byte holds as 2, and 257 give 259, held as 3. The case names call 259
  // the longest frame.
  std::string long256 = std::string("\x10\x00", 2) + std::string(254, 'A');
  std::string long257 = std::string("\x10\x00", 2) + std::string(255, 'B');
  // Each error row's "left" shows where reading stopped. For "illegal BE", reading ends just past
  // the BE, leaving 00 2D BF (3 bytes). For "end byte inside", the early BF ends the frame, so all
  // of kGood is left. A checksum error leaves only the closing BF (1 byte).
  const VectorCase cases[] = {
      {"7901", HexBytes("00 04 79 01 82 BF"), QX_No_Err, std::string("\x79\x01", 2), 0},
      {"escaped BE", HexBytes("01 04 70 BC C2 CE BF"), QX_No_Err, std::string("\x70\xBE", 2), 0},
      {"7-bit rule", HexBytes("00 04 85 00 F7 BF"), QX_No_Err, std::string("\x85\x00", 2), 0},
      {"L=2 stands for 258", BuildLegacyFrame(long256), QX_No_Err, long256, 0},
      {"L=3 stands for 259, the longest", BuildLegacyFrame(long257), QX_No_Err, long257, 0},
      {"same sum, bit 7 clear", HexBytes("00 04 05 00 77 BF"), QX_Err_BadFormat, "GetReport: CheckSum error", 1},
      {"illegal BE", HexBytes("00 05 10 BE 00 2D BF"), QX_Err_BadFormat, "GetReport: received illegal $BE", 3},
      {"end byte inside", HexBytes("00 05 10 20 BF") + kGood, QX_Err_BadFormat,
       "GetReport: unexpected end character received", static_cast<uint32_t>(kGood.size())},
      {"dangling escape", HexBytes("00 04 10 2D BC C3 BF"), QX_Err_BadFormat, "GetReport: CheckSum error", 2},
      {"one payload byte", HexBytes("00 04 BC C0 40 BF"), QX_Err_BadFormat, "GetReport: CheckSum error", 1},
  };
  // Each row gets a new reader, so each starts with the swallow-once armed; spendSwallowOnce
  // disarms it so the row's error is reported rather than hidden.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev = testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptColdfire, .open = true});
    reader = std::make_unique<TQX_ReportDevice>(dev);
    spendSwallowOnce();
    dev->feed(c.bytes);
    EXPECT_EQ(call(), c.result);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(left(), c.left);
    // Whatever happened, the reader is back in step: the frames that follow
    // come out whole.
    dev->feed(kGood2);
    // Three calls are enough to skip any leftover up to its end byte and then decode what follows;
    // empty successes add nothing to reports.
    std::string reports;
    for (int k = 0; k < 3; ++k)
      if (call() == QX_No_Err) reports += data;
    // Only the "end byte inside" row leaves all of kGood in the ring, so that row yields kGood's
    // report before kGood2's.
    EXPECT_EQ(reports, c.left == kGood.size() ? std::string("\x10\x00\x2A\x11\x01\x02\x03", 7)
                                              : std::string("\x11\x01\x02\x03", 4));
    EXPECT_EQ(left(), 0u);
  }
}

// The decoder takes plain bytes eight at a time: an escaped byte, an escape
// just before such a group and the check byte must come out right wherever
// they fall.
TEST_F(UsbReader, EscapedBytesAtEveryPositionOfLongFrames) {
  spendSwallowOnce();
  // Payload lengths 2 to 40, each of BC, BD, BE and BF at every position: about 3,000 frames
  // through one reader.
  for (size_t len = 2; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (const char special : {'\xBC', '\xBD', '\xBE', '\xBF'}) {
        std::string payload = "\x10\x00";
        for (size_t i = 2; i < len; ++i) payload += static_cast<char>(0x20 + i * 7);
        payload.resize(len);
        payload[at] = special;
        if (at < 2) payload[0] = '\x10';  // keep a measurement code
        // BuildLegacyFrame escapes the special byte; the payload must come back byte for byte.
        // Comparing as hex makes a failure readable.
        dev->feed(BuildLegacyFrame(payload));
        ASSERT_EQ(call(), QX_No_Err) << len << " " << at;
        ASSERT_EQ(StringToHex(data), StringToHex(payload)) << len << " " << at;
      }
    }
  }
  EXPECT_EQ(left(), 0u);
}

TEST_F(UsbReader, EndByteAtEveryPositionOfALongFrameStopsThere) {
  // A 32-byte payload. The loop starts past the first two frame bytes and stops before the frame's
  // own closing byte.
  const std::string frame = BuildLegacyFrame(std::string("\x10\x00", 2) + std::string(30, 'A'));
  for (size_t at = 2; at + 1 < frame.size(); ++at) {
    SCOPED_TRACE(at);
    dev = testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptColdfire, .open = true});
    reader = std::make_unique<TQX_ReportDevice>(dev);
    spendSwallowOnce();
    std::string bad = frame;
    bad[at] = '\xBF';
    dev->feed(bad);
    EXPECT_EQ(call(), QX_Err_BadFormat);
    EXPECT_EQ(data, "GetReport: unexpected end character received");
    // Reading stops right after the planted BF, so everything behind it stays in the ring. For
    // example, a BF at index 2 leaves size minus 3 bytes.
    EXPECT_EQ(left(), frame.size() - at - 1);
  }
}

// The swallow-once is armed three times here: at creation, after a receive-buffer overflow and
// after a reconnect. The log count at the end checks that.
TEST_F(UsbReader, FirstFormatErrorIsSwallowedAfterCreationOverflowAndReconnect) {
  const std::string bad = HexBytes("00 04 05 00 77 BF");
  dev->feed(bad + kGood);
  // The first checksum error of a new reader comes back as an empty success, and the closing BF
  // stays in the ring.
  EXPECT_EQ(call(), QX_No_Err);  // swallowed
  EXPECT_EQ(data, "");
  EXPECT_EQ(call(), QX_No_Err);  // skips the end byte, then the good frame
  EXPECT_EQ(data, std::string("\x10\x00\x2A", 3));
  // The swallow-once is now spent, so the same frame is reported as an error.
  dev->feed(bad);
  EXPECT_EQ(call(), QX_Err_BadFormat);
  EXPECT_EQ(data, "GetReport: CheckSum error");
  call();  // skips the end byte: at a frame start again

  // The device error comes back with its own text and re-arms the swallow-once. The next bad frame
  // is swallowed, and the one after it is reported.
  for (TQX_Result cause : {QX_Err_ReceiveBufferOverflow, QX_Err_Reconnected}) {
    SCOPED_TRACE(ResultToString(cause));
    dev->SetError(cause, "cause");
    EXPECT_EQ(call(), cause);
    EXPECT_EQ(data, "cause");
    dev->feed(bad);
    EXPECT_EQ(call(), QX_No_Err);
    EXPECT_EQ(data, "");
    dev->feed(bad);
    EXPECT_EQ(call(), QX_Err_BadFormat);
    call();
  }
  EXPECT_EQ(log.count("TQX_ReportDevice[0].USBGetReport.IgnoreNextFormatError"), 3);
}

TEST_F(UsbReader, UnexpectedEndByteIsSwallowedOnceToo) {
  const std::string early = HexBytes("00 05 10 20 BF");
  // Two frames end early, then a good one. The first is swallowed, the second reported. The early
  // BF closes each damaged frame, so no skip is needed before kGood.
  dev->feed(early + early + kGood);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(call(), QX_Err_BadFormat);
  EXPECT_EQ(data, "GetReport: unexpected end character received");
  EXPECT_EQ(call(), QX_No_Err);  // the stream stood at the next frame
  EXPECT_EQ(data, std::string("\x10\x00\x2A", 3));
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############"));
}

TEST_F(UsbReader, IllegalBeIsNeverSwallowed) {
  // The illegal $BE is reported even though this reader's swallow-once is still armed. The log
  // shows the bytes taken before it.
  dev->feed(HexBytes("00 05 10 BE 00 2D BF"));
  EXPECT_EQ(call(), QX_Err_BadFormat);
  EXPECT_EQ(data, "GetReport: received illegal $BE");
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].USBGetReport.unerlaubtes $BE empfangen ! ####"));
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].USBGetReport.bisher verarbeitet($BE): 000510"));
}

TEST_F(UsbReader, DeviceErrorWinsOverAFormatError) {
  spendSwallowOnce();
  dev->feed(HexBytes("00 04 05 00 77 BF"));
  // The device error is set while a frame with a bad checksum waits in the ring; the call reports
  // the device's error and text, not the format error.
  dev->SetError(QX_Err_DataTransferInterrupted, "link lost");
  EXPECT_EQ(call(), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(data, "link lost");
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].USBGetReport.DeviceError(QX_Err_DataTransferInterrupted)=link lost"));
}

TEST_F(UsbReader, FrameSplitAcrossRingWritesWaitsWithoutConsuming) {
  spendSwallowOnce();
  const std::string frame = HexBytes("01 04 70 BC C2 CE BF");
  // The frame is cut right after the BC escape. The call must neither decode nor consume, so all 4
  // bytes stay until the rest arrives.
  dev->feed(frame.substr(0, 4));  // ends right after the escape
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(left(), 4u);
  dev->feed(frame.substr(4));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x70\xBE", 2));
  EXPECT_EQ(left(), 0u);
}

TEST_F(UsbReader, MissingEndByteIsDroppedSilentlyByTheNextCall) {
  spendSwallowOnce();
  // kGood2 without its closing BF is still delivered. The reader notes that the next byte should
  // be a BF and drops it silently on the next call.
  dev->feed(kGood2.substr(0, kGood2.size() - 1));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x11\x01\x02\x03", 4));
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].USBGetReport.ignoreNextBF"));
  dev->feed("\xBF" + kGood);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x10\x00\x2A", 3));
  EXPECT_EQ(left(), 0u);
}

TEST_F(UsbReader, AnotherByteInPlaceOfTheEndByteIsLoggedAndKept) {
  spendSwallowOnce();
  // The byte where the BF should be is kGood's first byte. It is logged and left in place, so
  // kGood still decodes on the next call.
  dev->feed(kGood2.substr(0, kGood2.size() - 1) + kGood);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x11\x01\x02\x03", 4));
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].USBGetReport nächstes Zeichen kein BF: 00"));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x10\x00\x2A", 3));
}

TEST_F(UsbReader, ResynchronisesAfterGarbageInTheSameCall) {
  spendSwallowOnce();
  // After the checksum error, the garbage 11 22 33 and its BF are skipped in the same call that
  // decodes kGood2; the log shows the 4 skipped bytes.
  dev->feed(HexBytes("00 04 05 00 77 11 22 33 BF") + kGood2);
  EXPECT_EQ(call(), QX_Err_BadFormat);
  EXPECT_EQ(data, "GetReport: CheckSum error");
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].USBGetReport.CHK error: Len=4 ChkFound=80 ChkClaimed=77"));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x11\x01\x02\x03", 4));
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].USBGetReport.missingBF überlesen (4): 112233BF"));
}

TEST_F(UsbReader, StillOutOfStepWithoutEndByteReturnsNothing) {
  spendSwallowOnce();
  // With no end byte in sight, the second call takes the rest of the ring and returns nothing. The
  // reader stays out of step, so the BF fed later is still skipped before kGood2.
  dev->feed(HexBytes("00 04 05 00 77 11 22"));
  EXPECT_EQ(call(), QX_Err_BadFormat);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(left(), 0u);
  dev->feed("\xBF" + kGood2);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x11\x01\x02\x03", 4));
}

TEST_F(UsbReader, RingClearedBetweenThePeeksConsumesNothing) {
  spendSwallowOnce();
  dev->feed(kGood);
  // The hook fires at peek 1: it clears the ring and refills it with kGood2. The reader sees that
  // the ring no longer matches what it peeked, logs it, consumes nothing, and returns empty.
  dev->setPeekHook(1, [&](testsupport::FakeDevice& d) {
    d.ReceiveBuffer().Clear();
    d.ReceiveBuffer().BufferCleared();
    d.feed(kGood2);
  });
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(left(), kGood2.size());
  EXPECT_EQ(log.count("stimmt nicht mehr. Wurde Puffer gelöscht? s="), 1);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x11\x01\x02\x03", 4));
}

// A clear after the last peek makes the confirm fail: the decoded report is
// gone with the ring, and its time stamp must not move the device time.
TEST_F(UsbReader, RingClearedBeforeTheConfirmDropsTheReportAndItsTime) {
  spendSwallowOnce();
  // A 0x7016 time stamp with value 50, which would set the device time to 5000 ms if delivered.
  const std::string stamp = BuildLegacyFrame(std::string("\x70\x16\x00\x00\x00\x32", 6));
  dev->feed(stamp);
  dev->setConfirmHook([&](testsupport::FakeDevice& d) {
    d.ReceiveBuffer().Clear();
    d.ReceiveBuffer().BufferCleared();
    d.feed(kGood2);
  });
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  // -1 is the value before any time stamp, as DeviceTime.TimeStampThenMeasurements shows.
  EXPECT_EQ(reader->DeviceMs(), -1);
  EXPECT_EQ(log.count("USBGetReport confirmPeekedData failed"), 1);
  EXPECT_EQ(call(), QX_No_Err);  // the reader stands at a frame start
  EXPECT_EQ(data, std::string("\x11\x01\x02\x03", 4));
}

TEST_F(UsbReader, VersionReportFeedsTheDeviceOnceAndLaterOnesAreDropped) {
  testsupport::ScopedFakeClock clk;
  // In this text, 45 is the firmware number, the U selects the feature word checked below, the
  // second slash part is the FPGA version, the third is the serial, and User3 gives the user slot.
  const std::string version =
      std::string("p\x01", 2) + "VERSION ZEB: 45U CF 20230101 end / 230101.0A / 0012A3F4 / 192.168.0.5 / x User3";
  // The command is held for 500 ms. The fake clock keeps that delay pending across the calls, so
  // each call ends in command mode.
  dev->SetDelayNextCmdMs(500);
  std::string cmd("\x12", 1);
  reader->SendCommand(cmd);  // waits in the window: every call ends in command mode
  dev->feed(BuildLegacyFrame(version));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, version);
  EXPECT_EQ(dev->FirmwareVersionNumber(), 45);
  EXPECT_EQ(dev->SerialNumberValue(), 0x0012A3F4u);
  EXPECT_EQ(dev->HardFeature(), 0x0003);
  EXPECT_EQ(dev->UserID(), 3);
  EXPECT_EQ(reader->FPGAVersion(), "230101.0A");
  EXPECT_TRUE(
      log.has("TQX_ReportDevice[0].USBGetReport FirmwareVersion=45, Feature=0003, Date=20230101, "
              "FPGAVersion=230101.0A"));
  EXPECT_EQ(reader->RxMode(), rxCommand);
  call();  // command step (still delayed)

  // A second version report is dropped with a log line. The device is not fed twice: the
  // FirmwareVersion line appears only once.
  dev->feed(BuildLegacyFrame(version));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(log.count("TQX_ReportDevice[0].USBGetReport Ignore multiple version string: "), 1);
  EXPECT_EQ(log.count(".USBGetReport FirmwareVersion="), 1);
  EXPECT_EQ(reader->RxMode(), rxCommand);  // the dropped report still lets the command go
}

TEST_F(UsbReader, DeviceTimeFollowsTheReports) {
  spendSwallowOnce();
  // The time stamp sets 5000 ms. The first measurement after it leaves the time there, and the
  // second adds its 10 ms interval.
  dev->feed(BuildLegacyFrame(std::string("\x70\x16\x00\x00\x00\x32", 6)));
  dev->feed(BuildLegacyFrame(std::string("\x03\x00\x01", 3)));
  dev->feed(BuildLegacyFrame(std::string("\x03\x00\x02", 3)));
  call();
  EXPECT_EQ(reader->DeviceMs(), 5000);
  call();
  call();
  EXPECT_EQ(reader->DeviceMs(), 5010);
}

TEST_F(UsbReader, RandomBytesNeverHarmTheReader) {
  // The fixed seed makes every run feed the same bytes, so a failure can be repeated.
  std::mt19937 rng(4711);
  std::uniform_int_distribution<int> byte(0, 255), len(1, 40);
  for (int round = 0; round < 400; ++round) {
    std::string chunk;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) {
      int b = byte(rng);
      // Every seventh byte is forced into BC..BF, so the escape, illegal-BE and end-byte paths are
      // hit far more often than random bytes would hit them.
      if (i % 7 == 0) b = 0xBC + (b & 3);  // plenty of escapes and end bytes
      chunk += static_cast<char>(b);
    }
    if (round % 5 == 0) chunk += kGood;
    dev->feed(chunk);
    for (int k = 0; k < 3; ++k) {
      TQX_Result r = call();
      // Random input may only give a report, nothing, or a format error; any other result fails
      // the test.
      EXPECT_TRUE(r == QX_No_Err || r == QX_Err_BadFormat) << int(r);
      if (r == QX_No_Err && !data.empty()) {
        EXPECT_GE(data.size(), 2u);
      }
    }
  }
  // Filler completes whatever frame is pending (and fails its check), an end
  // byte ends the skip, and the reader is in step again.
  dev->feed(std::string(600, '\x01') + "\xBF" + kGood2);
  bool found = false;
  // The bound of 2000 calls leaves room for the calls that return nothing while skipping the 600
  // filler bytes.
  for (int k = 0; k < 2000 && !found; ++k) found = call() == QX_No_Err && data == std::string("\x11\x01\x02\x03", 4);
  EXPECT_TRUE(found);
}

}  // namespace
