/*
 * Exercises CollectPanelConfig, which turns the panel's input state and the device's current
 * record into a result holding the record to write, a joined error text and the first invalid
 * field. A PanelInput carries a PanelEdit for each text field, holding its text and a changed
 * mark. It also carries the device kind (esp) and the PPI and check-box choices. Only fields
 * marked changed replace the device's values, and each replaced value sets its bit in
 * ChangedFlags. The tests change a few fields on top of EspRecord and EspInput, then check the
 * refused text or the stored encoding.
 */
#include "tool/ui/config_panel_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "core/byte_string.h"

namespace {

using tool::CollectPanelConfig;
using tool::PanelField;
using tool::PanelEdit;
using tool::PanelInput;

// Record every case starts from. Its PPI of 9 << 16 = 0x90000 matches interval index 9 in
// EspInput, and ReservedInt9 of 1152 is the baud rate divided by 100 (115200 / 100).
TQX_FlashVariables EspRecord() {
  TQX_FlashVariables r;
  r.ClearESP();
  r.updated = true;
  r.IPAddress = "192.168.1.5";
  r.Subnetmask = "255.255.255.0";
  r.Gateway = "192.168.1.1";
  r.NickName = "zeb";
  r.HardFeature = 0x0025;
  r.HardFeature32 = 0x00000025;
  r.CANRxID = 0x123;
  r.CANTxID = 0x124;
  r.ReservedInt9 = 1152;
  r.PPI = (9u << 16);
  return r;
}

PanelInput EspInput() {
  PanelInput in;
  in.esp = true;
  in.ppiShown = true;
  in.ppiIntervalIndex = 9;
  return in;
}

// One table case: the PanelEdit of PanelInput to change, picked through a pointer to member, and
// the text put into it.
struct Row {
  const char* what;
  bool esp;
  PanelEdit PanelInput::*edit;
  const char* text;
  int interval;  // PPI interval index
  const char* error;  // "" when accepted
};

TEST(ConfigPanelRules, ChangedTextAcceptedOrRefused) {
  // Limits read from the rows: interval index 4 takes offset 19 but not 20, and index 0 allows
  // only 0. ZEB mode is hex, where 7F and 5D pass but 5E, 60 and 100 fail. A host name may not be
  // empty or hold blanks or non-ASCII. An empty nickname passes, as does ä, but a character beyond
  // Latin-1 does not. Baud 0 passes, 150 fails.
  const Row rows[] = {
      // PPI offset: digits only, below the interval and below 19999.
      {"offset below 20 ms", true, &PanelInput::ppiOffset, "19", 4, ""},
      {"offset at 20 ms", true, &PanelInput::ppiOffset, "20", 4, "PPI offset too large"},
      {"no PPI, 0", true, &PanelInput::ppiOffset, "0", 0, ""},
      {"no PPI, 1", true, &PanelInput::ppiOffset, "1", 0, "PPI offset too large"},
      {"offset 19999 at 20 s", true, &PanelInput::ppiOffset, "19999", 13, "PPI offset too large"},
      {"negative offset", true, &PanelInput::ppiOffset, "-5", 9, "Invalid input PPI offset: -5"},
      {"offset with letter", true, &PanelInput::ppiOffset, "5x", 9, "Invalid input PPI offset: 5x"},
      {"empty offset", true, &PanelInput::ppiOffset, "", 9, "Missing input PPI offset"},
      // ZEB mode.
      {"ZEB 7F", true, &PanelInput::zebMode, "7F", 9, ""},
      {"ZEB 5D", true, &PanelInput::zebMode, "5D", 9, ""},
      {"ZEB 5E", true, &PanelInput::zebMode, "5E", 9, "Invalid input ZEB Mode/Interval: 5E"},
      {"ZEB 60", true, &PanelInput::zebMode, "60", 9, "Invalid input ZEB Mode/Interval: 60"},
      {"ZEB 100", true, &PanelInput::zebMode, "100", 9, "Invalid input ZEB Mode/Interval: 100"},
      {"ZEB zz", true, &PanelInput::zebMode, "zz", 9, "Invalid input ZEB Mode/Interval: zz"},
      {"ZEB empty", true, &PanelInput::zebMode, "", 9, "Missing input ZEB Mode/Interval"},
      // Host name (pasted text as well as typed).
      {"host with blank", true, &PanelInput::hostName, "bad name", 9, "Invalid input ZEB2 host name: bad name"},
      {"host zeb-2", true, &PanelInput::hostName, "zeb-2", 9, ""},
      {"host umlaut", true, &PanelInput::hostName, "z\xC3\xA4" "b", 9, "Invalid input ZEB2 host name: z\xC3\xA4" "b"},
      {"host 41 chars", true, &PanelInput::hostName, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 9,
       "Invalid input ZEB2 host name: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"host empty", true, &PanelInput::hostName, "", 9, "Missing input ZEB2 host name"},
      // Nickname (ColdFire).
      {"nick with comma", false, &PanelInput::nickName, "a,b", 9, "Invalid input Nick name: a,b"},
      {"nick with colon", false, &PanelInput::nickName, "a:b", 9, "Invalid input Nick name: a:b"},
      {"nick Latin-1", false, &PanelInput::nickName, "L\xC3\xA4" "b 1", 9, ""},
      {"nick beyond Latin-1", false, &PanelInput::nickName, "\xE2\x82\xAC", 9, "Invalid input Nick name: \xE2\x82\xAC"},
      {"nick control char", false, &PanelInput::nickName, "a\tb", 9, "Invalid input Nick name: a\tb"},
      {"nick empty", false, &PanelInput::nickName, "", 9, ""},
      // Baud rate.
      {"baud 115200", true, &PanelInput::baud, "115200", 9, ""},
      {"baud 0", true, &PanelInput::baud, "0", 9, ""},
      {"baud -100", true, &PanelInput::baud, "-100", 9, "Invalid input baud rate: -100"},
      {"baud 150", true, &PanelInput::baud, "150", 9, "Invalid input baud rate: 150"},
      {"baud too big", true, &PanelInput::baud, "429496729600", 9, "Invalid input baud rate: 429496729600"},
      {"baud empty", true, &PanelInput::baud, "", 9, "Missing input baud rate"},
      // Addresses and CAN identifiers.
      {"ip short", true, &PanelInput::ip, "1.2.3", 9, "Invalid input IP address: 1.2.3"},
      {"ip 256", false, &PanelInput::ip, "1.2.3.256", 9, "Invalid input IP address: 1.2.3.256"},
      {"mask empty", false, &PanelInput::mask, "", 9, "Missing input Subnetmask"},
      {"gateway sign", false, &PanelInput::gateway, "-1.2.3.4", 9, "Invalid input Standard gateway: -1.2.3.4"},
      {"can rx dollar", false, &PanelInput::canRx, "$10", 9, "Invalid input CAN Receive ID: $10"},
      {"can rx 9 digits", false, &PanelInput::canRx, "123456789", 9, "Invalid input CAN Receive ID: 123456789"},
      {"can tx sign", true, &PanelInput::canTx, "-1", 9, "Invalid input CAN Transmit ID: -1"},
  };
  // Each case starts from EspInput, switches the device kind and PPI interval as given, and marks
  // exactly one field changed, so any error comes from that field alone.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PanelInput in = EspInput();
    in.esp = row.esp;
    in.ppiIntervalIndex = row.interval;
    (in.*row.edit).text = row.text;
    (in.*row.edit).changed = true;
    const auto res = CollectPanelConfig(in, EspRecord(), -1);
    EXPECT_EQ(res.ErrorText, row.error);
    // An error must come with a first invalid field. A refused field must leave ChangedFlags at 0,
    // so one bad field blocks the whole write, while an accepted change must set some flag.
    EXPECT_EQ(res.FirstInvalid != PanelField::None, *row.error != 0);
    EXPECT_EQ(res.Rec.ChangedFlags != 0, *row.error == 0);
  }
}

// The mask is marked changed and the IP is not, so only the mask's text is stored. The IP keeps
// the device's value even though its edit holds other text.
TEST(ConfigPanelRules, OnlyChangedValuesReplaceTheDevicesValues) {
  PanelInput in = EspInput();
  in.mask = {"255.255.0.0", true};
  in.ip = {"10.0.0.1", false};  // not red: ignored
  const auto res = CollectPanelConfig(in, EspRecord(), -1);
  EXPECT_EQ(res.ErrorText, "");
  EXPECT_EQ(res.Rec.ChangedFlags, flashcfg::kChangedMask);
  EXPECT_EQ(res.Rec.Subnetmask, "255.255.0.0");
  EXPECT_EQ(res.Rec.Subnetmask_ESPFormat, 0x0000FFFFu);
  EXPECT_EQ(res.Rec.IPAddress, "192.168.1.5");
  EXPECT_EQ(res.Rec.Gateway, "192.168.1.1");
}

TEST(ConfigPanelRules, ErrorsJoinedInOrderFocusOnFirst) {
  PanelInput in = EspInput();
  in.baud = {"150", true};
  in.canRx = {"", true};
  in.ip = {"1.2.3", true};
  const auto res = CollectPanelConfig(in, EspRecord(), -1);
  // The three errors come out in the fixed order IP, CAN Receive ID, baud rate, joined by a comma
  // and space, and FirstInvalid names the first.
  EXPECT_EQ(res.ErrorText, "Invalid input IP address: 1.2.3, Missing input CAN Receive ID, Invalid input baud rate: 150");
  EXPECT_EQ(res.FirstInvalid, PanelField::IPAddress);
}

// Bit 31 marks an extended CAN identifier. Text that already has it keeps it (80000001), the
// checked box adds it to a short ID (1 becomes 0x80000001), and 7ff without the box stays 0x7FF.
// CANRxID_CFFormat holds the same value with its four bytes swapped.
TEST(ConfigPanelRules, CanIdentifierAndExtendedBit) {
  struct {
    const char* text;
    bool extended;
    uint32_t id;
  } rows[] = {{"80000001", false, 0x80000001u}, {"1", true, 0x80000001u}, {"7ff", false, 0x7FFu}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    PanelInput in;
    in.canRx = {row.text, true};
    in.canRxExtended = row.extended;
    const auto res = CollectPanelConfig(in, EspRecord(), -1);
    EXPECT_EQ(res.Rec.CANRxID, row.id);
    EXPECT_EQ(res.Rec.CANRxID_CFFormat, SwapBytes32(row.id));
    EXPECT_EQ(res.Rec.ChangedFlags, flashcfg::kChangedCanRx);
  }
  // Only the box changed: the ID keeps its value and takes the new bit 31.
  PanelInput in;
  // The text is not marked changed, only the box is, through canTxLabelChanged, so 0x124 comes
  // from the device record and the box adds 0x80000000.
  in.canTx = {"00000124", false};
  in.canTxLabelChanged = true;
  in.canTxExtended = true;
  EXPECT_EQ(CollectPanelConfig(in, EspRecord(), -1).Rec.CANTxID, 0x80000124u);
}

// Switching between static and dynamic address rewrites a bit of the feature words. With all-ones
// words the change is refused, no flag is set and the words stay as they were.
TEST(ConfigPanelRules, StaticDynamicNeedsAKnownFeatureWord) {
  PanelInput in = EspInput();
  in.ipRadioChanged = true;
  in.staticIP = false;
  TQX_FlashVariables unknown = EspRecord();
  unknown.HardFeature = 0xFFFF;
  unknown.HardFeature32 = 0xFFFFFFFFu;
  auto res = CollectPanelConfig(in, unknown, -1);
  EXPECT_NE(res.ErrorText.find("Device Feature missing!"), std::string::npos);
  EXPECT_EQ(res.Rec.ChangedFlags & flashcfg::kChangedHardFeature, 0);
  EXPECT_EQ(res.Rec.HardFeature32, 0xFFFFFFFFu);

  TQX_FlashVariables known = EspRecord();
  known.HardFeature = 0x0045;
  known.HardFeature32 = 0x7F000045u;
  res = CollectPanelConfig(in, known, -1);
  EXPECT_EQ(res.ErrorText, "");
  EXPECT_EQ(res.Rec.ChangedFlags, flashcfg::kChangedHardFeature);
  // Dynamic clears bit 0x40 in both words and leaves the rest, top byte included: 0x0045 becomes
  // 0x0005 and 0x7F000045 becomes 0x7F000005.
  EXPECT_EQ(res.Rec.HardFeature, 0x0005);
  EXPECT_EQ(res.Rec.HardFeature32, 0x7F000005u);
}

TEST(ConfigPanelRules, StoredValues) {
  PanelInput in = EspInput();
  in.ppiIntervalIndex = 4;
  in.ppiOffset = {"19", true};
  in.ppiIntervalChanged = true;
  in.ppiUserChanged = true;
  in.ppiUser = true;
  in.baud = {"9600", true};
  in.zebMode = {"7f", true};
  in.refErrorShown = true;
  in.hardSpecialChanged = true;
  in.hardSpecialIndex = 2;
  in.hostName = {"zeb-2", true};
  const auto res = CollectPanelConfig(in, EspRecord(), -1);
  ASSERT_EQ(res.ErrorText, "");
  // 0x00048013 = (4 << 16) | 0x8000 | 19. Interval index 4 sits from bit 16 up and offset 19
  // (0x13) in the low bits, and bit 0x8000 is set alongside ppiUser.
  EXPECT_EQ(res.Rec.PPI, 0x00048013u);
  // 9600 is stored as 96, the baud rate divided by 100.
  EXPECT_EQ(res.Rec.ReservedInt9, 96u);
  // The lower-case "7f" is read as hex and comes back as 0x7F. The ZEB mode and the RefError
  // choice both share kChangedHardFeature.
  EXPECT_EQ(res.Rec.GetHard24_31(), 0x7Fu);
  EXPECT_EQ(res.Rec.GetHardRefError(), 2u);
  // On ESP the host name edit fills the NickName field.
  EXPECT_EQ(res.Rec.NickName, "zeb-2");
  EXPECT_EQ(res.Rec.ChangedFlags, flashcfg::kChangedPPI | flashcfg::kChangedReservedInt9 |
                                      flashcfg::kChangedHardFeature | flashcfg::kChangedNickName);
}

TEST(ConfigPanelRules, NicknameStoredAsDeviceBytes) {
  PanelInput in;
  in.nickName = {"L\xC3\xA4" "b 1", true};
  const auto res = CollectPanelConfig(in, EspRecord(), -1);
  // The edit's UTF-8 ä (bytes C3 A4) is stored as the single Latin-1 byte E4.
  EXPECT_EQ(res.Rec.NickName, "L\xE4" "b 1");
  // ESP ignores the ColdFire nickname edit.
  in.esp = true;
  EXPECT_EQ(CollectPanelConfig(in, EspRecord(), -1).Rec.ChangedFlags, 0);
}

}  // namespace
