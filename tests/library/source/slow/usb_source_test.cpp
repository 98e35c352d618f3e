// Sources opened through the real device factory against the emulated USB
// device (ColdFire and ESP), found by the registry's enumeration: four users
// share it, a fifth is refused. An ESP source reads the device's FHR
// settings.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/source/multi_source.h"
#include "tests/library/source/emulated_source.h"
#include "tests/support/frame_builders.h"
#include "tests/support/usb_test_ids.h"
#include "tests/transports/usb/usb_test_util.h"
#include "transports/usb/usb_device.h"

namespace {

using namespace sourcetest;
using testsupport::Eventually;
using testsupport::UsbEmulator;

// The registry lists what the emulated USB bus holds, and no serial ports.
class UsbRegistry : public ::testing::Test {
 protected:
  UsbRegistry() {
    previousPorts = SetSerialPortLister([](std::string&) { return std::vector<std::string>{}; });
    InitMultiSource();
  }
  ~UsbRegistry() override {
    FinalizeMultiSource();
    SetSerialPortLister(previousPorts);
  }
  testsupport::ScopedUsbIds ids;
  TSerialPortLister previousPorts;
};

class UsbSources : public UsbRegistry, public ::testing::WithParamInterface<UsbEmulator::Personality> {};

TEST_P(UsbSources, AnEnumeratedDeviceOpensForFourUsersAndRefusesAFifth) {
  UsbEmulator dev({.personality = GetParam(), .multiUser = true});
  usbtest::ScopedUsbPresence presence;
  presence.addCdc(dev);
  std::string names;
  ASSERT_EQ(Multi_EnumerateDevices(names, kEnumUsb), 0);
  ASSERT_EQ(names, "Lab3");  // the nickname the serial number carries

  std::vector<std::unique_ptr<TSourceItem>> users;
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    users.push_back(NewSource(i));
    ASSERT_EQ(Open(*users.back(), names), QX_No_Err) << users.back()->ErrorMessage();
    EXPECT_EQ(users.back()->GetDevType(), QX_CDC);
  }
  EXPECT_TRUE(Eventually([&] {
    for (int s = 1; s <= 4; ++s)
      if (!dev.slotInUse(s)) return false;
    return true;
  }));

  // The refusal's own text, or the slot the source asked for.
  const std::string refusal = GetParam() == UsbEmulator::Personality::ColdFire ? "Too Many Users!" : "Too many users";
  for (const auto& [connection, text] : {std::pair<std::string, std::string>{names, "7FFA: " + refusal},
                                         {"USERID=2 " + names, "7FFA: UserID 2 already in use"}}) {
    SCOPED_TRACE(connection);
    auto fifth = NewSource(5);
    EXPECT_EQ(Open(*fifth, connection), QX_TooManyUser);
    EXPECT_EQ(fifth->ErrorMessage(), text);
    EXPECT_EQ(fifth->Device(), nullptr);
  }

  // The first user reads the device's measurements.
  if (GetParam() == UsbEmulator::Personality::ColdFire) {
    TSourceItem& first = *users.front();
    const int slot = first.GetUserID();
    ASSERT_GE(slot, 1);
    dev.sendReport(slot, testsupport::LegacyReport(0x0600, kValue));
    std::string line;
    do line = NextLine(first);
    while (!line.empty() && line != kLine);
    EXPECT_EQ(line, kLine);
    // Its reconnect watch now covers the measurement interval.
    auto* usb = dynamic_cast<TQX_UsbDevice*>(first.Device().get());
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->ReconnectTimeout(), static_cast<uint32_t>(first.GetHeaderMs()) + usb->ReadTimeoutMs());
  }
  for (auto& u : users) u->CloseConnection();
}

INSTANTIATE_TEST_SUITE_P(ColdFireAndEsp, UsbSources,
                         ::testing::Values(UsbEmulator::Personality::ColdFire, UsbEmulator::Personality::Esp));

// ---- FHR settings

