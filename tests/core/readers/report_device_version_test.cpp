// Version report parsing for both controller kinds, malformed texts
// included, and the device time kept from time stamps and measurements.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/number_text.h"
#include "core/readers/report_device.h"
#include "tests/support/fake_device.h"

namespace {

// Puts the two-byte "p\x01" prefix ahead of a report text. ExtractFirmware ignores reports without
// it (see OtherReportsAreNotLookedAt).
std::string P01(const std::string& text) { return std::string("p\x01", 2) + text; }

std::shared_ptr<testsupport::FakeDevice> Device(TQX_PeerType peer) {
  return testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = peer, .open = true});
}

// The state expected after ExtractFirmware. version -1 and serial 0xFFFFFFFF mean not found;
// feature 0x8000 goes with an unknown tag or an unreadable text.
struct ColdFireCase {
  const char* name;
  std::string report;
  bool result;
  int version;
  uint16_t feature;
  std::string date;
  std::string fpga;
  uint32_t serial;
  std::string ip;
};

TEST(ColdFireVersion, ParsesTheVersionReport) {
  const std::string tail = " / 230115.0A / 0012A3F4 / 192.168.0.5 / x";
  // Firmware 39 yields no serial even though the parts are there, while 40 does. Only the row with
  // firmware 50 fills the address from the fourth part. A text without " CF " leaves the date
  // empty but still succeeds.
  const ColdFireCase cases[] = {
      {"VTR, 45, U and S", P01("VERSION VTR: 45US CF 20230115 end" + tail), true, 45, 0x2007, "20230115", "230115.0A",
       0x0012A3F4, ""},
      {"firmware 39: no serial", P01("VERSION VTR: 39US CF 20230115 end" + tail), true, 39, 0x2007, "20230115",
       "230115.0A", 0xFFFFFFFF, ""},
      {"firmware 40: the first with a serial", P01("VERSION VTR: 40US CF 20230115 end" + tail), true, 40, 0x2007,
       "20230115", "230115.0A", 0x0012A3F4, ""},
      {"firmware 50: address", P01("VERSION ZEB: 50 CF 20230115 end" + tail), true, 50, 0x0001, "20230115", "230115.0A",
       0x0012A3F4, "192.168.0.5"},
      {"no parts", P01("VERSION ZEB: 45 CF 20230115 end"), true, 45, 0x0001, "20230115", "", 0xFFFFFFFF, ""},
      {"ZR40 with F", P01("VERSION ZR40: 45F CF 20230115 end"), true, 45, 0x4008, "20230115", "", 0xFFFFFFFF, ""},
      {"ULM", P01("VERSION ULM: 45 CF 20230115"), true, 45, 0x0002, "20230115", "", 0xFFFFFFFF, ""},
      {"RawZEB", P01("VERSION RawZEB: 45 CF 20230115"), true, 45, 0x0001, "20230115", "", 0xFFFFFFFF, ""},
      {"unknown tag", P01("VERSION XYZ: 45 CF 20230115"), true, 45, 0x8000, "20230115", "", 0xFFFFFFFF, ""},
      {"trailing control bytes", P01(std::string("VERSION ZEB: 45 CF 20230115\r\n\0", 30)), true, 45, 0x0001,
       "20230115", "", 0xFFFFFFFF, ""},
      {"serial from the first part that converts", P01("VERSION ZEB: 45 CF 1 / fpga / nohex / 00ABCDEF / x"), true, 45,
       0x0001, "1", "fpga", 0x00ABCDEF, ""},
      {"no digits", P01("VERSION ZEB: CF 20230115"), false, -1, 0x0001, "20230115", "", 0xFFFFFFFF, ""},
      {"no CF", P01("VERSION ZEB: 45 20230115"), true, 45, 0x0001, "", "", 0xFFFFFFFF, ""},
      {"huge number", P01("VERSION ZEB: 99999999999999999999 CF 1"), false, -1, 0x0001, "1", "", 0xFFFFFFFF, ""},
      {"no colon blank", P01("VERSION ZEB 45 CF 20230115"), false, -1, 0x8000, "", "", 0xFFFFFFFF, ""},
      {"colon only before VERSION", P01("x: VERSION"), false, -1, 0x8000, "", "", 0xFFFFFFFF, ""},
      {"empty text", P01(""), false, -1, 0x8000, "", "", 0xFFFFFFFF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = Device(ptColdfire);
    TQX_ReportDevice reader(dev);
    EXPECT_EQ(reader.ExtractFirmware(c.report), c.result);
    EXPECT_EQ(reader.FirmwareVersion(), c.version);
    EXPECT_EQ(reader.HardFeature(), c.feature);
    EXPECT_EQ(reader.FirmwareDate(), c.date);
    EXPECT_EQ(reader.FPGAVersion(), c.fpga);
    EXPECT_EQ(reader.VersionSerialNumber(), c.serial);
    EXPECT_EQ(reader.VersionIP(), c.ip);
    // In the failing rows with feature 0x8000, the device's word is not checked. In every other
    // row it must equal the reader's.
    if (c.feature != 0x8000 || c.result) {
      EXPECT_EQ(dev->HardFeature(), c.feature);
    }
  }
}

TEST(ColdFireVersion, UnknownTextKeepsTheWholeReport) {
  TQX_ReportDevice reader(Device(ptColdfire));
  const std::string report = P01("VERSION ZEB 45");
  // When parsing fails, VersionString keeps the whole report, prefix included.
  EXPECT_FALSE(reader.ExtractFirmware(report));
  EXPECT_EQ(reader.VersionString(), report);
}

TEST(ColdFireVersion, OtherReportsAreNotLookedAt) {
  TQX_ReportDevice reader(Device(ptColdfire));
  ASSERT_TRUE(reader.ExtractFirmware(P01("VERSION ZEB: 45 CF 20230115")));
  // After a good parse, these reports return false and leave the version at 45: a one-byte "p", an
  // empty string, and a report with another leading byte.
  for (const std::string& r : {std::string("p", 1), std::string(), std::string("y\x01VERSION ZEB: 46 CF 1", 20)}) {
    EXPECT_FALSE(reader.ExtractFirmware(r));
    EXPECT_EQ(reader.FirmwareVersion(), 45);  // unchanged
  }
}

TEST(ColdFireVersion, TextReplayLine) {
  auto dev = Device(ptColdfire);
  TQX_ReportDevice reader(dev);
  // A replay line is "7001" followed by the version text. VersionString keeps what follows
  // "VERSION ", and the device gets the feature word too.
  EXPECT_TRUE(reader.ExtractFirmwareVersionDateTextReport("7001VERSION ZEB: 45 CF 20230101 x"));
  EXPECT_EQ(reader.FirmwareVersion(), 45);
  EXPECT_EQ(reader.HardFeature(), 0x0001);
  EXPECT_EQ(reader.FirmwareDate(), "20230101");
  EXPECT_EQ(reader.VersionString(), "ZEB: 45 CF 20230101 x");
  EXPECT_EQ(dev->HardFeature(), 0x0001);

  // A line that is not "7001VERSION…" returns false and leaves the old values. A version line that
  // fails to parse resets the version to -1 and the feature to 0x8000.
  EXPECT_FALSE(reader.ExtractFirmwareVersionDateTextReport("7016; 50"));
  EXPECT_EQ(reader.FirmwareVersion(), 45);  // not a version line: nothing reset
  EXPECT_FALSE(reader.ExtractFirmwareVersionDateTextReport("7001VERSION nothing"));
  EXPECT_EQ(reader.FirmwareVersion(), -1);
  EXPECT_EQ(reader.HardFeature(), 0x8000);
  EXPECT_FALSE(reader.ExtractFirmwareVersionDateTextReport("7001VERSION"));
}

struct EspCase {
  const char* name;
  std::string text;
  bool result;
  int major, minor, version;
  std::string date;
  uint8_t user;
  uint32_t serial;
  std::string fpga;
  std::string ip;
};

TEST(EspVersion, ParsesTheVersionReport) {
  // FirmwareVersion is major times 100 plus minor: 1.14 gives 114, 1.5 gives 105. In "bad minor",
  // the major alone gives 100. The IP hex is read least significant byte first: 0501A8C0 gives C0,
  // A8, 01, 05, so 192.168.1.5. A serial over 8 digits is rejected. A slot over 255 or missing
  // reads 255.
  const EspCase cases[] = {
      {"all parts", "F / 1A2B3C4D 2 / FW: pre-1.14 230405 / HW: X1 / IP: 0501A8C0", true, 1, 14, 114, "230405", 2,
       0x1A2B3C4D, "X1", "192.168.1.5"},
      {"1.5", "F / 1A2B3C4D 2 / FW: pre-1.5 230405", true, 1, 5, 105, "230405", 2, 0x1A2B3C4D, "", ""},
      {"no FW part", "F / 1A2B3C4D 2 / XX: pre-1.14 230405 / HW: X1 / IP: 0501A8C0", false, -1, -1, -1, "", 2,
       0x1A2B3C4D, "X1", "192.168.1.5"},
      {"bad address", "F / 1A2B3C4D 2 / FW: pre-1.14 230405 / HW: X1 / IP: zz", true, 1, 14, 114, "230405", 2,
       0x1A2B3C4D, "X1", ""},
      {"address without prefix", "F / 1A2B3C4D 2 / FW: pre-1.14 230405 / HW: X1 / 0501A8C0", true, 1, 14, 114, "230405",
       2, 0x1A2B3C4D, "X1", ""},
      {"no HW prefix", "F / 1A2B3C4D 2 / FW: pre-1.14 230405 / X1", true, 1, 14, 114, "230405", 2, 0x1A2B3C4D, "", ""},
      {"feature only", "F", false, -1, -1, -1, "", 255, 0xFFFFFFFF, "", ""},
      {"no dash", "F / 1A2B3C4D 2 / FW: pre1.14 230405", false, -1, -1, -1, "", 2, 0x1A2B3C4D, "", ""},
      {"no dot", "F / 1A2B3C4D 2 / FW: pre-114 230405", false, -1, -1, -1, "", 2, 0x1A2B3C4D, "", ""},
      {"bad minor", "F / 1A2B3C4D 2 / FW: pre-1.x 230405", false, 1, -1, 100, "", 2, 0x1A2B3C4D, "", ""},
      {"huge major", "F / 1A2B3C4D 2 / FW: pre-99999999999.1 230405", false, -1, -1, -1, "", 2, 0x1A2B3C4D, "", ""},
      {"bad serial and slot", "F / XYZ 300 / FW: pre-1.14 230405", true, 1, 14, 114, "230405", 255, 0xFFFFFFFF, "", ""},
      {"serial too long", "F / 123456789 2 / FW: pre-1.14 1", true, 1, 14, 114, "1", 2, 0xFFFFFFFF, "", ""},
      {"no slot", "F / 1A2B3C4D / FW: pre-1.14 1", true, 1, 14, 114, "1", 255, 0x1A2B3C4D, "", ""},
      {"blank", "   ", false, -1, -1, -1, "", 255, 0xFFFFFFFF, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQX_ReportDevice reader(Device(ptESP));
    // Serial, user, FPGA and IP are taken even when the FW part fails, as the "no FW part" row
    // shows.
    EXPECT_EQ(reader.ESPExtractFirmware(P01(c.text)), c.result);
    EXPECT_EQ(reader.FWMajor(), c.major);
    EXPECT_EQ(reader.FWMinor(), c.minor);
    EXPECT_EQ(reader.FirmwareVersion(), c.version);
    EXPECT_EQ(reader.FirmwareDate(), c.date);
    EXPECT_EQ(reader.VersionUser(), c.user);
    EXPECT_EQ(reader.VersionSerialNumber(), c.serial);
    EXPECT_EQ(reader.FPGAVersion(), c.fpga);
    EXPECT_EQ(reader.VersionIP(), c.ip);
  }
}

TEST(EspVersion, FeatureWordComesFromTheDevice) {
  auto dev = Device(ptESP);
  // For ESP, the feature word is the device's own value; the text's first part is only kept as
  // HardFeatureString.
  dev->setHardFeature(0x0105);
  TQX_ReportDevice reader(dev);
  ASSERT_TRUE(reader.ESPExtractFirmware(P01("ZEB-ULM / 1A2B3C4D 2 / FW: pre-1.14 230405")));
  EXPECT_EQ(reader.HardFeature(), 0x0105);
  EXPECT_EQ(reader.HardFeatureString(), "ZEB-ULM");
  EXPECT_EQ(reader.FWVersionString(), "pre-1.14 230405");
  EXPECT_EQ(reader.VersionString(), "ZEB-ULM / 1A2B3C4D 2 / FW: pre-1.14 230405");
}

TEST(EspVersion, FirmwareNumberText) {
  auto esp = Device(ptESP);
  TQX_ReportDevice reader(esp);
  // GetFWVersionNumberString gives major.minor for ESP and the plain firmware number for Coldfire.
  ASSERT_TRUE(reader.ESPExtractFirmware(P01("F / 1 2 / FW: a-1.5 d")));
  EXPECT_EQ(reader.GetFWVersionNumberString(), "1.5");
  ASSERT_TRUE(reader.ESPExtractFirmware(P01("F / 1 2 / FW: a-1.14 d")));
  EXPECT_EQ(reader.GetFWVersionNumberString(), "1.14");

  TQX_ReportDevice cf(Device(ptColdfire));
  ASSERT_TRUE(cf.ExtractFirmware(P01("VERSION ZEB: 45 CF 1")));
  EXPECT_EQ(cf.GetFWVersionNumberString(), "45");
}

TEST(VersionHelpers, SerialNumberAndUserSlot) {
  TQX_ReportDevice reader(Device(ptColdfire));
  uint32_t serial = 0;
  // The serial is the third slash part after VERSION, exactly as it stands. The part may end the
  // text, but blanks around it make it fail.
  EXPECT_TRUE(reader.ExtractSerialNumber("VERSION X / fpga / 0012A3F4 / y", serial));
  EXPECT_EQ(serial, 0x0012A3F4u);
  EXPECT_TRUE(reader.ExtractSerialNumber("VERSION X / fpga / 0012A3F4", serial));
  EXPECT_FALSE(reader.ExtractSerialNumber("VERSION X / fpga", serial));
  // A failed lookup sets the serial to 0xFFFFFFFF rather than leaving the old value.
  EXPECT_EQ(serial, 0xFFFFFFFFu);
  EXPECT_FALSE(reader.ExtractSerialNumber("X / fpga / 0012A3F4", serial));            // no VERSION
  EXPECT_FALSE(reader.ExtractSerialNumber("VERSION X / fpga /  0012A3F4 ", serial));  // untrimmed
  EXPECT_FALSE(reader.ExtractSerialNumber("", serial));

  uint8_t slot = 0;
  // The slot is the digits right after "User". Nothing after it, or a blank in between, fails.
  EXPECT_TRUE(reader.ExtractUserID("VERSION ZEB User3 /", slot));
  EXPECT_EQ(slot, 3);
  EXPECT_FALSE(reader.ExtractUserID("VERSION ZEB User", slot));    // nothing after it
  EXPECT_FALSE(reader.ExtractUserID("VERSION ZEB User x", slot));  // a blank
  EXPECT_FALSE(reader.ExtractUserID("ZEB User3", slot));           // no VERSION
}

// Every delivered report is looked at for "VERSION": short reports are
// scanned inline, longer ones searched; the word counts wherever it stands.
TEST(VersionHelpers, UserSlotFindsTheVersionWordAnywhere) {
  TQX_ReportDevice reader(Device(ptColdfire));
  const std::string pad(40, '.');
  // The reports on either side of 32 bytes check that the inline scan and the search agree.
  // "VERSIOVERSION" checks that a partial match does not hide the full word starting inside it.
  const std::vector<std::tuple<std::string, bool, uint8_t>> table = {
      {"VERSION User7", true, 7},
      {"User5 VERSION", true, 5},                       // the word ends the report
      {"VERSIOVERSION User2", true, 2},                 // after a cut-off start
      {"User1 VERSIO", false, 0},                       // would run past the end
      {"VERSIO", false, 0},                             // shorter than the word
      {std::string(19, 'V') + "User9VERSION", true, 9},   // 31 bytes: scanned inline
      {std::string(20, 'V') + "User9VERSION", true, 9},   // 32 bytes
      {std::string(21, 'V') + "User9VERSION", true, 9},   // 33 bytes: searched
      {pad + "VERSION User4", true, 4},
      {pad + "VERSIO User4", false, 0},
  };
  for (const auto& [report, found, slot] : table) {
    uint8_t got = 0;
    EXPECT_EQ(reader.ExtractUserID(report, got), found) << report;
    if (found) {
      EXPECT_EQ(got, slot) << report;
    }
  }
}

// ---- Device time

std::string Stamp(uint16_t code, uint32_t v) {
  // Six bytes: the message code high byte first, then the 32-bit value high byte first.
  std::string r;
  r += static_cast<char>(code >> 8);
  r += static_cast<char>(code);
  for (int s = 24; s >= 0; s -= 8) r += static_cast<char>(v >> s);
  return r;
}
// The first byte is the interval index, followed by 00 01.
std::string Measurement(int intervalIndex) { return {static_cast<char>(intervalIndex), '\x00', '\x01'}; }

TEST(DeviceTime, TimeStampThenMeasurements) {
  TQX_ReportDevice reader(Device(ptColdfire));
  // The second argument is the 1-based position where the message starts in the report.
  reader.CheckTimestamps(Measurement(3), 1);
  EXPECT_EQ(reader.DeviceMs(), -1);  // nothing before a time stamp
  reader.CheckTimestamps(Stamp(0x7016, 50), 1);
  EXPECT_EQ(reader.DeviceMs(), 5000);
  // The first measurement after a stamp keeps the stamp's time; each later one adds its interval
  // (10 ms for index 3).
  for (int64_t expected : {5000, 5010, 5020}) {
    reader.CheckTimestamps(Measurement(3), 1);
    EXPECT_EQ(reader.DeviceMs(), expected);
  }
  // 0x7016 counts in 100 ms (50 gives 5000), and 0x7015 in seconds (12 gives 12000).
  reader.CheckTimestamps(Stamp(0x7015, 12), 1);
  EXPECT_EQ(reader.DeviceMs(), 12000);
  reader.CheckTimestamps(Stamp(0xF016, 7), 1);  // lost-data bit ignored
  EXPECT_EQ(reader.DeviceMs(), 700);
  // With bit 7 set, index 9 still steps the time: 700 becomes 1700 over two measurements.
  reader.CheckTimestamps(Measurement(0x80 | 9), 1);
  reader.CheckTimestamps(Measurement(0x80 | 9), 1);
  EXPECT_EQ(reader.DeviceMs(), 1700);
  reader.CheckTimestamps(std::string("\x70\x20\x00\x01", 4), 1);  // other messages: nothing
  EXPECT_EQ(reader.DeviceMs(), 1700);
}

TEST(DeviceTime, OddInputChangesNothingHarmful) {
  TQX_ReportDevice reader(Device(ptColdfire));
  reader.CheckTimestamps(Stamp(0x7016, 50), 1);
  // An empty report, a single byte and a 4-byte stamp all change nothing.
  reader.CheckTimestamps("", 1);
  reader.CheckTimestamps("\x70", 1);
  reader.CheckTimestamps(std::string("\x70\x16\x00\x00", 4), 1);  // short time stamp
  EXPECT_EQ(reader.DeviceMs(), 5000);
  reader.CheckTimestamps(Measurement(3), 1);
  reader.CheckTimestamps(Measurement(14), 1);  // no interval: adds nothing
  reader.CheckTimestamps(Measurement(15), 1);
  EXPECT_EQ(reader.DeviceMs(), 5000);
  // The largest value times 100 or 1000 still fits, because DeviceMs is 64-bit.
  reader.CheckTimestamps(Stamp(0x7016, 0xFFFFFFFFu), 1);
  EXPECT_EQ(reader.DeviceMs(), int64_t{0xFFFFFFFF} * 100);
  reader.CheckTimestamps(Stamp(0x7015, 0xFFFFFFFFu), 1);  // seconds: no wrap
  EXPECT_EQ(reader.DeviceMs(), int64_t{0xFFFFFFFF} * 1000);
  // The message starts at position 3, after "xx", so 3 is read as the value: 300 ms.
  reader.CheckTimestamps(std::string("xx") + Stamp(0x7016, 3), 3);
  EXPECT_EQ(reader.DeviceMs(), 300);
}

TEST(DeviceTime, ReSyncCountsFromZero) {
  TQX_ReportDevice reader(Device(ptColdfire));
  // After ReSync, measurements count from zero: two index-5 measurements give 50.
  reader.ReSync();
  reader.CheckTimestamps(Measurement(5), 1);
  reader.CheckTimestamps(Measurement(5), 1);
  EXPECT_EQ(reader.DeviceMs(), 50);
}

TEST(DeviceTime, TextLines) {
  TQX_ReportDevice reader(Device(ptColdfire));
  // Text lines carry the code, then "; " and the number: "7016; 50" gives 5000, and a "0300" line
  // is an index-3 measurement.
  reader.CheckTimestampsTextReport("7016; 50");
  EXPECT_EQ(reader.DeviceMs(), 5000);
  reader.CheckTimestampsTextReport("0300;                  1.5;                  2.5");
  reader.CheckTimestampsTextReport("0300;                  1.5;                  2.5");
  EXPECT_EQ(reader.DeviceMs(), 5010);
  reader.CheckTimestampsTextReport("7015; 12");
  EXPECT_EQ(reader.DeviceMs(), 12000);
  reader.CheckTimestampsTextReport("7001VERSION ZEB: 45 CF 1");
  EXPECT_EQ(reader.DeviceMs(), 12000);
  // An unreadable number, unknown text or an empty line throws EConvertError and leaves the time
  // at 12000.
  EXPECT_THROW(reader.CheckTimestampsTextReport("7016; x"), EConvertError);
  EXPECT_THROW(reader.CheckTimestampsTextReport("zz"), EConvertError);
  EXPECT_THROW(reader.CheckTimestampsTextReport(""), EConvertError);
  EXPECT_EQ(reader.DeviceMs(), 12000);
}

}  // namespace
