// The report reader's construction, reader choice and switches, command
// pacing by the delay window, immediate writes and the device error state.
#include "core/readers/report_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/frames/esp_frame.h"
#include "core/frames/legacy_frame.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/frame_builders.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::FakeDevice;
using testsupport::HexBytes;
using testsupport::MakeFakeDevice;

// Returns an opened fake device. Tests that check the log pass the capture's id; the rest keep the
// default.
std::shared_ptr<FakeDevice> OpenDevice(TQX_DeviceType type, TQX_PeerType peer, int logId = -1) {
  return MakeFakeDevice({.logId = logId, .devType = type, .peerType = peer, .open = true});
}

// The \x01 sits in a length-2 literal so the version text follows it exactly. The version-rearm
// test feeds this report.
const std::string kColdFireVersion =
    std::string("p\x01", 2) + "VERSION ZEB: 45 CF 20230101 end / 230101.0A / 0012A3F4 / x";
// A frame whose payload reads back as y 01, the 7901 report that closes a ColdFire delay window.
const std::string kReport7901 = HexBytes("00 04 79 01 82 BF");

// ---- Reader choice

struct ChoiceCase {
  TQX_DeviceType type;
  TQX_PeerType peer;
  // Member function pointers. A null pointer marks a device type with no reader or no command
  // step.
  TQX_GetReport reader;
  TQX_ProcessCommand step;
};

// The reader and command step depend on both types. An ESP peer moves HID, CDC and Remote from the
// USB reader to the ESP reader, and only Serial with ColdFire gets the serial step. Each new
// reader also starts with DeviceMs -1, firmware -1, serial 0xFFFFFFFF, user 255 and feature 0.
TEST(ReportDeviceChoice, ReaderAndCommandStepFollowDeviceAndPeerType) {
  using R = TQX_ReportDevice;
  const ChoiceCase cases[] = {
      {QX_Serial, ptColdfire, &R::SerialGetReport, &R::ProcessCommandSerial},
      {QX_HID, ptUnknown, &R::USBGetReport, &R::BaseProcessCommand},
      {QX_CDC, ptColdfire, &R::USBGetReport, &R::BaseProcessCommand},
      {QX_Remote, ptColdfire, &R::USBGetReport, &R::BaseProcessCommand},
      {QX_HID, ptESP, &R::GetESPReport, &R::BaseProcessCommand},
      {QX_CDC, ptESP, &R::GetESPReport, &R::BaseProcessCommand},
      {QX_Remote, ptESP, &R::GetESPReport, &R::BaseProcessCommand},
      {QX_BinFile, ptUnknown, &R::FileGetBinReport, &R::FileProcessCommand},
      {QX_TxtFile, ptUnknown, &R::FileGetTextReport, &R::FileProcessCommand},
      {QX_CAN_Corva, ptColdfire, &R::CANGetReport, &R::CANProcessCommand},
      {QX_TCP_Device, ptUnknown, &R::TCPGetReport, &R::BaseProcessCommand},
      {QX_TCP_Archive, ptUnknown, &R::TCPArchiveGetReport, &R::BaseProcessCommand},
      {QX_Simul, ptUnknown, &R::DemoGetReport, &R::DemoProcessCommand},
      {QX_RawFile, ptUnknown, nullptr, nullptr},
      {QX_FPGAUSB, ptUnknown, nullptr, nullptr},
      {QX_FPGANet, ptUnknown, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DeviceTypeToString(c.type) + "/" + PeerTypeToString(c.peer));
    TQX_ReportDevice reader(OpenDevice(c.type, c.peer));
    EXPECT_TRUE(reader.CurrentGetReport() == c.reader);
    EXPECT_TRUE(reader.CurrentProcessCommand() == c.step);
    EXPECT_EQ(reader.RxMode(), rxData);
    EXPECT_EQ(reader.DeviceMs(), -1);
    EXPECT_EQ(reader.FirmwareVersion(), -1);
    EXPECT_EQ(reader.VersionSerialNumber(), 0xFFFFFFFFu);
    EXPECT_EQ(reader.VersionUser(), 255);
    EXPECT_EQ(reader.HardFeature(), 0);
  }
}

// The constructor refuses a null device by throwing EQX_Exception instead of building a reader.
TEST(ReportDeviceChoice, NullDeviceIsRefused) { EXPECT_THROW(TQX_ReportDevice(nullptr), EQX_Exception); }

