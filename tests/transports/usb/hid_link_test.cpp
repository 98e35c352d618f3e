// The HID link of TQX_UsbDevice against the scripted fake HID device:
// streaming through the HID thread, direct reads and writes in tools mode,
// boot loaders, closing a thread that waits in a read, and bad input.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/byte_string.h"
#include "core/log/redact.h"
#include "platform/system_error.h"
#include "tests/support/fake_hid_device.h"
#include "tests/transports/usb/usb_test_util.h"
#include "transports/usb/hid_wire.h"

using testsupport::FakeHidDevice;
using usbtest::Bytes;
using testsupport::Eventually;

namespace {

constexpr const char* kPath = "/dev/hidraw-test";

// An input report of 65 bytes carrying payload (count = payload + 8 unless given).
std::string Report(const std::string& payload, int count = -1, uint32_t rp = 0x100) {
  std::string r(65, '\0');
  r[1] = static_cast<char>(count >= 0 ? count : static_cast<int>(payload.size()) + 8);
  r.replace(2, std::min<size_t>(payload.size(), 54), payload.substr(0, 54));
  for (int i = 0; i < 4; ++i) r[60 + i] = static_cast<char>(rp >> (24 - 8 * i));
  return r;
}

// A full report whose payload is all zero: the device interrupted its stream.
std::string Cleared() { return Report(std::string(54, '\0')); }

// The reports of one message longer than a report (see hid_wire.h).
std::vector<std::string> Continued(const std::string& payload) {
  const size_t per = 63;
  const size_t reports = (payload.size() + 9 + per - 1) / per;
  std::string message(per * reports, '\0');
  message[0] = static_cast<char>(payload.size() + 8);
  message.replace(1, payload.size(), payload);
  std::vector<std::string> out;
  for (size_t i = 0; i < reports; ++i) out.push_back(std::string(1, '\0').append(message.substr(i * per, per)).append("\x5A"));
  return out;
}

// The output report of a short command.
std::string Out(const std::string& command) {
  std::string r = Bytes({0x00}) + static_cast<char>(command.size()) + command;
  r.resize(65, '\0');
  return r;
}

class HidLink : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  std::shared_ptr<FakeHidDevice> dev = std::make_shared<FakeHidDevice>();
  testsupport::ScopedFakeHidOpener opener{kPath, dev};

  std::shared_ptr<TQX_UsbDevice> Make(uint16_t pid = 3, const std::string& product = "Counter") {
    return std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_HID, kPath,
                                           testsupport::kTestUsbIds.MakerVid, pid, "00C0FFEE_Hid", product, "Maker");
  }
  std::shared_ptr<TQX_UsbDevice> Open(bool tools, uint16_t pid = 3, const std::string& product = "Counter") {
    auto usb = Make(pid, product);
    usb->SetContextTool(tools);
    std::string error;
    EXPECT_TRUE(usb->OpenPort(error)) << error;
    return usb;
  }
  // Reads the receive ring until it holds want bytes.
  static std::string Ring(TQX_UsbDevice& usb, size_t want, int timeoutMs = 2000) {
    return usbtest::ReadRing(usb, want, timeoutMs);
  }
};

}  // namespace

// ---- Streaming --------------------------------------------------------------------------

TEST_F(HidLink, StreamingStartsWithVersionCommandAndStopsOnClose) {
  auto usb = Open(false);
  EXPECT_TRUE(usb->HasCommandList());
  EXPECT_EQ(usb->HIDOutputReportByteLength(), 64u);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  EXPECT_EQ(dev->writtenReports()[0], Out(Bytes({0x01})));

  dev->queueInput(Report("p!" + std::string("\x01\x02", 2)));
  EXPECT_EQ(Ring(*usb, 4), "p!" + std::string("\x01\x02", 2));

  dev->clearWrittenReports();
  EXPECT_TRUE(usb->ClosePort());
  EXPECT_EQ(dev->writtenReports(), std::vector<std::string>{Out(Bytes({0x85, 0x60}))});
  EXPECT_FALSE(dev->isOpen());
  EXPECT_TRUE(usb->HandleClosed());
  EXPECT_TRUE(logs.has(std::string("{").append(AnsiToHex(Out(Bytes({0x01})).substr(1))).append("}"), 1));
  EXPECT_TRUE(logs.has("################### HIDThread.Terminated ####################"));
  EXPECT_TRUE(logs.has(kLogTerminatedText, 1));
}

