// The serial device with an ESP peer: its reader thread on a
// pseudo-terminal, in real time (each read waits up to 600 ms).
#include "library/devices/serial/serial_esp_thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/readers/report_device.h"
#include "library/devices/serial/serial_device.h"
#include "tests/library/devices/serial/serial_test_util.h"
#include "tests/support/usb_emulator.h"

using serialtest::DetectEsp;
using serialtest::LogShows;
using serialtest::MakeSerialDevice;
using serialtest::OpenAndTakeOpenCommand;
using SerialEsp = serialtest::SerialEspTest;
using serialtest::RingHolds;
using testsupport::DeviceLogs;
using testsupport::EspFrame;
using testsupport::EspFrameChain;
using testsupport::PtyLink;

// 16 bytes with the magic at position 4: 3 bytes dropped, 3 more read, the
// thread runs and asks for the hardware feature; the frame reaches the ring.
TEST_F(SerialEsp, DetectionDropsBytesBeforeTheMagic) {
  const std::string frame = chain.append(testsupport::EspCounterFrame(7));
  DetectEsp(*d, link, std::string("\x55\x66\x77", 3) + frame);
  EXPECT_TRUE(logs.has("TQX_SerialDevice.CheckPeer: ESP delete 3 byte(s) leading magic"));
  EXPECT_TRUE(logs.has("TQX_SerialDevice.CheckPeer ESP Received(3)"));
  EXPECT_TRUE(d->BlockingIO());
  EXPECT_TRUE(d->HasCommandList());
  EXPECT_TRUE(d->HasSerialThread());
  ASSERT_TRUE(RingHolds(*d, frame.size()));
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(static_cast<uint32_t>(frame.size())), frame);
  EXPECT_EQ(d->PeerRepeatAddr(), chain.nextBufferPtr());
}

TEST_F(SerialEsp, CommandsOver255BytesAreRefused) {
  Detect();
  EXPECT_FALSE(d->DeviceWrite(std::string(256, '\x85')));
  EXPECT_EQ(d->ErrorCode(), QX_Err_BadFormat);
  EXPECT_EQ(d->ErrorMessage(), "CMD too long (256)");
}

// A header that begins with 8 bytes of an earlier frame: the magic stands at
// position 9; 8 bytes are dropped, 8 more read, and the frame is delivered.
TEST_F(SerialEsp, ResynchronisesOnTheMagic) {
  Detect();
  const std::string frame = chain.append(testsupport::EspDataFrame(0x06, {2.5}));
  ASSERT_TRUE(link.writeToHost(std::string(8, '\x33') + frame));
  ASSERT_TRUE(RingHolds(*d, frame.size()));
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(static_cast<uint32_t>(frame.size())), frame);
  EXPECT_TRUE(logs.has("TQX_SerialDevice.ESPRead: TransmitReport Magic missing found=3333=0x33333333 expected=ZEB2"));
  EXPECT_TRUE(logs.has("TQX_SerialDevice.ESPRead: TransmitReport Magic on pos=9"));
}

// Garbage without a magic is dropped whole; a header announcing more than
// 24 values is no header. The stream goes on with the next frame.
TEST_F(SerialEsp, BadHeadersAreDropped) {
  Detect();
  EspFrame tooMany = testsupport::EspCounterFrame(3);
  tooMany.valueCount = 200;  // would swallow the frames after it
  tooMany.bufferPtr = chain.nextBufferPtr();
  const std::string bad = tooMany.bytes().substr(0, kEspHeaderSize);
  ASSERT_TRUE(link.writeToHost(std::string(16, '\x44')));
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.ESPRead: TransmitReport no Magic found in 44444444"));
  const std::string frame = chain.append(testsupport::EspCounterFrame(9));
  ASSERT_TRUE(link.writeToHost(bad + frame));
  ASSERT_TRUE(RingHolds(*d, frame.size()));
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(static_cast<uint32_t>(frame.size())), frame);
  EXPECT_TRUE(logs.has("TQX_SerialDevice.ESPRead: TransmitReport invalid ValueCount=200"));
}

