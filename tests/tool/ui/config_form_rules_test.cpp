// The configuration dialogs' rules without widgets: the input checks of
// every field (typed or pasted text), the change flags and the record built
// from the controls.
#include "tool/ui/config_form_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/log_capture.h"

namespace {

using tool::FormField;
using tool::FormInput;

// Every control of a dialog holding a valid value, nothing changed.
FormInput ValidInput(bool esp) {
  // Every test starts from this baseline and changes one or a few members, so each value here must
  // pass both dialogs' checks; members not set keep FormInput's default initialisation.
  FormInput in;
  // The name becomes the prefix of the log lines the tests look for, such as
  // "ConfigFormESP.CheckChanged=0044" or "ConfigFormCF.GetConfig ...".
  in.name = esp ? "ConfigFormESP" : "ConfigFormCF";
  in.esp = esp;
  in.serialNumber.text = "1A2B3C4D";
  in.passwordEnabled = true;
  in.password.text = "0BADF00D";
  in.ip.text = "192.168.1.5";
  in.mask.text = "255.255.255.0";
  in.gateway.text = "192.168.1.1";
  // The ColdFire value holds a space and a non-ASCII letter, both accepted for its nick name; the
  // ESP host name refuses both ("bad name", "Läb"), so the ESP baseline uses only letters, digits
  // and a hyphen.
  in.nickName.text = esp ? "zeb-2" : "Läb 1";
  in.canRx.text = "00000123";
  in.canTx.text = "00000124";
  // In the ESP case 0x28 has two boxes set; the table row that drops to 0x20 shows that without
  // 0x08 an empty baud rate is no longer checked, so 0x08 is the serial feature here.
  in.hardBoxes = esp ? 0x28 : 0x01;
  in.hard8_23.text = "0001";
  // "5D" is valid, while the table shows "5E" refused and "7F" accepted for the same field.
  in.hard24_31.text = "5D";
  in.baud.text = "115200";
  in.customer.text = "00000042";
  // This hex text is 1152, the same number the record gets from the 115200 baud rate (one
  // hundredth of it), so the record test reads 1152 whichever source ReservedInt9 is taken from.
  in.nvsInt9.text = "00000480";
  in.nvsString1.text = "spare";
  // With the 20 ms interval 19 is the largest offset accepted; the table shows 20 rejected as "PPI
  // offset too large".
  in.ppiOffset.text = "19";
  in.ppiIntervalIndex = 4;  // 20 ms
  return in;
}

// The second argument is the log id; tests that don't capture the log pass -1, the others pass
// log.id().
TEST(ConfigFormChecks, ValidInputPasses) {
  for (bool esp : {false, true}) {
    EXPECT_EQ(tool::CheckFormInputs(ValidInput(esp), -1).ErrorText, "") << esp;
  }
}

// One field changed against a valid dialog: the error text and the control
// that gets the focus. Texts arrive typed or pasted alike.
TEST(ConfigFormChecks, EveryFieldAsTable) {
  // An empty expected error goes with FormField::None, meaning no control gets the focus.
  struct Row {
    bool esp;
    std::function<void(FormInput&)> set;
    const char* error;
    FormField focus;
  };
  // Empty text gives "Missing input <field>", any other bad text "Invalid input <field>: <text>"
  // with the text repeated as entered, tab and € included; the ColdFire nick name may be empty,
  // the ESP host name may not.
  const Row rows[] = {
      {false, [](FormInput& i) { i.serialNumber.text = "1A2B3C4G"; }, "Invalid input Serial number: 1A2B3C4G",
       FormField::SerialNumber},
      {false, [](FormInput& i) { i.serialNumber.text = "-1"; }, "Invalid input Serial number: -1",
       FormField::SerialNumber},
      {false, [](FormInput& i) { i.password.text = ""; }, "Missing input Password", FormField::Password},
      {true, [](FormInput& i) { i.password.text = "$1234"; }, "Invalid input Password: $1234", FormField::Password},
      // A network device: the edit is disabled and empty, its password unused.
      {true,
       [](FormInput& i) {
         // A disabled password edit is not checked at all, so its empty text passes.
         i.passwordEnabled = false;
         i.password.text = "";
       },
       "", FormField::None},
      {false, [](FormInput& i) { i.ip.text = "1.2.3"; }, "Invalid input IP address: 1.2.3", FormField::IPAddress},
      {true, [](FormInput& i) { i.ip.text = ""; }, "Missing input IP address", FormField::IPAddress},
      {false, [](FormInput& i) { i.mask.text = "255.255.256.0"; }, "Invalid input Subnetmask: 255.255.256.0",
       FormField::Subnetmask},
      {true, [](FormInput& i) { i.gateway.text = "a.b.c.d"; }, "Invalid input Standard gateway: a.b.c.d",
       FormField::Gateway},
      // Host name (ESP) and nick name (ColdFire), as pasted.
      {true, [](FormInput& i) { i.nickName.text = "bad name"; }, "Invalid input ZEB2 host name: bad name",
       FormField::NickName},
      {true, [](FormInput& i) { i.nickName.text = "Läb"; }, "Invalid input ZEB2 host name: Läb", FormField::NickName},
      {true, [](FormInput& i) { i.nickName.text = ""; }, "Missing input ZEB2 host name", FormField::NickName},
      {true, [](FormInput& i) { i.nickName.text = std::string(41, 'a'); },
       "Invalid input ZEB2 host name: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", FormField::NickName},
      {false, [](FormInput& i) { i.nickName.text = "a,b"; }, "Invalid input Nick name: a,b", FormField::NickName},
      {false, [](FormInput& i) { i.nickName.text = "lab:1"; }, "Invalid input Nick name: lab:1", FormField::NickName},
      {false, [](FormInput& i) { i.nickName.text = "a\tb"; }, "Invalid input Nick name: a\tb", FormField::NickName},
      {false, [](FormInput& i) { i.nickName.text = "Zeb €"; }, "Invalid input Nick name: Zeb €", FormField::NickName},
      {false, [](FormInput& i) { i.nickName.text = ""; }, "", FormField::None},
      {false, [](FormInput& i) { i.canRx.text = ""; }, "Missing input CAN Receive ID", FormField::CANRx},
      {false, [](FormInput& i) { i.canRx.text = "123456789"; }, "Invalid input CAN Receive ID: 123456789",
       FormField::CANRx},
      {true, [](FormInput& i) { i.canTx.text = "-1"; }, "Invalid input CAN Transmit ID: -1", FormField::CANTx},
      {true, [](FormInput& i) { i.hard8_23.text = "10000"; }, "Invalid input HardFeature32: 10000",
       FormField::HardFeature8_23},
      {true, [](FormInput& i) { i.hard8_23.text = ""; }, "Missing input HardFeature32", FormField::HardFeature8_23},
      {true, [](FormInput& i) { i.hard24_31.text = "5E"; }, "Invalid input ZEB Mode/Interval: 5E",
       FormField::HardFeature24_31},
      {true, [](FormInput& i) { i.hard24_31.text = "7F"; }, "", FormField::None},
      {true, [](FormInput& i) { i.hard24_31.text = ""; }, "Missing input ZEB Mode/Interval",
       FormField::HardFeature24_31},
      {true, [](FormInput& i) { i.baud.text = "150"; }, "Invalid input Baud rate: 150", FormField::BaudRate},
      {true, [](FormInput& i) { i.baud.text = "-100"; }, "Invalid input Baud rate: -100", FormField::BaudRate},
      {true, [](FormInput& i) { i.baud.text = ""; }, "Missing input Baud rate", FormField::BaudRate},
      // Without the serial feature the baud rate is not used.
      {true,
       [](FormInput& i) {
         // Dropping 0x08 from 0x28 removes the serial feature, and with it the baud-rate check.
         i.hardBoxes = 0x20;
         i.baud.text = "";
       },
       "", FormField::None},
      {true, [](FormInput& i) { i.customer.text = "x"; }, "Invalid input Customer ID: x", FormField::Customer},
      {true, [](FormInput& i) { i.customer.text = ""; }, "Missing input Customer ID", FormField::Customer},
      {true, [](FormInput& i) { i.nvsInt9.text = "1 2"; }, "Invalid input NVS-Int9: 1 2", FormField::NVSInt9},
      {true, [](FormInput& i) { i.ppiOffset.text = "-5"; }, "Invalid input PPI offset: -5", FormField::PPIoffset},
      {true, [](FormInput& i) { i.ppiOffset.text = "5x"; }, "Invalid input PPI offset: 5x", FormField::PPIoffset},
      {true, [](FormInput& i) { i.ppiOffset.text = ""; }, "Missing input PPI offset", FormField::PPIoffset},
      {true, [](FormInput& i) { i.ppiOffset.text = "20"; }, "PPI offset too large", FormField::PPIoffset},
      {true,
       [](FormInput& i) {
         // A larger interval index still has an upper bound: 19999 is too large for index 13 as
         // well.
         i.ppiIntervalIndex = 13;
         i.ppiOffset.text = "19999";
       },
       "PPI offset too large", FormField::PPIoffset},
      // The ColdFire dialog has none of the ESP groups: nothing of them is checked.
      {false,
       [](FormInput& i) {
         // Each of these would fail in the ESP dialog; in the ColdFire dialog none of them is
         // checked.
         i.hard8_23.text = "10000";
         i.hard24_31.text = "zz";
         i.baud.text = "1";
         i.customer.text = "";
         i.nvsInt9.text = "";
         i.ppiOffset.text = "-5";
       },
       "", FormField::None},
  };
  // Each row starts from a fresh baseline, so one row's change never reaches the next.
  for (const Row& row : rows) {
    FormInput in = ValidInput(row.esp);
    row.set(in);
    const tool::FormCheck c = tool::CheckFormInputs(in, -1);
    // The trace labels a failing row by dialog and expected error, since rows have no other name.
    SCOPED_TRACE(std::string(row.esp ? "ESP " : "CF ") + row.error);
    EXPECT_EQ(c.ErrorText, row.error);
    EXPECT_EQ(c.FirstInvalid, row.focus);
  }
}

// The errors are joined with ", " in the dialog's field order (IP, then CAN, then PPI), not in the
// order they were set here, and the focus goes to the first of them.
TEST(ConfigFormChecks, FailuresJoinedInOrderFocusOnFirst) {
  FormInput in = ValidInput(true);
  in.ppiOffset.text = "";
  in.canRx.text = "";
  in.ip.text = "1.2.3";
  const tool::FormCheck c = tool::CheckFormInputs(in, -1);
  EXPECT_EQ(c.ErrorText, "Invalid input IP address: 1.2.3, Missing input CAN Receive ID, Missing input PPI offset");
  EXPECT_EQ(c.FirstInvalid, FormField::IPAddress);
}

// With cleared set, all texts may be empty: no check runs, and the log records "clear all"
// instead.
TEST(ConfigFormChecks, ClearedRecordSkipsEveryCheck) {
  FormInput in;  // every text empty
  in.name = "ConfigFormESP";
  in.esp = true;
  in.cleared = true;
  testsupport::LogCapture log;
  EXPECT_EQ(tool::CheckFormInputs(in, log.id()).ErrorText, "");
  EXPECT_TRUE(log.has("ConfigFormESP.CheckInvalidInputs -> clear all"));
}

// Some controls share a bit: the hard-feature label and both hard edits give 0x0020, baud rate and
// NVS-Int9 give 0x0800, and the three PPI controls give 0x2000.
TEST(ConfigFormChanged, EachMarkSetsItsFlag) {
  struct Row {
    std::function<void(FormInput&)> mark;
    uint16_t flags;
  } rows[] = {
      {[](FormInput& i) { i.serialNumber.changed = true; }, 0x0001},
      {[](FormInput& i) { i.password.changed = true; }, 0x0002},
      {[](FormInput& i) { i.ip.changed = true; }, 0x0004},
      {[](FormInput& i) { i.mask.changed = true; }, 0x0008},
      {[](FormInput& i) { i.gateway.changed = true; }, 0x0010},
      {[](FormInput& i) { i.hardLabelChanged = true; }, 0x0020},
      {[](FormInput& i) { i.hard8_23.changed = true; }, 0x0020},
      {[](FormInput& i) { i.hard24_31.changed = true; }, 0x0020},
      {[](FormInput& i) { i.canRxLabelChanged = true; }, 0x0040},
      {[](FormInput& i) { i.canTx.changed = true; }, 0x0080},
      {[](FormInput& i) { i.nickName.changed = true; }, 0x0100},
      {[](FormInput& i) { i.customer.changed = true; }, 0x0400},
      {[](FormInput& i) { i.baud.changed = true; }, 0x0800},
      {[](FormInput& i) { i.nvsInt9.changed = true; }, 0x0800},
      {[](FormInput& i) { i.nvsString1.changed = true; }, 0x1000},
      {[](FormInput& i) { i.ppiIntervalChanged = true; }, 0x2000},
      {[](FormInput& i) { i.ppiOffset.changed = true; }, 0x2000},
      {[](FormInput& i) { i.ppiUserChanged = true; }, 0x2000},
  };
  testsupport::LogCapture log;
  // An untouched baseline gives no flags.
  EXPECT_EQ(tool::FormChangedFlags(ValidInput(true), log.id()), 0);
  for (const Row& row : rows) {
    FormInput in = ValidInput(true);
    row.mark(in);
    EXPECT_EQ(tool::FormChangedFlags(in, log.id()), row.flags) << row.flags;
  }
  FormInput in = ValidInput(true);
  // IP (0x0004) plus CAN Rx (0x0040) gives 0x0044, which the log shows as four hex digits.
  in.ip.changed = in.canRx.changed = true;
  EXPECT_EQ(tool::FormChangedFlags(in, log.id()), 0x0044);
  EXPECT_TRUE(log.has("ConfigFormESP.CheckChanged=0044"));
}

TEST(ConfigFormRecord, BuiltWholeFromTheControls) {
  // The shown record is the device's current one; BuildFormRecord reads the password from it when
  // the password edit is disabled.
  TQX_FlashVariables shown;
  shown.ClearESP();
  shown.updated = true;
  shown.PasswordEnabled = true;
  shown.Password = 0x11111111u;
  FormInput in = ValidInput(true);
  // The extended box adds bit 31 to the received ID: 00000123 becomes 0x80000123.
  in.canRxExtended = true;
  in.canTx.text = "80000124";  // a typed bit 31 stays without the box
  in.ppiUser = true;
  in.ip.changed = true;
  const TQX_FlashVariables r = tool::BuildFormRecord(in, shown, -1);
  EXPECT_TRUE(r.updated);
  EXPECT_FALSE(r.SpecialFlag);
  // Only ip.changed is set, so the record's change flags match FormChangedFlags for that mark
  // alone: 0x0004.
  EXPECT_EQ(r.ChangedFlags, 0x0004);
  EXPECT_EQ(r.SerialNumber, 0x1A2B3C4Du);
  EXPECT_EQ(r.Password, 0x0BADF00Du);
  // The ColdFire form reverses the bytes: 0B AD F0 0D becomes 0D F0 AD 0B.
  EXPECT_EQ(r.Password_CFFormat, 0x0DF0AD0Bu);
  EXPECT_EQ(r.IPAddress, "192.168.1.5");
  EXPECT_EQ(r.IPAddress_ESPFormat, 0x0501A8C0u);
  EXPECT_EQ(r.IPAddress_CFFormat, 0x0501A8C0u);
  // ValidInput sets no port, yet the built record carries 1024.
  EXPECT_EQ(r.ManagementPort, 1024);
  EXPECT_EQ(r.CANRxID, 0x80000123u);
  EXPECT_EQ(r.CANTxID, 0x00000124u);
  EXPECT_EQ(r.NickName, "zeb-2");
  EXPECT_EQ(r.HardFeature, 0x0028);
  // The top byte comes from "5D", bits 8 to 23 from "0001" and the low byte from the boxes 0x28:
  // 0x5D000000 | 0x000100 | 0x28 = 0x5D000128.
  EXPECT_EQ(r.HardFeature32, 0x5D000128u);
  EXPECT_EQ(r.ReservedInt9, 1152u);  // the baud rate, with the serial feature
  EXPECT_EQ(r.Customer, 0x42u);
  EXPECT_EQ(r.ReservedString1, "spare");
  // Interval index 4 sits from bit 16 (0x40000), the user bit is 0x8000 and the offset 19 is 0x13:
  // together 0x00048013.
  EXPECT_EQ(r.PPI, 0x00048013u);  // 20 ms, user bit, 19 ms

  // Without the serial feature NVS-Int9 holds the value; a disabled password
  // edit keeps the device's password; a cleared record is flagged.
  in.hardBoxes = 0x20;
  // The disabled, empty password edit leaves the shown record's 0x11111111 in place.
  in.passwordEnabled = false;
  in.password.text = "";
  // A cleared dialog is marked by SpecialFlag in the built record.
  in.cleared = true;
  const TQX_FlashVariables r2 = tool::BuildFormRecord(in, shown, -1);
  EXPECT_EQ(r2.ReservedInt9, 0x480u);
  EXPECT_EQ(r2.Password, 0x11111111u);
  EXPECT_TRUE(r2.SpecialFlag);
}

TEST(ConfigFormRecord, ColdFireKeepsTheNickNameBytesAndNoEspValues) {
  TQX_FlashVariables shown;
  shown.Clear();
  FormInput in = ValidInput(false);
  in.ip.text = "";
  const TQX_FlashVariables r = tool::BuildFormRecord(in, shown, -1);
  EXPECT_EQ(r.NickName, "L\xE4" "b 1");  // Latin-1, one byte a character
  // An empty IP text becomes all bits set in the ColdFire format.
  EXPECT_EQ(r.IPAddress_CFFormat, 0xFFFFFFFFu);
  // In the ColdFire record only the boxes fill HardFeature32, and customer and PPI stay zero
  // although ValidInput fills their texts.
  EXPECT_EQ(r.HardFeature32, 0x01u);
  EXPECT_EQ(r.Customer, 0u);
  EXPECT_EQ(r.PPI, 0u);
}

// The password must be built into the record but never written to the log, in either hex case.
TEST(ConfigFormRecord, PasswordNeverLogged) {
  testsupport::LogCapture log;
  FormInput in = ValidInput(false);
  in.password.changed = true;
  TQX_FlashVariables shown;
  shown.PasswordEnabled = true;
  const TQX_FlashVariables r = tool::BuildFormRecord(in, shown, log.id());
  ASSERT_EQ(r.Password, 0x0BADF00Du);
  EXPECT_TRUE(log.has("ConfigFormCF.GetConfig Password=<hidden>"));
  EXPECT_TRUE(log.has("ConfigFormCF.GetConfig SerialNumber=0x1A2B3C4D"));
  EXPECT_TRUE(log.has("ConfigFormCF.GetConfig IPAddress=192.168.1.5"));
  // Every captured line is searched, not only the GetConfig ones.
  for (const std::string& t : log.texts()) {
    EXPECT_EQ(t.find("0BADF00D"), std::string::npos) << t;
    EXPECT_EQ(t.find("0badf00d"), std::string::npos) << t;
  }
}

}  // namespace