// Both calls return QX_DLL_internalError with the same text, but the log shows it only once. The
// command step has its own message.
TEST(ReportDeviceChoice, DeviceTypeWithoutReaderGivesAnInternalErrorLoggedOnce) {
  testsupport::LogCapture log;
  TQX_ReportDevice reader(OpenDevice(QX_RawFile, ptUnknown, log.id()));
  for (int i = 0; i < 2; ++i) {
    std::string data;
    EXPECT_EQ(reader.DeviceGetReport(data), QX_DLL_internalError);
    EXPECT_EQ(data, "No report reader for device type QX_RawFile");
  }
  EXPECT_EQ(log.count("No report reader for device type QX_RawFile"), 1);
  std::string msg;
  EXPECT_EQ(reader.DeviceProcessCommand(msg), QX_DLL_internalError);
  EXPECT_EQ(msg, "No command step for device type QX_RawFile");
}

// ---- Switches at run time

TEST(ReportDeviceSwitch, UsbReaderTurnsToEspWhenThePeerIsEspAndServesTheSameCall) {
  // The peer turns ESP only after the reader is built. The first call, still through the USB
  // reader, switches to the ESP reader and returns the ESP counter report in that same call. The
  // command step stays the base step.
  testsupport::LogCapture log;
  auto dev = OpenDevice(QX_CDC, ptUnknown, log.id());
  TQX_ReportDevice reader(dev);
  dev->setPeerType(ptESP);
  dev->feed(testsupport::EspFrameChain().append(testsupport::EspCounterFrame(42)));
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, BuildCounterReportString(42));
  EXPECT_TRUE(reader.CurrentGetReport() == &TQX_ReportDevice::GetESPReport);
  EXPECT_TRUE(reader.CurrentProcessCommand() == &TQX_ReportDevice::BaseProcessCommand);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].USBGetReport umschalten auf ESP"));
}

TEST(ReportDeviceSwitch, DemoDataSwitchesToTheSimulatorReaderAndBack) {
  // Quiet demo data moves the USB reader to the simulator reader, which returns nothing. Once demo
  // data is off and a frame is fed, the simulator reader switches back and delivers that frame in
  // the same call.
  testsupport::LogCapture log;
  auto dev = OpenDevice(QX_CDC, ptColdfire, log.id());
  TQX_ReportDevice reader(dev);
  dev->setDemoDataQuiet(true);
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_TRUE(reader.CurrentGetReport() == &TQX_ReportDevice::DemoGetReport);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].USBGetReport umschalten auf Demodaten"));

  dev->setDemoDataQuiet(false);
  dev->feed(BuildLegacyFrame(std::string("\x10\x00\x2A", 3)));
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, std::string("\x10\x00\x2A", 3));
  EXPECT_TRUE(reader.CurrentGetReport() == &TQX_ReportDevice::USBGetReport);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].DemoGetReport umschalten auf CDC-Daten"));
}

// The ESP reader switches to the simulator reader on demo data, just as the USB reader does.
TEST(ReportDeviceSwitch, EspReaderTurnsToTheSimulatorReaderOnDemoData) {
  testsupport::LogCapture log;
  auto dev = OpenDevice(QX_CDC, ptESP, log.id());
  TQX_ReportDevice reader(dev);
  dev->setDemoDataQuiet(true);
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_TRUE(reader.CurrentGetReport() == &TQX_ReportDevice::DemoGetReport);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].GetESPReport umschalten auf Demodaten"));
}

// Unlike the USB switch, this one changes the command step as well, from ProcessCommandSerial to
// BaseProcessCommand.
TEST(ReportDeviceSwitch, SerialReaderTurnsToEspWithTheBaseCommandStep) {
  testsupport::LogCapture log;
  auto dev = OpenDevice(QX_Serial, ptColdfire, log.id());
  TQX_ReportDevice reader(dev);
  dev->setPeerType(ptESP);
  dev->feed(testsupport::EspFrameChain().append(testsupport::EspCounterFrame(7)));
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, BuildCounterReportString(7));
  EXPECT_TRUE(reader.CurrentGetReport() == &TQX_ReportDevice::GetESPReport);
  EXPECT_TRUE(reader.CurrentProcessCommand() == &TQX_ReportDevice::BaseProcessCommand);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].SerialGetReport umschalten auf ESP"));
}

// ---- Pacing