TEST_F(SerialEsp, HardFeatureFromNvsAnswer) {
  Detect();
  const std::string answer = chain.append(testsupport::EspHardFeatureFrame(0x0A0B0C0D));
  ASSERT_TRUE(link.writeToHost(answer));
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.ESPRead HardFeature Received 0x0A0B0C0D"));
  EXPECT_EQ(d->HardFeature32(), 0x0A0B0C0Du);
  // Without Opt7019 the answer is not a report; the request is answered, so
  // the same frame now is a tools answer.
  const std::string again = chain.append(testsupport::EspHardFeatureFrame(0x01020304));
  ASSERT_TRUE(link.writeToHost(again));
  ASSERT_TRUE(testsupport::Eventually([&] { return d->ToolsBuffer().Amount() > 0; }));
  EXPECT_EQ(d->ToolsBuffer().ReadAnsiString(4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
  EXPECT_EQ(d->HardFeature32(), 0x0A0B0C0Du);
}

// Older firmware answers with a "q" frame; one too short to carry the word
// is ignored and the request stays outstanding.
TEST_F(SerialEsp, HardFeatureFromShortQAnswerIsIgnored) {
  d->SetFirmwareVersionNumber(108);
  Detect();
  ASSERT_TRUE(link.writeToHost(chain.append(testsupport::EspToolsTextFrame(std::string("\x01\x02", 2)))));
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.ESPRead HardFeature payload too short (2) -> ignored"));
  EXPECT_EQ(d->HardFeature32(), 0u);
  ASSERT_TRUE(link.writeToHost(chain.append(testsupport::EspToolsTextFrame(std::string("\x01\x02\x03\x04", 4)))));
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.ESPRead HardFeature Received 0x04030201"));
  EXPECT_EQ(d->HardFeature32(), 0x04030201u);
  EXPECT_EQ(d->ToolsBuffer().Amount(), 0u);
}

TEST_F(SerialEsp, BufferClearedFrameAndForeignUserSlot) {
  Detect();
  const std::string report = chain.append(testsupport::EspCounterFrame(2));
  ASSERT_TRUE(link.writeToHost(report));
  ASSERT_TRUE(RingHolds(*d, report.size()));
  ASSERT_TRUE(link.writeToHost(chain.append(testsupport::EspDiscardedFrame())));
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.ESPRead: TransmitReport BufferCleared"));
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
  EXPECT_TRUE(d->ReceiveBufferCleared());

  const uint8_t slot = d->UserID();
  EspFrameChain slot6(6, chain.nextBufferPtr());
  const std::string foreign = slot6.append(testsupport::EspCounterFrame(3));
  ASSERT_TRUE(link.writeToHost(foreign));
  ASSERT_TRUE(RingHolds(*d, foreign.size()));
  EXPECT_TRUE(logs.has("TQX_SerialDevice.ESPRead: TransmitReport invalid userId=0x06"));
  EXPECT_EQ(d->UserID(), slot);
}

// The binary capture holds each delivered frame once, as the device sent it.
TEST_F(SerialEsp, CaptureHoldsEachFrameOnce) {
  Detect();
  const std::string file = std::filesystem::path(link.path()).parent_path() / "capture.bin";
  ASSERT_TRUE(d->StartSaveBinaryData(file));
  const std::string frames =
      chain.appendAll({testsupport::EspDataFrame(0x06, {1.0, 2.0}), testsupport::EspCounterFrame(5)});
  ASSERT_TRUE(link.writeToHost(frames));
  ASSERT_TRUE(RingHolds(*d, frames.size()));
  d->StopSaveBinaryData();
  std::ifstream in(file, std::ios::binary);
  const std::string captured((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(captured, frames);
}

// Closing sends the stop command through the thread, wakes the read the
// thread waits in after it and joins it: the thread ends because the port
// closed under its read, not because the read ran out its time.
TEST_F(SerialEsp, CloseSendsStopAndEndsTheThread) {
  Detect();
  EXPECT_TRUE(d->ClosePort());
  EXPECT_FALSE(logs.has("SerialReadAnsi nothing received after stop cmd"));
  EXPECT_EQ(link.readFromHost(3, 2000), std::string("\x02\x85\x60", 3));
  EXPECT_FALSE(d->HasSerialThread());
  EXPECT_TRUE(d->HandleClosed());
  EXPECT_TRUE(logs.has("QX_SerialThread.Execute terminated"));
  EXPECT_TRUE(logs.has(kLogTerminatedText, 1));
  // No thread, no writes.
  EXPECT_FALSE(d->DeviceWrite(std::string("\x85\x42\x01", 3)));
  EXPECT_NE(d->ErrorCode(), QX_No_Err);
}

// The close waits for the stop command to be on the wire, not only taken
// from the queue: the thread is held between the two until the close has
// looked at the queue again.
TEST_F(SerialEsp, CloseWaitsUntilTheStopIsWritten) {
  const std::string stop("\x02\x85\x60", 3);
  const std::string waiting = "TQX_SerialDevice.SendStopCmd wait CmdColdfireStop";
  d->SetCommandWriteHook([&](const std::string& framed) {
    if (framed != stop) return;
    const int before = logs.count(waiting);
    testsupport::Eventually([&] { return logs.count(waiting) > before; }, 3000);
  });
  Detect();
  EXPECT_TRUE(d->ClosePort());
  EXPECT_EQ(link.readFromHost(3, 2000), stop);
  EXPECT_TRUE(logs.has("QX_SerialThread.Execute terminated"));
}

// An ESP device end to end: the device's version and counter frames come
// through the thread and the ESP report reader; older firmware answers the
// hardware-feature request with a "q" frame.
TEST(SerialEspDevice, ReportsThroughTheReader) {
  DeviceLogs logs{"serial"};
  testsupport::UsbEmulator dev({.personality = testsupport::UsbEmulator::Personality::Esp,
                                .hardFeature = 0x00C0FFEE,
                                .dataIntervalMs = 50});
  dev.setStoreInt(5, 0x00C0FFEE);
  auto d = std::make_shared<TQX_SerialDevice>(logs.id(), 0, nullptr, false, dev.path());
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  TQX_ReportDevice reader(d);
  std::vector<std::string> reports;
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::string report;
    if (reader.DeviceGetReport(report) == QX_No_Err && !report.empty()) reports.push_back(report);
    return reports.size() >= 2 && d->HardFeature32() == 0x00C0FFEEu;
  }));
  // The version frame is the device's first: no byte of it is lost while
  // the reader finds out that the peer is an ESP.
  EXPECT_EQ(ReportCode(reports[0]), 0x7001);
  EXPECT_EQ(reports[1].substr(0, 2), "p\x16");
  EXPECT_EQ(d->PeerType(), ptESP);
  EXPECT_TRUE(dev.waitForCommand(std::string("\x85\x45\x69\x05", 4), 2000));
  d->ClosePort();
  EXPECT_TRUE(dev.waitForCommand(std::string("\x85\x60", 2), 2000));
}