// What the thread puts into the ring from each kind of report.
TEST_F(HidLink, TheThreadDeliversEachMessagesPayload) {
  auto usb = Open(false);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  const std::string longPayload = std::string(100, 'L');
  const std::string malformed = "xyz" + std::string(51, '\0');
  dev->queueInput(Report("xyz", 3));              // count below 8: the whole payload area
  dev->queueInput(Report("abc"));                 // short
  dev->queueInput(Report(std::string(54, 'F')));  // full
  for (const auto& r : Continued(longPayload)) dev->queueInput(r);
  dev->queueInput(Report("end"));
  EXPECT_EQ(Ring(*usb, 54 + 3 + 54 + 100 + 3, 3000), malformed + "abc" + std::string(54, 'F') + longPayload + "end");
  EXPECT_TRUE(logs.has("####   HIDReadReport: read more than one report usb_len=108(0x6C)"));
  EXPECT_FALSE(usb->HIDDoppelterString());
  usb->ClosePort();
}

TEST_F(HidLink, TwoIdenticalReportsAreMarkedDuplicated) {
  auto usb = Open(false);
  usb->SetLowLevelLog(true);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  dev->queueInput(Report("same"));
  dev->queueInput(Report("same"));
  EXPECT_EQ(Ring(*usb, 8), "samesame");
  EXPECT_TRUE(usb->HIDDoppelterString());
  EXPECT_TRUE(logs.has("################### duplicated string #####################"));
  dev->queueInput(Report("other"));
  EXPECT_EQ(Ring(*usb, 5), "other");
  EXPECT_FALSE(usb->HIDDoppelterString());
  usb->ClosePort();
}

// After a stream command the device's old data is dropped until it says it
// dropped its buffer (an all-zero report); a $85 command does not drop.
TEST_F(HidLink, AStreamCommandDropsDataUntilTheStreamIsInterrupted) {
  auto usb = Open(false);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  ASSERT_TRUE(dev->waitForWrites(2, 2000));
  dev->queueInput(Report("kept"));
  EXPECT_EQ(Ring(*usb, 4), "kept");

  ASSERT_TRUE(usb->DeviceWrite(Bytes({0xC0, 0x01})));
  ASSERT_TRUE(dev->waitForWrites(3, 2000));
  EXPECT_EQ(dev->writtenReports()[2], Out(Bytes({0xC0, 0x01})));
  dev->queueInput(Report("old"));
  dev->queueInput(Cleared());
  dev->queueInput(Report("new"));
  // The reader learns of the dropped data first (as from a report reader).
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() >= 3; }));
  EXPECT_TRUE(usb->ReceiveBufferCleared());
  EXPECT_EQ(Ring(*usb, 3), "new");
  EXPECT_TRUE(logs.has("################### HIDThread: IgnoreDataUntilStreamInterrupted (3): 6F6C64"));
  EXPECT_TRUE(logs.has("################### HIDThread: Reset IgnoreDataUntilStreamInterrupted"));
  usb->ClosePort();
}

// A report with a count byte below 8 is no "buffer cleared": data still
// unread stays in the ring, and after a stream command the old data is still
// dropped until the device really interrupts its stream.
TEST_F(HidLink, AMalformedCountNeitherClearsTheRingNorEndsTheDrop) {
  auto usb = Open(false);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  dev->queueInput(Report("unread"));
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() >= 6; }));
  dev->queueInput(Report("zz", 5));
  dev->queueInput(Report("next"));
  EXPECT_EQ(Ring(*usb, 6 + 54 + 4), std::string("unread") + "zz" + std::string(52, '\0') + "next");
  EXPECT_FALSE(logs.has("Null-String empfangen"));

  ASSERT_TRUE(usb->DeviceWrite(Bytes({0xC0, 0x01})));
  ASSERT_TRUE(dev->waitForWrites(2, 2000));
  dev->queueInput(Report("old"));
  dev->queueInput(Report("bad", 2));
  dev->queueInput(Report("older"));
  dev->queueInput(Cleared());
  dev->queueInput(Report("new"));
  ASSERT_TRUE(Eventually([&] { return usb->ReceiveBuffer().Amount() >= 3; }));
  EXPECT_TRUE(usb->ReceiveBufferCleared());
  EXPECT_EQ(Ring(*usb, 3), "new");
  EXPECT_TRUE(logs.has("IgnoreDataUntilStreamInterrupted (5): 6F6C646572"));
  usb->ClosePort();
}