class ReportDevicePacing : public ::testing::Test {
 protected:
  // A CDC device with a command list, so commands can be written at once. Tests turn the list off
  // themselves when needed.
  void make(TQX_PeerType peer) {
    dev = OpenDevice(QX_CDC, peer);
    dev->setHasCommandList(true);
    reader = std::make_unique<TQX_ReportDevice>(dev);
  }
  TQX_Result call() { return reader->DeviceGetReport(data); }

  testsupport::ScopedFakeClock clk;
  std::shared_ptr<FakeDevice> dev;
  std::unique_ptr<TQX_ReportDevice> reader;
  std::string data;
};

// In a 500 ms window, SendCommand queues the command without writing it. Calls then alternate
// between data read and command step. At 501 ms, the first call is a data read and only the
// following step writes. With the queue empty, the reader stays in rxData.
TEST_F(ReportDevicePacing, CommandSentInTheDelayWindowWaitsForItsEnd) {
  make(ptUnknown);
  dev->SetDelayNextCmdMs(500);
  std::string cmd("\x10\x20", 2);
  EXPECT_EQ(reader->SendCommand(cmd), QX_No_Err);
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_EQ(reader->PendingCmdsCount(), 1u);

  // Calls alternate between a data read and a command step that still waits.
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(reader->RxMode(), rxCommand);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(reader->RxMode(), rxData);
  EXPECT_EQ(dev->writeCount(), 0u);

  clk->advance(501);
  EXPECT_EQ(call(), QX_No_Err);  // data read
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_EQ(call(), QX_No_Err);  // command step: the window is over
  ASSERT_EQ(dev->writeCount(), 1u);
  EXPECT_EQ(dev->writes()[0], cmd);
  EXPECT_EQ(reader->PendingCmdsCount(), 0u);
  EXPECT_EQ(reader->RxMode(), rxData);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(reader->RxMode(), rxData);  // nothing queued any more
}

// For a ColdFire peer, time alone never ends the window: 2000 ms and four calls write nothing.
// Feeding 7901 resets the delay to 0 during the data read, and the next command step writes.
TEST_F(ReportDevicePacing, ColdFireCommandWaitsForTheAwaitedReport) {
  make(ptColdfire);
  dev->SetDelayNextCmdMs(500);
  std::string cmd("\x11", 1);
  reader->SendCommand(cmd);
  clk->advance(2000);  // long past the window, but the report is missing
  for (int i = 0; i < 4; ++i) call();
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_EQ(reader->RxMode(), rxData);

  dev->feed(kReport7901);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("y\x01", 2));
  EXPECT_EQ(dev->GetDelayNextCmdMs(), 0u);
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_EQ(call(), QX_No_Err);  // command step
  ASSERT_EQ(dev->writeCount(), 1u);
  EXPECT_EQ(dev->writes()[0], cmd);
}

// At 200 ms the 100 ms window is over. Still, b joins the queue behind a instead of being written
// at once, so the writes keep the order a, b.
TEST_F(ReportDevicePacing, CommandsKeepTheirOrderBehindAQueuedOne) {
  make(ptESP);
  dev->SetDelayNextCmdMs(100);
  std::string a("\x12", 1), b("\x13", 1);
  reader->SendCommand(a);
  clk->advance(200);
  reader->SendCommand(b);  // the window is over, but A still waits
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_EQ(reader->PendingCmdsCount(), 2u);
  for (int i = 0; i < 4; ++i) call();
  EXPECT_EQ(dev->writes(), (std::vector<std::string>{a, b}));
}