// FHR slice s as the device keeps it: s, then six channels of (value A,
// value B as little-endian doubles, active byte), then zeros to 128 bytes.
struct FhrChannel {
  double a, b;
  bool active;
};
std::string FhrSlice(uint8_t s, const std::vector<FhrChannel>& channels) {
  std::string slice(128, '\0');
  slice[0] = static_cast<char>(s);
  for (size_t k = 0; k < channels.size() && k < 6; ++k) {
    char* p = slice.data() + 1 + 17 * k;
    std::memcpy(p, &channels[k].a, 8);  // the host is little-endian, as the device
    std::memcpy(p + 8, &channels[k].b, 8);
    p[16] = channels[k].active ? 1 : 0;
  }
  return slice;
}

// The settings text of the 24 channels, those not named "0;0;0".
std::string FhrSettingsText(const std::map<int, std::string>& channels) {
  std::string text;
  for (int i = 1; i <= 24; ++i) {
    auto it = channels.find(i);
    text += (i > 1 ? "/" : "") + (it == channels.end() ? std::string("0;0;0") : it->second);
  }
  TFHRSettings settings;
  EXPECT_TRUE(settings.FromString(text)) << settings.ErrorStr;
  settings.Update();
  return settings.ToString();
}

// The device answers each slice's read with an NVS 'b' frame in its stream;
// the source asks for the next slice until the fourth gives the line. A
// device whose slices were never written answers zeros (empty FRAM) or
// erased flash: the settings come back cleared after the first.
TEST_F(UsbRegistry, AnEspSourceReadsTheFhrSettingsSliceBySlice) {
  const struct {
    const char* name;
    bool written;
    testsupport::EspStore::UnsetValue unset;
    std::map<int, std::string> channels;  // by number, as their text gives them
    int reads;
  } cases[] = {
      {"written", true, testsupport::EspStore::UnsetValue::Zero,
       {{1, "2;1;1"}, {2, "3.5;1.5;0"}, {8, "4;3;1"}, {24, "8;0.5;1"}}, 4},
      {"never written, zeros", false, testsupport::EspStore::UnsetValue::Zero, {}, 1},
      {"never written, erased flash", false, testsupport::EspStore::UnsetValue::Erased, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbEmulator dev({.personality = UsbEmulator::Personality::Esp, .multiUser = true});
    dev.setStoreAnswerForms({.unsetValues = c.unset});
    if (c.written) {
      dev.setStoreBlock(1, FhrSlice(1, {{2, 1, true}, {3.5, 1.5, false}}));
      dev.setStoreBlock(2, FhrSlice(2, {{}, {4, 3, true}}));
      dev.setStoreBlock(3, FhrSlice(3, {}));
      dev.setStoreBlock(4, FhrSlice(4, {{}, {}, {}, {}, {}, {8, 0.5, true}}));
    }
    usbtest::ScopedUsbPresence presence;
    presence.addCdc(dev);
    std::string names;
    ASSERT_EQ(Multi_EnumerateDevices(names, kEnumUsb), 0);
    auto source = NewSource(1);
    ASSERT_EQ(Open(*source, names), QX_No_Err) << source->ErrorMessage();
    ASSERT_TRUE(source->Device()->ReadFHRData(source->ActualDevice()));
    // The device streams on meanwhile: the line comes among its measurements.
    std::string line;
    EXPECT_TRUE(Eventually([&] {
      TGetReportItem item;
      source->GetReport(item);
      line = item.report;
      return line.rfind("7902", 0) == 0;
    }));
    EXPECT_EQ(line, "7902; " + FhrSettingsText(c.channels));
    std::vector<std::string> reads;
    for (const auto& command : dev.commands())
      if (command.bytes.rfind("\x85" "Eb", 0) == 0) reads.push_back(command.bytes);
    std::vector<std::string> expected;
    for (int s = 1; s <= c.reads; ++s) expected.push_back(std::string("\x85" "Eb", 3) + static_cast<char>(s));
    EXPECT_EQ(reads, expected);
    source->CloseConnection();
  }
}

}  // namespace
