// The device password travels over USB in configuration writes and reads;
// its bytes must never appear in any log line, whatever the mode, the peer
// or the low-level logging.
#include <gtest/gtest.h>

#include <cctype>

#include "core/byte_string.h"
#include "core/log/redact.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/usb/usb_test_util.h"

using testsupport::UsbEmulator;
using usbtest::Bytes;
using testsupport::Eventually;

namespace {

const std::string kPassword = Bytes({0x5A, 0xC3, 0x96, 0x1E});
// Bytes that are no secret, read after the password.
const std::string kPlain = Bytes({0xA1, 0xB2, 0xC3, 0xD4});

// Every form in which the password could show in a log.
void ExpectNoPassword(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& hex : {AnsiToHex(kPassword), AnsiToHex(std::string(kPassword.rbegin(), kPassword.rend()))}) {
    std::string lowerHex = hex;
    for (char& c : lowerHex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find(lowerHex), std::string::npos) << hex;
    const std::string spaced = lowerHex.substr(0, 2) + " " + lowerHex.substr(2, 2) + " " + lowerHex.substr(4, 2) +
                               " " + lowerHex.substr(6, 2);
    EXPECT_EQ(lower.find(spaced), std::string::npos) << spaced;
  }
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find(std::string(kPassword.rbegin(), kPassword.rend())), std::string::npos);
}

std::string ConfigBlock() {
  std::string block(80, '\0');
  for (size_t i = 0; i < 76; ++i) block[i] = static_cast<char>(0x30 + i % 10);
  block.replace(76, 4, kPassword);
  return block;
}

// A memory block that is no configuration block, its last four bytes kPlain.
std::string PlainBlock() { return std::string(76, '\x11') + kPlain; }

std::string ReadTools(TQX_UsbDevice& d, size_t n) {
  std::string got;
  Eventually([&] {
    got += d.ToolsRead(static_cast<uint8_t>(n - got.size()));
    return got.size() >= n;
  });
  return got;
}

class UsbPassword : public ::testing::TestWithParam<bool> {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
  bool tools() const { return GetParam(); }
};

}  // namespace

TEST_P(UsbPassword, ColdFireConfigurationWritesAndReads) {
  UsbEmulator::Options o;
  o.dataIntervalMs = 0;
  UsbEmulator dev(o);
  dev.setMemory(0x7F000, ConfigBlock());
  dev.setMemory(0x1000, PlainBlock());
  auto usb = usbtest::MakeUsbDevice(dev, logs.id());
  usb->SetReadTimeoutMs(50);  // short read cycles
  usb->SetLowLevelLog(true);
  usb->SetContextTool(tools());
  std::string error;
  ASSERT_TRUE(usb->OpenPort(error)) << error;
  ASSERT_TRUE(dev.waitForCommands(1, 10000));
  if (!tools()) {  // bind the slot so answers have their object
    testsupport::CdcBlock b(256, testsupport::LegacyFrames({testsupport::LegacyReport(0x7016, Bytes({0, 0, 0, 1}))}));
    b.forUser(1, 0x100);
    dev.sendBlock(b);
    ASSERT_TRUE(Eventually([&] { return usb->UserID() == 1; }));
  }

  const std::string blockWrite = Bytes({0x85, 0x22}) + ConfigBlock();
  const std::string ramWrite = Bytes({0x85, 0x20, 0x30, 0x07, 0xF0, 0x00}) + ConfigBlock();
  const std::string read = Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 80});
  ASSERT_TRUE(usb->DeviceWrite(blockWrite));
  ASSERT_TRUE(usb->DeviceWrite(ramWrite));
  ASSERT_TRUE(usb->DeviceWrite(read));
  EXPECT_EQ(ReadTools(*usb, 80), ConfigBlock());
  // The device did get the password: the masking is the logs' alone.
  EXPECT_TRUE(dev.waitForCommand(blockWrite, 10000));
  EXPECT_TRUE(dev.waitForCommand(ramWrite, 10000));
  // The mask covers the password's answer only: the next answer shows.
  // (80 bytes, so the password's range would cover its last four.)
  ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x40, 0x00, 0x00, 0x10, 0x00, 80})));
  EXPECT_EQ(ReadTools(*usb, 80), PlainBlock());
  usb->ClosePort();

  ExpectNoPassword(logs.all());
  EXPECT_TRUE(logs.has(kRedactionMask));
  EXPECT_TRUE(logs.has(kRedactionMask, 1));
  EXPECT_TRUE(logs.has("ToolsData Received(80): " + AnsiToHex(PlainBlock())));
}

TEST_P(UsbPassword, EspStoreWritesAndReads) {
  for (int firmware : {114, 108}) {  // NVS answers, and the older 'q' answers
    SCOPED_TRACE(firmware);
    usbtest::DeviceLogs caseLogs;
    UsbEmulator::Options o;
    o.personality = UsbEmulator::Personality::Esp;
    o.dataIntervalMs = 0;
    o.firmwareVersion = firmware;
    UsbEmulator dev(o);
    auto usb = usbtest::MakeUsbDevice(dev, caseLogs.id(), "ZEB2_Esp");
    usb->SetReadTimeoutMs(50);  // short read cycles
    usb->SetLowLevelLog(true);
    usb->SetContextTool(tools());
    std::string error;
    ASSERT_TRUE(usb->OpenPort(error)) << error;
    ASSERT_TRUE(Eventually([&] {
      usb->ToolsRead(1);
      return usb->HardFeature32() != 0;
    }));
    ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x25, 'i', 0x01}) + kPassword));
    ASSERT_TRUE(dev.waitForCommand(Bytes({0x85, 0x25, 'i', 0x01}) + kPassword, 10000));
    ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x45, 'i', 0x01})));
    EXPECT_EQ(ReadTools(*usb, 4), kPassword);
    // The mask covers the password's answer only: the next answer shows.
    dev.setStoreInt(2, 0xD4C3B2A1);
    ASSERT_TRUE(usb->DeviceWrite(Bytes({0x85, 0x45, 'i', 0x02})));
    EXPECT_EQ(ReadTools(*usb, 4), kPlain);
    usb->ClosePort();

    ExpectNoPassword(caseLogs.all());
    EXPECT_TRUE(caseLogs.has(kRedactionMask));
    EXPECT_TRUE(caseLogs.has("->4): " + AnsiToHex(kPlain)));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbPassword, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ToolsMode" : "StreamingMode"; });