// With no window and a command list, each command is written inside SendCommand, in call order.
TEST_F(ReportDevicePacing, CommandsAreWrittenAtOnceWhenNothingWaits) {
  make(ptColdfire);
  std::string a("\x12", 1), b("\x13", 1);
  EXPECT_EQ(reader->SendCommand(a), QX_No_Err);
  EXPECT_EQ(reader->SendCommand(b), QX_No_Err);
  EXPECT_EQ(dev->writes(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(reader->PendingCmdsCount(), 0u);
}

// Without a command list, the command is queued. The data call returns the frame and writes
// nothing; the next call, a command step, writes the command.
TEST_F(ReportDevicePacing, DeviceWithoutCommandListGetsItsCommandsBetweenReports) {
  make(ptColdfire);
  dev->setHasCommandList(false);
  std::string a("\x12", 1);
  reader->SendCommand(a);
  EXPECT_EQ(dev->writeCount(), 0u);
  dev->feed(BuildLegacyFrame(std::string("\x10\x00", 2)));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, std::string("\x10\x00", 2));
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(dev->writes(), std::vector<std::string>{a});
}

// The count is the reader's queue plus the device's own: 1 + 3 = 4.
TEST_F(ReportDevicePacing, PendingCountAddsTheDevicesOwnQueue) {
  make(ptColdfire);
  dev->setHasCommandList(false);
  dev->setPendingCmdsCount(3);
  std::string a("\x12", 1);
  reader->SendCommand(a);
  EXPECT_EQ(reader->PendingCmdsCount(), 4u);
}

// ---- Immediate writes

TEST(ReportDeviceSend, FailedImmediateWriteReturnsTheDevicesError) {
  // The failure's code is returned, the command string is replaced by its text, and the device's
  // error is cleared.
  auto dev = OpenDevice(QX_CDC, ptColdfire);
  dev->setHasCommandList(true);
  TQX_ReportDevice reader(dev);
  dev->failNextWrites(1, {.setsError = true, .code = QX_System_Err, .message = "X"});
  std::string cmd("\x12\x34", 2);
  EXPECT_EQ(reader.SendCommand(cmd), QX_System_Err);
  EXPECT_EQ(cmd, "X");
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);  // taken
}

// A failed write with no error recorded gives QX_WriteError and the text "DeviceWrite failed".
TEST(ReportDeviceSend, FailedWriteWithoutRecordedErrorIsAWriteError) {
  auto dev = OpenDevice(QX_CDC, ptColdfire);
  dev->setHasCommandList(true);
  TQX_ReportDevice reader(dev);
  dev->failNextWrites(1, {.setsError = false});
  std::string cmd("\x12\x34", 2);
  EXPECT_EQ(reader.SendCommand(cmd), QX_WriteError);
  EXPECT_EQ(cmd, "DeviceWrite failed");
}

// For a TCP device, the same failure returns QX_No_Err and leaves the command string untouched.
TEST(ReportDeviceSend, TcpFedDeviceKeepsSuccessForAFailedWriteWithoutError) {
  auto dev = OpenDevice(QX_TCP_Device, ptUnknown);
  dev->setHasCommandList(true);
  TQX_ReportDevice reader(dev);
  dev->failNextWrites(1, {.setsError = false});
  std::string cmd("\x12\x34", 2);
  EXPECT_EQ(reader.SendCommand(cmd), QX_No_Err);
  EXPECT_EQ(cmd, std::string("\x12\x34", 2));
}

// A version report is delivered once, and the next identical one is dropped. A failed 81 does not
// re-arm it. Only after a successful 81 is the next version report delivered again.
TEST(ReportDeviceSend, VersionCommandRearmsTheVersionReport) {
  auto dev = OpenDevice(QX_CDC, ptColdfire);
  dev->setHasCommandList(true);
  TQX_ReportDevice reader(dev);
  std::string data;
  dev->feed(BuildLegacyFrame(kColdFireVersion));
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, kColdFireVersion);
  dev->feed(BuildLegacyFrame(kColdFireVersion));
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");  // dropped while one is accepted

  // A version command that failed does not re-arm.
  dev->failNextWrites(1, {.setsError = true, .code = QX_WriteError, .message = "gone"});
  std::string v81("\x81", 1);
  EXPECT_EQ(reader.SendCommand(v81), QX_WriteError);
  dev->feed(BuildLegacyFrame(kColdFireVersion));
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");

  v81 = std::string("\x81", 1);
  EXPECT_EQ(reader.SendCommand(v81), QX_No_Err);
  dev->feed(BuildLegacyFrame(kColdFireVersion));
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, kColdFireVersion);
}