// A command waiting goes out at once, even while the device sends nothing.
TEST_F(HidLink, ACommandDoesNotWaitForTheNextReport) {
  auto usb = Open(false);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  ASSERT_TRUE(dev->waitForWaitingRead(2000));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  EXPECT_TRUE(dev->waitForWrites(2, 2000));
  EXPECT_TRUE(Eventually([&] { return usb->GetPendingCmdsCount() == 0; }));
  usb->ClosePort();
}

// The close ends a thread that waits in a read without killing it: the stop
// command still goes out, the thread is joined, then the device is closed.
TEST_F(HidLink, CloseEndsAThreadBlockedInARead) {
  auto usb = Open(false);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  ASSERT_TRUE(dev->waitForWaitingRead(2000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(usb->ClosePort());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(dev->writtenReports().back(), Out(Bytes({0x85, 0x60})));
  EXPECT_FALSE(dev->isOpen());
  EXPECT_TRUE(logs.has("UsbDevice.HIDCloseThread: HIDThread.Free"));
  EXPECT_EQ(usb->ErrorCode(), QX_No_Err);  // an interrupted read is no device error
}

// A piece that only the end of the thread can send still goes out: the
// stop queued while the thread is being ended is its last write.
TEST_F(HidLink, TheLastWaitingPieceGoesOutWhenTheThreadEnds) {
  auto usb = Open(false);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  // The device takes a long message slowly: the thread waits for its rest.
  dev->queueInput(Continued(std::string(100, 'x'))[0]);
  ASSERT_TRUE(dev->waitForWaitingRead(2000));
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  EXPECT_TRUE(usb->ClosePort());
  const auto written = dev->writtenReports();
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[1], Out(Bytes({0x85, 0x42, 0x01})));
  EXPECT_TRUE(logs.has("################### HIDThread Abschluss-Kdo ####################"));
}

TEST_F(HidLink, ARingOverflowClearsTheRingAndWritesAgain) {
  auto usb = Open(false);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  const std::string payload(54, 'o');
  const size_t fits = usb->ReceiveBuffer().AvailableSpace() / payload.size();
  for (size_t i = 0; i <= fits; ++i) dev->queueInput(Report(payload));
  ASSERT_TRUE(Eventually([&] { return logs.has("################### HIDThread: Buffer overflow -> Buffer cleared"); }, 10000));
  EXPECT_TRUE(Eventually([&] { return dev->pendingInputCount() == 0; }));
  usb->ClosePort();
}

// ---- Tools mode -----------------------------------------------------------------------

TEST_F(HidLink, ToolsModeWritesAndReadsDirectly) {
  auto usb = Open(true);
  EXPECT_FALSE(usb->HasCommandList());
  EXPECT_EQ(dev->writtenReports(), std::vector<std::string>{Out(Bytes({0x85, 0x10}))});

  // Nothing waiting: nothing read, and no error.
  EXPECT_EQ(usb->ToolsRead(4), "");
  EXPECT_EQ(usb->ErrorCode(), QX_No_Err);

  // A 70-byte command goes out as two reports at once.
  dev->clearWrittenReports();
  const std::string cmd = Bytes({0x85, 0x20}) + std::string(68, 'c');
  ASSERT_TRUE(usb->DeviceWrite(cmd));
  const auto w = dev->writtenReports();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], Bytes({0x00, 0x46}) + cmd.substr(0, 63));
  EXPECT_EQ(w[1], std::string(1, '\0') + cmd.substr(63) + std::string(57, '\0'));

  // A read takes what it asks for; the rest of the report is dropped.
  dev->queueInput(Report("0123456789AB"));
  dev->queueInput(Report("next"));
  EXPECT_EQ(usb->ToolsRead(5), "01234");
  EXPECT_EQ(usb->DeviceRead(10), "next");

  // Several reports make one read.
  dev->queueInput(Report("ab"));
  dev->queueInput(Report("cd"));
  EXPECT_EQ(usb->ToolsRead(4), "abcd");

  // A message longer than one report.
  for (const auto& r : Continued(std::string(120, 'm'))) dev->queueInput(r);
  EXPECT_EQ(usb->ToolsRead(120), std::string(120, 'm'));

  // A full all-zero report: the device cleared its buffer.
  dev->queueInput(Cleared());
  usb->ToolsRead(1);
  EXPECT_TRUE(usb->HIDColdfireCleared());
  dev->queueInput(Report("z"));
  EXPECT_EQ(usb->ToolsRead(1), "z");
  EXPECT_FALSE(usb->HIDColdfireCleared());

  dev->clearWrittenReports();
  EXPECT_TRUE(usb->ClosePort());
  EXPECT_EQ(dev->writtenReports(), (std::vector<std::string>{Out(Bytes({0x85, 0x11})), Out(Bytes({0x85, 0x60}))}));
  EXPECT_FALSE(dev->isOpen());
}

