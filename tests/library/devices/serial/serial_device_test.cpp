// The serial device with a ColdFire peer, its identity and its port: no
// thread runs, so time is the fake clock's.
#include "library/devices/serial/serial_device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/readers/report_device.h"
#include "tests/library/devices/serial/serial_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_serial_peer.h"

using serialtest::MakeSerialDevice;
using serialtest::OpenAndTakeOpenCommand;
using serialtest::ReadUntilPeerKnown;
using testsupport::DeviceLogs;
using testsupport::PtyLink;

TEST(SerialDeviceIdentity, PathsNamesAndTexts) {
  struct Case {
    std::string given;
    uint32_t baud;
    std::string path, display, text;
  };
  const Case cases[] = {
      {"ttyS3", 115200, "/dev/ttyS3", "ttyS3", "QX_Serial: , Path=/dev/ttyS3"},
      {"ttyS3", 9600, "/dev/ttyS3", "ttyS3", "QX_Serial: , Path=/dev/ttyS3, Baud=9600"},
      {"/dev/ttyUSB0", 115200, "/dev/ttyUSB0", "ttyUSB0", "QX_Serial: , Path=/dev/ttyUSB0"},
      {"/dev/serial/by-id/usb-X-if00", 57600, "/dev/serial/by-id/usb-X-if00", "serial/by-id/usb-X-if00",
       "QX_Serial: , Path=/dev/serial/by-id/usb-X-if00, Baud=57600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto d = std::make_shared<TQX_SerialDevice>(-1, 0, nullptr, false, c.given, c.baud);
    EXPECT_EQ(d->DevicePath(), c.path);
    EXPECT_EQ(d->PortDisplayName(), c.display);
    EXPECT_EQ(d->ToString(), c.text);
    EXPECT_EQ(d->DevType(), QX_Serial);
    EXPECT_TRUE(d->HandleClosed());
    EXPECT_EQ(d->PeerType(), ptUnknown);
  }
}

TEST(SerialDeviceIdentity, EqualityIsTheExactPath) {
  auto a = std::make_shared<TQX_SerialDevice>(-1, 0, nullptr, false, "/dev/ttyS3");
  auto same = std::make_shared<TQX_SerialDevice>(-1, 0, nullptr, false, "ttyS3");
  auto upper = std::make_shared<TQX_SerialDevice>(-1, 0, nullptr, false, "/dev/TTYS3");
  auto clone = std::make_shared<TQX_SerialDevice>(-1, 0, nullptr, false, *a, 9600);
  EXPECT_TRUE(a->IsEqual(a.get()));
  EXPECT_TRUE(a->IsEqual(same.get()));
  EXPECT_FALSE(a->IsEqual(upper.get()));
  EXPECT_FALSE(a->IsEqual(nullptr));
  EXPECT_TRUE(a->IsEqual(clone.get()));
  EXPECT_EQ(clone->Baud(), 9600u);
  auto other = testsupport::MakeFakeSerialPeer(nullptr);
  EXPECT_FALSE(a->IsEqual(other.get()));
}

TEST(SerialDevicePort, MissingPortFailsAndLogsOnceUntilQuitError) {
  DeviceLogs logs{"serial"};
  auto d = std::make_shared<TQX_SerialDevice>(logs.id(), 0, nullptr, false, "ttyTrelvorNoSuchPort");
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(err, "Error open Serial Device ttyTrelvorNoSuchPort: (2)=No such file or directory");
  EXPECT_EQ(d->ErrorCode(), QX_System_Err);
  EXPECT_FALSE(d->PortIsOpened());
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(logs.count("TQX_SerialDevice.SerialOpen Error open Serial Device"), 1);
  d->QuitError();
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(logs.count("TQX_SerialDevice.SerialOpen Error open Serial Device"), 2);
}

// A path that names a plain file is refused before anything is written to it.
TEST(SerialDevicePort, FileThatIsNoTtyIsRefusedUntouched) {
  PtyLink link;  // only for its temporary folder
  const std::string file = std::filesystem::path(link.path()).parent_path() / "not-a-port";
  std::ofstream(file) << "keep";
  auto d = std::make_shared<TQX_SerialDevice>(-1, 0, nullptr, false, file);
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_NE(err.find("not a serial port"), std::string::npos) << err;
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
}

class SerialColdfire : public ::testing::Test {
 protected:
  testsupport::ScopedFakeClock clk;
  DeviceLogs logs{"serial"};
  PtyLink link{"ttyTEST0"};
  std::shared_ptr<TQX_SerialDevice> d = MakeSerialDevice(link, logs.id());

  // A ColdFire peer found by its first frame, then the cable pulled and the
  // loss seen by a read.
  void UnplugAfterFirstFrame() {
    OpenAndTakeOpenCommand(*d, link);
    ASSERT_TRUE(link.writeToHost(std::string("\x10\xBF", 2)));
    ReadBytes(2);
    link.unplug();
    ASSERT_TRUE(testsupport::Eventually([&] {
      d->DeviceRead(1);
      return d->RecoverNeeded();
    }));
  }

  // Reads one byte at a time until n bytes came (the line delivers them soon).
  std::string ReadBytes(size_t n) {
    std::string got;
    testsupport::Eventually([&] {
      got += d->DeviceRead(1);
      return got.size() >= n;
    });
    return got;
  }
};

// The first bytes decide the peer; what they carry is handed on first.
TEST_F(SerialColdfire, PeerDetectionTable) {
  struct Case {
    const char* name;
    std::string first;
    std::string handedOn;
  };
  const std::string sixteen("\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F", 16);
  const Case cases[] = {
      {"end byte, leading 01 dropped", std::string("\x01\x10\x20\xBF", 4), std::string("\x10\x20\xBF", 3)},
      {"alternative end byte", std::string("\x05\xBD", 2), std::string("\x05\xBD", 2)},
      {"16 bytes without magic", sixteen, sixteen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyLink l;
    auto dev = MakeSerialDevice(l, logs.id());
    OpenAndTakeOpenCommand(*dev, l);
    ASSERT_TRUE(l.writeToHost(c.first));
    std::string got = ReadUntilPeerKnown(*dev, 1);
    EXPECT_EQ(dev->PeerType(), ptColdfire);
    EXPECT_FALSE(dev->HasCommandList());
    EXPECT_FALSE(dev->HasSerialThread());
    testsupport::Eventually([&] {
      got += dev->DeviceRead(1);
      return got.size() >= c.handedOn.size();
    });
    EXPECT_EQ(got, c.handedOn);
  }
}

TEST_F(SerialColdfire, KeptBytesComeFirstAndOnlyOnce) {
  OpenAndTakeOpenCommand(*d, link);
  ASSERT_TRUE(link.writeToHost(std::string("\x11\xBF", 2)));
  std::string got;
  testsupport::Eventually([&] {
    got = d->DeviceRead(4);
    return !got.empty();
  });
  EXPECT_EQ(got, std::string("\x11\xBF", 2));
  ASSERT_TRUE(link.writeToHost(std::string("\x33\x44", 2)));
  testsupport::Eventually([&] {
    got = d->DeviceRead(4);
    return !got.empty();
  });
  EXPECT_EQ(got, std::string("\x33\x44", 2));
}

TEST_F(SerialColdfire, WritesGoOutDirectly) {
  OpenAndTakeOpenCommand(*d, link);
  ASSERT_TRUE(link.writeToHost(std::string("\x10\xBF", 2)));
  ReadBytes(2);
  EXPECT_TRUE(d->DeviceWrite(std::string("\x01\x00", 2)));
  EXPECT_EQ(link.readFromHost(2, 2000), std::string("\x01\x00", 2));
}

// No report for more than a second after opening: no measurement hardware.
// Reports without measurement seconds keep the watch restarting.
TEST_F(SerialColdfire, DataWatch) {
  OpenAndTakeOpenCommand(*d, link);
  EXPECT_FALSE(d->CheckDeviceClosed());
  clk->advance(1001);
  d->IncReportCounter();
  EXPECT_FALSE(d->CheckDeviceClosed());
  clk->advance(1001);
  EXPECT_FALSE(d->CheckDeviceClosed());
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  d->SetReceivedSec(0);  // the counter starts again from 0
  EXPECT_TRUE(logs.has("SerialDevice.ReceivedSec = 0"));
  clk->advance(1000);
  EXPECT_FALSE(d->CheckDeviceClosed());
  clk->advance(1);
  EXPECT_EQ(d->DeviceRead(1), "");
  EXPECT_EQ(d->ErrorCode(), QX_HardwareFault);
  EXPECT_EQ(d->ErrorMessage(), TQX_SerialDevice::kNoDataText);
  EXPECT_TRUE(d->CheckDeviceClosed());
  const std::string line = std::string("TQX_SerialDevice.CheckDeviceClosed ") + TQX_SerialDevice::kNoDataText;
  EXPECT_EQ(logs.count(line), 1);

  // Every read hears it, but the log has it once per silence: again only
  // once the watch has started over and run out again.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(d->DeviceRead(1), "");
    EXPECT_EQ(d->ErrorCode(), QX_HardwareFault);
    d->QuitError();
  }
  EXPECT_EQ(logs.count(line), 1);
  d->SetReceivedSec(0);
  EXPECT_FALSE(d->CheckDeviceClosed());
  clk->advance(1001);
  EXPECT_TRUE(d->CheckDeviceClosed());
  EXPECT_EQ(logs.count(line), 2);
}

TEST_F(SerialColdfire, BlockingIOChangesAtOnceOnlyOnAnOpenPort) {
  d->SetBlockingIO(true);
  EXPECT_TRUE(d->BlockingIO());
  EXPECT_FALSE(logs.has("TQX_SerialDevice.SetBlockingIO -> set timeouts"));
  d->SetBlockingIO(false);
  OpenAndTakeOpenCommand(*d, link);
  EXPECT_TRUE(logs.has("Read Timeouts: ReadIntervalTimeout=4294967295, ReadTotalTimeoutMultiplier=0, "
                       "ReadTotalTimeoutConstant=0"));
  d->SetBlockingIO(true);
  EXPECT_TRUE(logs.has("TQX_SerialDevice.SetBlockingIO -> set timeouts"));
  EXPECT_TRUE(logs.has("BlockingIO Read Timeouts: ReadIntervalTimeout=0, ReadTotalTimeoutMultiplier=0, "
                       "ReadTotalTimeoutConstant=600"));
  EXPECT_TRUE(logs.has("Write Timeouts: WriteTotalTimeoutMultiplier=20, WriteTotalTimeoutConstant=0"));
}

// RTS by hand: a line without modem lines refuses, with the system's words.
TEST_F(SerialColdfire, RtsOnALineWithoutModemLines) {
  OpenAndTakeOpenCommand(*d, link);
  EXPECT_FALSE(d->SerialClearRTS());
  EXPECT_EQ(d->ErrorCode(), QX_System_Err);
  EXPECT_EQ(d->ErrorMessage().rfind("Error ClearRTS " + d->PortDisplayName() + ": (", 0), 0u) << d->ErrorMessage();
  EXPECT_FALSE(d->SerialSetRTS());
  EXPECT_EQ(d->ErrorMessage().rfind("Error SetRTS " + d->PortDisplayName() + ": (", 0), 0u) << d->ErrorMessage();
}

// Cable pulled and put back: the port closes, the next read starts the
// 500 ms pause, CheckDeviceClosed reopens after it, and the first complete
// read reports the recovery.
TEST_F(SerialColdfire, UnplugAndReplugRecovers) {
  UnplugAfterFirstFrame();
  EXPECT_TRUE(d->HandleClosed());
  EXPECT_EQ(d->ErrorCode(), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(d->ErrorMessage(), "Data transfer interrupted. Please check connection cable");
  EXPECT_TRUE(logs.has("TQX_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=00000"));
  EXPECT_TRUE(logs.has("TQX_SerialDevice.SerialReadAnsi close handle"));

  EXPECT_EQ(d->DeviceRead(1), "");  // starts the pause
  EXPECT_TRUE(logs.has("TQX_SerialDevice.SerialReadAnsi: wait for re-open 500ms"));
  link.plug();
  clk->advance(499);
  EXPECT_FALSE(d->CheckDeviceClosed());
  EXPECT_TRUE(d->HandleClosed());
  EXPECT_EQ(d->DeviceRead(1), "");
  EXPECT_EQ(d->ErrorCode(), QX_Err_DataTransferInterrupted);
  clk->advance(2);
  EXPECT_FALSE(d->CheckDeviceClosed());
  EXPECT_TRUE(logs.has("TQX_SerialDevice.CheckDeviceClosed: sleep finished"));
  EXPECT_TRUE(logs.has("TQX_SerialDevice.CheckDeviceClosed ReOpen ok"));
  EXPECT_FALSE(d->HandleClosed());

  ASSERT_TRUE(link.writeToHost(std::string("\x22\xBF", 2)));
  EXPECT_EQ(ReadBytes(2), std::string("\x22\xBF", 2));
  EXPECT_FALSE(d->RecoverNeeded());
  EXPECT_EQ(d->ErrorCode(), QX_No_Err_Recovered);
  EXPECT_EQ(d->ErrorMessage(), "Data transmission recovered");
}

// While the port stays away every attempt fails quietly with the
// interruption, and a new pause follows each failed reopen.
TEST_F(SerialColdfire, ReopenWhileUnpluggedKeepsTheInterruption) {
  UnplugAfterFirstFrame();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(d->DeviceRead(1), "");
    clk->advance(501);
    EXPECT_FALSE(d->CheckDeviceClosed());
    EXPECT_TRUE(d->HandleClosed());
    EXPECT_EQ(d->ErrorCode(), QX_Err_DataTransferInterrupted);
  }
  EXPECT_EQ(logs.count("TQX_SerialDevice.CheckDeviceClosed -> ReOpen"), 1);
}

// The serial report reader on a ColdFire line: a frame arrives, the reader
// acknowledges it with the end byte and hands on the report.
TEST_F(SerialColdfire, ReportReaderReadsFramesAndAcknowledges) {
  OpenAndTakeOpenCommand(*d, link);
  const std::string report("\x70\x16\x00\x00\x00\x2A", 6);
  ASSERT_TRUE(link.writeToHost(testsupport::SerialFrame(report)));
  TQX_ReportDevice reader(d);
  std::string got;
  TQX_Result r = QX_No_Err;
  testsupport::Eventually([&] {
    r = reader.DeviceGetReport(got);
    return r != QX_No_Err || !got.empty();
  });
  EXPECT_EQ(r, QX_No_Err) << got;
  EXPECT_EQ(got, report);
  EXPECT_EQ(link.readFromHost(1, 2000), std::string("\xBF", 1));
}