// The login goes out three ways: written at once, queued in the window and written by a command
// step, and queued without a command list with its write failing. Every log line must show only
// the masked form.
TEST(ReportDeviceSend, LoginBytesNeverReachTheLog) {
  testsupport::ScopedFakeClock clk;
  testsupport::LogCapture log;
  auto dev = OpenDevice(QX_Remote, ptColdfire, log.id());
  dev->setHasCommandList(true);
  TQX_ReportDevice reader(dev);
  const std::string secret = HexBytes("A1 B2 C3 D4 E5 F6 07 18");
  const std::string login = std::string("\x85\x12", 2) + secret;

  std::string cmd = login;
  reader.SendCommand(cmd);  // written at once
  dev->SetDelayNextCmdMs(100);
  cmd = login;
  reader.SendCommand(cmd);  // queued in the window
  clk->advance(200);
  dev->setPeerType(ptUnknown);  // the window ends without a report
  std::string data;
  reader.DeviceGetReport(data);
  reader.DeviceGetReport(data);  // command step writes it
  cmd = login;
  dev->setHasCommandList(false);
  reader.SendCommand(cmd);  // queued
  dev->failNextWrites(1, {.setsError = true, .code = QX_WriteError, .message = "gone"});
  reader.DeviceGetReport(data);
  EXPECT_EQ(reader.DeviceGetReport(data), QX_WriteError);  // failure line

  EXPECT_EQ(dev->writes().size(), 3u);
  EXPECT_GE(log.count("8512<hidden>"), 5);
  EXPECT_EQ(log.count("A1B2C3D4E5F60718"), 0);
  EXPECT_EQ(log.count("A1B2"), 0);
}

// ---- Other command steps

TEST(ReportDeviceSteps, CanCommandWrittenWithoutAnyLineOfItsOwn) {
  // The CAN device has no command list, so the command is queued. The CAN step writes it, sets msg
  // to "", and logs neither an error nor the {1234} hex that the base step logs.
  testsupport::LogCapture log;
  auto dev = OpenDevice(QX_CAN_Corva, ptColdfire, log.id());
  TQX_ReportDevice reader(dev);
  std::string cmd("\x12\x34", 2);
  reader.SendCommand(cmd);  // no command list: queued
  std::string msg = "old";
  EXPECT_EQ(reader.DeviceProcessCommand(msg), QX_No_Err);
  EXPECT_EQ(msg, "");
  EXPECT_EQ(dev->writes(), std::vector<std::string>{cmd});
  EXPECT_EQ(log.count("ERROR:"), 0);
  EXPECT_EQ(log.count("{1234}"), 0);
}

// Each base step writes one queued command, a first and then b. The failed write of b returns the
// device's code and text, and the log line names 56 and the code.
TEST(ReportDeviceSteps, BaseStepLogsTheWriteAndItsFailure) {
  testsupport::LogCapture log;
  auto dev = OpenDevice(QX_CDC, ptColdfire, log.id());
  TQX_ReportDevice reader(dev);
  std::string a("\x12\x34", 2), b("\x56", 1);
  reader.SendCommand(a);
  reader.SendCommand(b);
  std::string msg;
  EXPECT_EQ(reader.DeviceProcessCommand(msg), QX_No_Err);
  EXPECT_TRUE(log.has("{1234}"));
  dev->failNextWrites(1, {.setsError = true, .code = QX_Err_DataTransferInterrupted, .message = "link lost"});
  EXPECT_EQ(reader.DeviceProcessCommand(msg), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(msg, "link lost");
  EXPECT_TRUE(
      log.has("ERROR: TQX_ReportDevice[0].BaseProcessCommand: 56 failed(QX_Err_DataTransferInterrupted)=link lost"));
}

// The file step drops the queued command, 1 → 0, without writing it and logs it as ignored.
TEST(ReportDeviceSteps, FileDevicesDropTheirCommands) {
  testsupport::LogCapture log;
  auto dev = OpenDevice(QX_TxtFile, ptUnknown, log.id());
  TQX_ReportDevice reader(dev);
  std::string cmd("\x12", 1);
  reader.SendCommand(cmd);
  EXPECT_EQ(reader.PendingCmdsCount(), 1u);
  std::string msg;
  EXPECT_EQ(reader.DeviceProcessCommand(msg), QX_No_Err);
  EXPECT_EQ(reader.PendingCmdsCount(), 0u);
  EXPECT_EQ(dev->writeCount(), 0u);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].FileProcessCommand: ignore 12"));
}