// A write that fails leaves none of its command behind for the next one.
TEST_F(HidLink, AFailedToolsWriteIsReportedAndLeavesNothingBehind) {
  auto usb = Open(true);
  dev->clearWrittenReports();
  dev->failNextWrite(EIO);
  EXPECT_FALSE(usb->DeviceWrite(std::string(100, '\x85')));
  EXPECT_EQ(usb->ErrorCode(), QX_System_Err);
  EXPECT_EQ(usb->ErrorMessage().rfind("HIDWriteReport: WriteFile  failed: (5)=", 0), 0u) << usb->ErrorMessage();
  EXPECT_TRUE(logs.has("ERROR: #### HIDWrite failed: "));
  usb->QuitError();
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  EXPECT_EQ(dev->writtenReports(), std::vector<std::string>{Out(Bytes({0x85, 0x42, 0x01}))});

  EXPECT_FALSE(usb->DeviceWrite(std::string(256, 'x')));
  EXPECT_EQ(usb->ErrorCode(), QX_Err_BadFormat);
  EXPECT_EQ(usb->ErrorMessage(), "CMD too long (256)");
  usb->ClosePort();
}

// The password travels in the configuration block over two reports; no log
// line shows it, neither written nor read back.
TEST_F(HidLink, PasswordBytesNeverReachTheLogs) {
  auto usb = Open(true);
  usb->SetLowLevelLog(true);
  std::string block(80, '\x11');
  block.replace(76, 4, "\xA1\xB2\xC3\xD4");
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x22}) + block));
  // Reading the block back from flash (a memory read covering the password).
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 80})));
  for (const auto& r : Continued(block)) dev->queueInput(r);
  EXPECT_EQ(usb->ToolsRead(80), block);
  EXPECT_TRUE(logs.has("#### counter cleared, data=" + std::string(kRedactionMask)));
  EXPECT_EQ(logs.all().find("A1B2C3D4"), std::string::npos);
  usb->ClosePort();
}

// ---- Boot loader ------------------------------------------------------------------------

// A boot loader gets no start command in streaming mode: its thread waits for
// the first command. Closing it sends no stop command in either mode.
TEST_F(HidLink, ABootLoaderGetsNoStartAndNoStopCommand) {
  auto boot = Open(false, 4, "Bootloader");
  EXPECT_TRUE(boot->IsBootLoader());
  EXPECT_EQ(boot->PortDisplayName(), "Hid (Bootloader)");
  EXPECT_TRUE(boot->HIDThreadSuspended());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(dev->writtenReports().empty());
  ASSERT_TRUE(boot->DeviceWrite(Bytes({0x01})));
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  EXPECT_FALSE(boot->HIDThreadSuspended());
  EXPECT_EQ(dev->writtenReports()[0], Out(Bytes({0x01})));
  EXPECT_TRUE(boot->ClosePort());
  EXPECT_EQ(dev->writtenReports().size(), 1u);

  dev->clearWrittenReports();
  auto tools = Open(true, 4, "Bootloader");
  EXPECT_EQ(dev->writtenReports(), std::vector<std::string>{Out(Bytes({0x85, 0x10}))});
  EXPECT_TRUE(tools->ClosePort());
  EXPECT_EQ(dev->writtenReports().size(), 1u);
}

