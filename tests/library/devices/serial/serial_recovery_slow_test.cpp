// Recovery of an ESP stream on a serial line, in real time: outages begin
// after one silent read time-out (600 ms), a lost link pauses 500 ms.
#include <gtest/gtest.h>

#include "library/devices/serial/serial_device.h"
#include "tests/library/devices/serial/serial_test_util.h"

using serialtest::DetectEsp;
using serialtest::LogPosition;
using serialtest::LogShows;
using serialtest::MakeSerialDevice;
using serialtest::OpenAndTakeOpenCommand;
using serialtest::RingHolds;
using testsupport::DeviceLogs;
using testsupport::EspFrameChain;
using testsupport::PtyLink;

namespace {

// A report of slot 1 at buffer address ptr.
std::string ReportAt(uint32_t ptr, uint32_t counter) {
  testsupport::EspFrame f = testsupport::EspCounterFrame(counter);
  f.bufferPtr = ptr;
  return f.bytes();
}

}  // namespace

class SerialEspRecovery : public ::testing::Test {
 protected:
  void SetUp() override { OpenAndTakeOpenCommand(*d, link); }

  bool Interrupted() { return d->ErrorCode() == QX_Err_DataTransferInterrupted; }

  DeviceLogs logs{"serial"};
  PtyLink link{"ttyTEST0"};
  std::shared_ptr<TQX_SerialDevice> d = MakeSerialDevice(link, logs.id());
};

// Awaiting $00100 after a silence: other addresses are dropped, the first
// sends the resume command, one above the awaited address re-arms it, and the
// awaited report is delivered with "Data transmission recovered".
TEST_F(SerialEspRecovery, ResumptionScript) {
  EspFrameChain chain(1, 0xF8);
  DetectEsp(*d, link, chain.appendAll({testsupport::EspCounterFrame(1), testsupport::EspCounterFrame(2)}));
  ASSERT_EQ(chain.nextBufferPtr(), 0x100u);
  ASSERT_TRUE(RingHolds(*d, 32));
  ASSERT_TRUE(testsupport::Eventually([&] { return Interrupted(); }));  // one silent read
  EXPECT_TRUE(d->RecoverNeeded());
  EXPECT_FALSE(d->HandleClosed());  // the port stays open
  EXPECT_EQ(d->ErrorMessage(), "Data transfer interrupted. Please check connection cable");
  EXPECT_TRUE(logs.has("TQX_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=00100"));
  d->ReceiveBuffer().Clear();
  d->ReceiveBufferCleared();

  const std::string resume("\x06\x04\x73\x00\x00\x01\x00", 7);
  ASSERT_TRUE(link.writeToHost(ReportAt(0x80, 3)));
  EXPECT_EQ(link.readFromHost(7, 3000), resume);
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.ESPRead: ignore report(16)"));
  ASSERT_TRUE(link.writeToHost(ReportAt(0x200, 4)));
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.ESPRead: BufferPtr > RepeatAddr -> repeat resumption address"));
  ASSERT_TRUE(link.writeToHost(ReportAt(0x300, 5)));
  EXPECT_EQ(link.readFromHost(7, 3000), resume);
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
  EXPECT_TRUE(d->RecoverNeeded());

  const std::string awaited = ReportAt(0x100, 6);
  ASSERT_TRUE(link.writeToHost(awaited));
  ASSERT_TRUE(RingHolds(*d, awaited.size()));
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(16), awaited);
  EXPECT_FALSE(d->RecoverNeeded());
  EXPECT_EQ(d->ErrorCode(), QX_No_Err_Recovered);
  EXPECT_EQ(d->ErrorMessage(), "Data transmission recovered");
  EXPECT_EQ(d->PeerRepeatAddr(), 0x104u);
  // The silence right after the awaited report starts no new outage.
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.SerialReadAnsi ignore empty report"));
}

// Cable pulled: the thread ends after its 500 ms pause, and only then does
// the port open again with a new thread, which asks the device to repeat from
// the last address that arrived.
TEST_F(SerialEspRecovery, UnplugAndReplugResumesFromTheLastAddress) {
  EspFrameChain chain(1, 0x1000);
  DetectEsp(*d, link, chain.append(testsupport::EspCounterFrame(1)));
  const std::string second = chain.append(testsupport::EspCounterFrame(2));
  ASSERT_TRUE(link.writeToHost(second));
  ASSERT_TRUE(RingHolds(*d, 32));
  const uint32_t awaited = chain.nextBufferPtr();
  ASSERT_EQ(d->PeerRepeatAddr(), awaited);

  link.unplug();
  ASSERT_TRUE(LogShows(logs, kLogTerminatedText, 1));
  EXPECT_TRUE(logs.has("TQX_SerialDevice.SerialReadAnsi terminate thread"));
  EXPECT_TRUE(d->RecoverNeeded());
  EXPECT_TRUE(Interrupted());
  link.plug();
  // The consumer's reads drive the reopen.
  ASSERT_TRUE(testsupport::Eventually([&] {
    d->DeviceRead(16);
    return !d->HandleClosed() && d->HasSerialThread();
  }));
  // Never two readers: the old thread left before the reopen.
  const size_t ended = LogPosition(logs, "QX_SerialThread.Execute terminated");
  const size_t reopened = LogPosition(logs, "TQX_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread");
  ASSERT_NE(ended, std::string::npos);
  ASSERT_NE(reopened, std::string::npos);
  EXPECT_LT(ended, reopened);

  d->ReceiveBuffer().Clear();
  d->ReceiveBufferCleared();
  ASSERT_TRUE(link.writeToHost(ReportAt(awaited + 0x40, 7)));
  std::string resume("\x06\x04\x73", 3);
  resume += std::string("\x00\x00", 2) + static_cast<char>((awaited >> 8) & 0xFF) + static_cast<char>(awaited & 0xFF);
  EXPECT_EQ(link.readFromHost(7, 3000), resume);
  const std::string frame = ReportAt(awaited, 8);
  ASSERT_TRUE(link.writeToHost(frame));
  ASSERT_TRUE(RingHolds(*d, frame.size()));
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(16), frame);
  EXPECT_EQ(d->ErrorCode(), QX_No_Err_Recovered);
  EXPECT_EQ(d->ErrorMessage(), "Data transmission recovered");
  EXPECT_TRUE(d->ClosePort());
  EXPECT_FALSE(d->HasSerialThread());
}

// Closing while the thread of a lost link still pauses joins it.
TEST_F(SerialEspRecovery, CloseDuringTheReopenPause) {
  EspFrameChain chain(1, 0);
  DetectEsp(*d, link, chain.append(testsupport::EspCounterFrame(1)));
  link.unplug();
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.SerialReadAnsi close handle"));
  EXPECT_TRUE(d->ClosePort());
  EXPECT_FALSE(d->HasSerialThread());
  EXPECT_TRUE(logs.has("QX_SerialThread.Execute terminated"));
}