// The simulator reader writes the command. The demo step called on a USB reader refuses with
// QX_DLL_internalError, and the queued command stays.
TEST(ReportDeviceSteps, DemoStepWritesOnlyForTheSimulator) {
  auto sim = OpenDevice(QX_Simul, ptUnknown);
  TQX_ReportDevice simReader(sim);
  std::string cmd("\x12", 1);
  simReader.SendCommand(cmd);
  std::string msg;
  EXPECT_EQ(simReader.DemoProcessCommand(msg), QX_No_Err);
  EXPECT_EQ(sim->writeCount(), 1u);

  auto usb = OpenDevice(QX_CDC, ptColdfire);
  TQX_ReportDevice usbReader(usb);
  usbReader.SendCommand(cmd);
  EXPECT_EQ(usbReader.DemoProcessCommand(msg), QX_DLL_internalError);
  EXPECT_EQ(msg, "Commands not supported");
  EXPECT_EQ(usb->writeCount(), 0u);
  EXPECT_EQ(usbReader.PendingCmdsCount(), 1u);  // kept for the reader it belongs to
}

// ---- Error state, properties

TEST(ReportDeviceError, DeviceErrorReachesTheConsumerOnceAndIsCleared) {
  // The device error comes back once, with its text, and is cleared on the device. The next call
  // returns QX_No_Err and empty data.
  auto dev = OpenDevice(QX_CDC, ptColdfire);
  TQX_ReportDevice reader(dev);
  dev->SetError(QX_Err_DataTransferInterrupted, "link lost");
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(data, "link lost");
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "");
}

// The setter sets error i only after error i-1 has been taken, so no error overwrites an unread
// one. Even i gives transfer-interrupted and odd i gives write error, with texts e0 to e299 in
// order.
TEST(ReportDeviceError, ErrorsSetFromAnotherThreadAreEachReportedOnceWithTheirOwnText) {
  auto dev = OpenDevice(QX_CDC, ptColdfire);
  TQX_ReportDevice reader(dev);
  constexpr int kErrors = 300;
  std::atomic<int> taken{0};
  std::thread setter([&] {
    for (int i = 0; i < kErrors; ++i) {
      while (taken.load() < i) std::this_thread::yield();
      dev->SetError(static_cast<TQX_Result>(i % 2 ? QX_WriteError : QX_Err_DataTransferInterrupted),
                    std::string("e").append(std::to_string(i)));
    }
  });
  std::vector<std::string> seen;
  while (static_cast<int>(seen.size()) < kErrors) {
    std::string text;
    TQX_Result r = reader.CheckDeviceError(text);
    if (r == QX_No_Err) continue;
    const int i = static_cast<int>(seen.size());
    EXPECT_EQ(r, i % 2 ? QX_WriteError : QX_Err_DataTransferInterrupted);
    seen.push_back(text);
    // Raising taken to i + 1 releases the setter for the next error.
    taken = i + 1;
  }
  setter.join();
  for (int i = 0; i < kErrors; ++i) EXPECT_EQ(seen[i], std::string("e").append(std::to_string(i)));
  std::string text;
  // Once all 300 errors have been taken and the setter has ended, no error is left.
  EXPECT_EQ(reader.CheckDeviceError(text), QX_No_Err);
}

// Each version text is parsed by ExtractFirmware; IsULMonly then follows the table. A reader with
// no version parsed reports false.
TEST(ReportDeviceProps, UlmOnlyNeedsUlmWithoutZeb) {
  const std::pair<std::string, bool> cases[] = {
      {"ULM: 45 CF 20230101", true},    // $0002
      {"ZEB: 45U CF 20230101", false},  // $0003
      {"ZR40: 45 CF 20230101", false},  // $0008
      {"ZR40: 45U CF 20230101", true},  // $000A
  };
  for (const auto& [text, ulm] : cases) {
    TQX_ReportDevice reader(OpenDevice(QX_CDC, ptColdfire));
    // ASSERT stops this case on a failed parse, so the flag is checked only after a version has
    // been read.
    ASSERT_TRUE(reader.ExtractFirmware(std::string("p\x01", 2) + "VERSION " + text)) << text;
    EXPECT_EQ(reader.IsULMonly(), ulm) << text;
  }
  TQX_ReportDevice fresh(OpenDevice(QX_CDC, ptColdfire));
  EXPECT_FALSE(fresh.IsULMonly());
}

// ReSync takes the device time from its starting -1 to 0 and logs the call.
TEST(ReportDeviceProps, ReSyncRestartsTheDeviceTime) {
  testsupport::LogCapture log;
  TQX_ReportDevice reader(OpenDevice(QX_CDC, ptColdfire, log.id()));
  reader.ReSync();
  EXPECT_EQ(reader.DeviceMs(), 0);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].ReSync"));
}

}  // namespace