// ---- Opening -----------------------------------------------------------------------------

TEST_F(HidLink, ADeviceHeldElsewhereIsInUse) {
  auto first = Open(true);
  auto second = Make();
  std::string error;
  EXPECT_FALSE(second->OpenPort(error));
  EXPECT_EQ(second->ErrorCode(), QX_System_Err);
  EXPECT_EQ(error, "Error open Q+X device \"Hid\": USB device is already in use");
  EXPECT_NE(second->SystemLastError(), 0u);  // the open's error number stays
  EXPECT_FALSE(second->PortIsOpened());
  first->ClosePort();
  second->QuitError();
  EXPECT_TRUE(second->OpenPort(error)) << error;
  second->ClosePort();
}

TEST_F(HidLink, AMissingDeviceGivesTheSystemsErrorOnce) {
  dev->unplug();
  auto usb = Make();
  std::string error;
  EXPECT_FALSE(usb->OpenPort(error));
  EXPECT_FALSE(usb->OpenPort(error));
  EXPECT_EQ(usb->ErrorCode(), QX_System_Err);
  EXPECT_EQ(usb->SystemLastError(), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(error.rfind("Error open Q+X device \"Hid\": (2)=", 0), 0u) << error;
  EXPECT_EQ(logs.count("ERROR: ### Error open Q+X device"), 1);
}

TEST_F(HidLink, ReportsTooShortForTheLinkAreRefused) {
  FakeHidDevice::Config tiny;
  tiny.inputReportLength = 9;
  auto small = std::make_shared<FakeHidDevice>(tiny);
  opener.add("/dev/hidraw-tiny", small);
  auto usb = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_HID, "/dev/hidraw-tiny",
                                             testsupport::kTestUsbIds.MakerVid, 3, "00C0FFEE");
  std::string error;
  EXPECT_FALSE(usb->OpenPort(error));
  EXPECT_NE(error.find("report lengths 9/65 do not fit the HID link"), std::string::npos) << error;
  EXPECT_FALSE(small->isOpen());
}

// A node this user may not open (no udev rule): the error keeps the system's
// words, never "in use"; the likely cause is named in the log line only.
TEST_F(HidLink, ANodeWithoutAccessIsReportedWithTheSystemsWords) {
  auto usb = Make();
  dev->failNextOpen(EACCES);
  std::string error;
  EXPECT_FALSE(usb->OpenPort(error));
  EXPECT_NE(error.find("Error open Q+X device"), std::string::npos) << error;
  EXPECT_NE(error.find(platform::SystemErrorText(EACCES)), std::string::npos) << error;
  EXPECT_EQ(error.find("udev"), std::string::npos) << error;
  EXPECT_EQ(usb->SystemLastError(), static_cast<uint32_t>(EACCES));
  EXPECT_TRUE(logs.has("(are the udev rules installed?)"));
}

// A start command that cannot be written leaves nothing open.
TEST_F(HidLink, AFailedStartCommandClosesWhatWasOpened) {
  auto usb = Make();
  usb->SetContextTool(true);
  dev->failNextWrite(EIO);
  std::string error;
  EXPECT_FALSE(usb->OpenPort(error));
  EXPECT_EQ(error, "Can not write to device");
  EXPECT_FALSE(usb->PortIsOpened());
  EXPECT_FALSE(dev->isOpen());
  usb->QuitError();
  EXPECT_TRUE(usb->OpenPort(error)) << error;
  usb->ClosePort();
}

// A report longer than the device's input reports cannot be taken apart: it
// is refused with the error line, and the link counts as lost.
TEST_F(HidLink, AReportOfTheWrongLengthIsRefused) {
  auto usb = Open(false);
  ASSERT_TRUE(dev->waitForWrites(1, 2000));
  dev->queueInput(std::string(70, '\x09'));
  ASSERT_TRUE(Eventually([&] { return usb->HIDThreadSuspended(); }));
  EXPECT_TRUE(logs.has("ERROR: ################### unexpected byte count, expected=70, got=FFFF new=65 #####################"));
  EXPECT_EQ(usb->ReceiveBuffer().Amount(), 0u);
  usb->ClosePort();
}
