// The configuration dialogs' widgets, offscreen: the record shown, key
// filters and Escape, pasted text, Apply/Undo/Clear, the feature boxes, the
// serial-number dialog, the password field and the INI files.
#include "tool/ui/config_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/tool/fake_prompt.h"
#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/ui/info_dialogs.h"

namespace {

using testsupport::SampleConfigRecord;

// PasswordEnabled set stands for a device reached over USB; the tests clear it to show a network
// device.
TQX_FlashVariables UsbRecord(bool esp) {
  TQX_FlashVariables r = SampleConfigRecord(esp);
  r.SerialNumber = 0x1A2B3C4D;
  r.PasswordEnabled = true;
  r.Password = 0x0BADF00D;
  r.Customer = 0x42;
  r.ReservedString1 = "spare";
  return r;
}

// make builds one of the two dialogs with fake prompt and modal runner and records every applied
// record and message; show also loads UsbRecord into it.
class ConfigFormTest : public ::testing::Test {
 protected:
  void make(bool esp) {
    if (esp)
      form = std::make_unique<TConfigFormESP>(nullptr, prompt, runner);
    else
      form = std::make_unique<TConfigFormCF>(nullptr, prompt, runner);
    // The callback checks that the dialog passes itself as sender.
    form->FOnApplyConfig = [this](QObject* sender, const TQX_FlashVariables& rec) {
      EXPECT_EQ(sender, form.get());
      applied.push_back(rec);
    };
    form->FOnMessage = [this](const std::string& text, TMessageType kind) { messages.emplace_back(text, kind); };
    // The dialog is shown so that isVisible and focus checks mean something; children of a hidden
    // window always report invisible.
    form->show();
  }
  void show(bool esp) {
    make(esp);
    form->SetConfig(UsbRecord(esp));
  }
  // Looks controls up by object name, so a renamed edit makes the lookup return null.
  QLineEdit* edit(const char* name) { return form->findChild<QLineEdit*>(QString::fromLatin1(name)); }
  std::string text(const char* name) { return edit(name)->text().toStdString(); }
  // Expects exactly one handed-over record per Apply and returns an empty one if there was none,
  // so the test goes on after the failure.
  TQX_FlashVariables applyOk() {
    applied.clear();
    messages.clear();
    form->ApplyBtnClick();
    EXPECT_EQ(applied.size(), 1u);
    return applied.empty() ? TQX_FlashVariables{} : applied.back();
  }

  testsupport::FakePrompt prompt;
  testsupport::FakeModalRunner runner;
  std::unique_ptr<TConfigForm> form;
  std::vector<TQX_FlashVariables> applied;
  std::vector<std::pair<std::string, TMessageType>> messages;
};

TEST_F(ConfigFormTest, ShowsTheRecordPasswordMaskedAndOnlyOverUsb) {
  show(false);
  EXPECT_EQ(form->LabelSerialNumber->text(), QStringLiteral("1A2B3C4D"));
  EXPECT_EQ(text("PasswordEdit"), "0BADF00D");
  EXPECT_EQ(form->PasswordEdit->echoMode(), QLineEdit::Password);
  form->cbShowPassword->click();
  EXPECT_EQ(form->PasswordEdit->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(form->LabelPasswordHint->isVisible());
  EXPECT_EQ(text("CANRxIDEdit"), "00000123");
  EXPECT_TRUE(form->cbCANRxExtended->isChecked());
  EXPECT_EQ(text("NickNameEdit"), "lab");
  EXPECT_TRUE(form->FHardChecks[0]->isChecked());
  EXPECT_FALSE(form->FHardChecks[1]->isChecked());
  // The box's object name carries its bit: box 0 is "Cb_0x01".
  EXPECT_EQ(form->findChild<QCheckBox*>(QStringLiteral("Cb_0x01")), form->FHardChecks[0]);
  EXPECT_EQ(form->FHardLabels[3]->text(), QStringLiteral("ZR40"));
  // The ColdFire dialog has no serial group at all.
  EXPECT_EQ(form->gbSerial, nullptr);
  // Apply stays disabled until a control is changed.
  EXPECT_FALSE(form->ApplyBtn->isEnabled());

  // A network device: no password shown, the hint instead.
  TQX_FlashVariables net = UsbRecord(false);
  net.PasswordEnabled = false;
  // With none of the known feature bits matching, every box is left unchecked.
  net.HardFeature = 0x00FF;  // no feature known: no box checked
  form->SetConfig(net);
  EXPECT_FALSE(form->PasswordEdit->isEnabled());
  EXPECT_EQ(text("PasswordEdit"), "");
  EXPECT_TRUE(form->LabelPasswordHint->isVisible());
  for (QCheckBox* b : form->FHardChecks) EXPECT_FALSE(b->isChecked());
  // Its record applies without a password check and keeps the password.
  net.Password = 0x12345678;
  form->SetConfig(net);
  EXPECT_EQ(applyOk().Password, 0x12345678u);
}

// An empty host name or "a0123456789AB" is replaced by "QX-ZEB2", and a zero ReservedInt9 by baud
// 115200; both count as changes, so flags are nickname 0x0100 plus baud 0x0800 = 0x0900.
TEST_F(ConfigFormTest, EspSetConfigFillsInHostNameAndBaudRate) {
  make(true);
  for (const char* name : {"", "a0123456789AB"}) {
    TQX_FlashVariables r = UsbRecord(true);
    r.NickName = name;
    r.ReservedInt9 = 0;
    form->SetConfig(r);
    SCOPED_TRACE(name);
    EXPECT_EQ(text("NickNameEdit"), "QX-ZEB2");
    EXPECT_TRUE(form->IsChanged(form->NickNameEdit));
    EXPECT_EQ(text("BaudRateEdit"), "115200");
    EXPECT_TRUE(form->IsChanged(form->BaudRateEdit));
    EXPECT_TRUE(form->ApplyBtn->isEnabled());
    EXPECT_TRUE(form->UndoConfigBtn->isEnabled());
    EXPECT_EQ(applyOk().ChangedFlags, 0x0900);
  }
  // A device with its own name and rate keeps both, unmarked.
  form->SetConfig(UsbRecord(true));
  EXPECT_EQ(text("NickNameEdit"), "lab");
  EXPECT_EQ(text("BaudRateEdit"), "115200");
  EXPECT_FALSE(form->IsChanged(form->BaudRateEdit));
  // The sample's HardFeature32 has zero in bits 8 to 23, shown as four digits.
  EXPECT_EQ(text("HardFeature8_23Edit"), "0000");
  EXPECT_EQ(text("HardFeature24_31Edit"), "5D");
  EXPECT_EQ(text("CustomerEdit"), "00000042");
  EXPECT_EQ(form->comboPPIInterval->currentIndex(), 9);
}

// Each key is inserted, turned into another character (a comma becomes a dot in the IP edit) or
// refused with exactly one beep and no change mark; a space is allowed in the ColdFire nick name
// but refused in the ESP host name.
TEST_F(ConfigFormTest, KeyFiltersAcceptReplaceOrRefuse) {
  struct Row {
    bool esp;
    const char* edit;
    const char* start;
    char key;
    const char* after;
    bool refused;
  } rows[] = {
      {false, "IpAddressEdit", "10", ',', "10.", false}, {false, "IpAddressEdit", "10", 'a', "10", true},
      {false, "PasswordEdit", "1", 'f', "1f", false},    {false, "PasswordEdit", "1", 'x', "1", true},
      {false, "CANTxIDEdit", "1", 'G', "1", true},       {false, "NickNameEdit", "a", ':', "a", true},
      {false, "NickNameEdit", "a", ' ', "a ", false},    {true, "NickNameEdit", "a", ' ', "a", true},
      {true, "NickNameEdit", "a", '-', "a-", false},     {true, "HardFeature8_23Edit", "1", 'g', "1", true},
      {true, "CustomerEdit", "1", 'A', "1A", false},     {true, "NVSInt9Edit", "1", '.', "1", true},
      {true, "BaudRateEdit", "9", '-', "9", true},       {true, "PPIoffsetEdit", "1", '-', "1", true},
      {true, "PPIoffsetEdit", "1", '5', "15", false},
  };
  for (bool esp : {false, true}) {
    show(esp);
    for (const Row& row : rows) {
      if (row.esp != esp) continue;
      QLineEdit* e = edit(row.edit);
      SCOPED_TRACE(std::string(row.edit) + " " + row.key);
      e->setText(QString::fromLatin1(row.start));
      // The cursor is put at the end so an accepted key appends to the start text.
      e->setCursorPosition(e->text().size());
      e->setFocus();
      // Beeps are counted per key, so the counter is reset for each row.
      prompt.beeps = 0;
      QTest::keyClick(e, row.key);
      EXPECT_EQ(e->text().toStdString(), row.after);
      EXPECT_EQ(prompt.beeps, row.refused ? 1 : 0);
      EXPECT_EQ(form->IsChanged(e), !row.refused);
      // Undo returns every control to the record's values and clears the marks before the next
      // row.
      form->UndoConfigBtnClick();
    }
  }
}

TEST_F(ConfigFormTest, EscapeRestoresTheRecordsValue) {
  show(true);
  form->CANRxIDEdit->setFocus();
  QTest::keyClicks(form->CANRxIDEdit, "7");
  // Toggling the extended box marks the CAN label; Escape in the ID edit restores both the text
  // and the box.
  form->cbCANRxExtended->click();
  EXPECT_TRUE(form->IsChanged(form->LabelCAN1));
  QTest::keyClick(form->CANRxIDEdit, Qt::Key_Escape);
  EXPECT_EQ(text("CANRxIDEdit"), "00000123");
  EXPECT_TRUE(form->cbCANRxExtended->isChecked());
  EXPECT_FALSE(form->IsChanged(form->CANRxIDEdit));
  EXPECT_FALSE(form->IsChanged(form->LabelCAN1));
  const struct {
    const char* edit;
    const char* restored;
  } rows[] = {{"PasswordEdit", "0BADF00D"},     {"HardFeature24_31Edit", "5D"}, {"HardFeature8_23Edit", "0000"},
              {"BaudRateEdit", "115200"},       {"PPIoffsetEdit", "0"},         {"NickNameEdit", "lab"},
              {"NVSInt9Edit", "00000480"}};
  // Each edit is marked changed after one Backspace and restored, unmarked, by Escape.
  for (const auto& row : rows) {
    QLineEdit* e = edit(row.edit);
    e->setFocus();
    QTest::keyClick(e, Qt::Key_Backspace);
    EXPECT_TRUE(form->IsChanged(e)) << row.edit;
    QTest::keyClick(e, Qt::Key_Escape);
    EXPECT_EQ(e->text().toStdString(), row.restored);
    EXPECT_FALSE(form->IsChanged(e)) << row.edit;
  }
}

// Pasted text is marked like typed text, and Apply checks the whole of it: the error goes out as
// one mtErr message, no record is handed over and the focus goes to the bad edit.
TEST_F(ConfigFormTest, PastedTextIsMarkedAndCheckedWhole) {
  show(true);
  QApplication::clipboard()->setText(QStringLiteral("bad name"));
  form->NickNameEdit->setFocus();
  form->NickNameEdit->selectAll();
  QTest::keySequence(form->NickNameEdit, QKeySequence::Paste);
  ASSERT_EQ(text("NickNameEdit"), "bad name");
  EXPECT_TRUE(form->IsChanged(form->NickNameEdit));
  form->ApplyBtnClick();
  EXPECT_TRUE(applied.empty());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "Invalid input ZEB2 host name: bad name");
  EXPECT_EQ(messages[0].second, mtErr);
  EXPECT_EQ(form->focusWidget(), form->NickNameEdit);
}

TEST_F(ConfigFormTest, ApplyWithoutChangeSaysSoWithChangeHandsTheRecord) {
  show(false);
  // An unchanged dialog still hands over its record, with zero flags, and says so with an mtOk
  // message; the background stays FFormColor.
  const TQX_FlashVariables same = applyOk();
  EXPECT_EQ(same.ChangedFlags, 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "Configuration already set; remain unchanged");
  EXPECT_EQ(messages[0].second, mtOk);
  EXPECT_EQ(form->palette().color(QPalette::Window), form->FFormColor);

  form->IpAddressEdit->setFocus();
  form->IpAddressEdit->selectAll();
  QTest::keyClicks(form->IpAddressEdit, "10,0,0,7");
  // Box 2 adds 0x04 to the record's 0x01, so HardFeature becomes 0x0005; IP (0x0004) and hardware
  // (0x0020) give flags 0x0024.
  form->FHardChecks[2]->click();  // PLK
  EXPECT_TRUE(form->ApplyBtn->isEnabled());
  const TQX_FlashVariables rec = applyOk();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(rec.ChangedFlags, 0x0024);
  EXPECT_EQ(rec.IPAddress, "10.0.0.7");
  EXPECT_EQ(rec.HardFeature, 0x0005);
  EXPECT_EQ(rec.NickName, "lab");
  EXPECT_EQ(rec.Password, 0x0BADF00Du);
  // After a changed Apply the button is disabled again and the background switches to the tooltip
  // colour.
  EXPECT_FALSE(form->ApplyBtn->isEnabled());
  EXPECT_EQ(form->palette().color(QPalette::Window), form->palette().color(QPalette::ToolTipBase));
}

TEST_F(ConfigFormTest, ClearThenApplyFlagsTheRecordAndSkipsTheChecks) {
  for (bool esp : {false, true}) {
    SCOPED_TRACE(esp ? "ESP" : "CF");
    show(esp);
    form->ClearBtnClick();
    // The ESP dialog clears to zeros, the ColdFire dialog to $FF.
    EXPECT_EQ(text("CANRxIDEdit"), esp ? "00000000" : "7FFFFFFF");
    // Filling with $FF gives 7FFFFFFF in the edit with the extended box checked, the top bit being
    // shown by the box.
    EXPECT_EQ(form->cbCANRxExtended->isChecked(), !esp);
    EXPECT_TRUE(form->IsChanged(form->IpAddressEdit));
    EXPECT_TRUE(form->ApplyBtn->isEnabled());
    const TQX_FlashVariables rec = applyOk();
    EXPECT_TRUE(rec.SpecialFlag);
    // After Clear all nine lower flags, 0x01FF, are set, and the cleared record skips the input
    // checks.
    EXPECT_EQ(rec.ChangedFlags & 0x01FF, 0x01FF);
    EXPECT_EQ(rec.IPAddress, "");
    // Undo brings the device's record back, unmarked, and hands it over.
    form->UndoConfigBtnClick();
    EXPECT_EQ(text("CANRxIDEdit"), "00000123");
    EXPECT_FALSE(form->IsChanged(form->IpAddressEdit));
    EXPECT_FALSE(form->ApplyBtn->isEnabled());
    EXPECT_FALSE(form->UndoConfigBtn->isEnabled());
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back().IPAddress, "192.168.1.5");
    EXPECT_FALSE(applyOk().SpecialFlag);
  }
}

TEST_F(ConfigFormTest, FeatureBoxesFillBaudRateAndMirrorTheAddressChoice) {
  show(true);
  TQX_FlashVariables r = UsbRecord(true);
  r.HardFeature = 0x0020;  // CAN only
  r.HardFeature32 = 0x5D000020;
  form->SetConfig(r);
  // Without the serial feature the baud edit is shown empty.
  EXPECT_EQ(text("BaudRateEdit"), "");
  // Checking the serial box fills the empty baud edit with 115200 and marks both.
  form->FHardChecks[3]->click();  // Serial
  EXPECT_EQ(text("BaudRateEdit"), "115200");
  EXPECT_TRUE(form->IsChanged(form->BaudRateEdit));
  EXPECT_TRUE(form->IsChanged(form->FHardLabels[3]));

  EXPECT_TRUE(form->rbDynamicIP->isChecked());
  EXPECT_FALSE(form->IpAddressEdit->isEnabled());
  // Box 6 and the two address buttons mirror each other; the IP edit is enabled only for a static
  // address.
  form->FHardChecks[6]->click();  // static IP
  EXPECT_TRUE(form->rbStaticIP->isChecked());
  EXPECT_TRUE(form->IpAddressEdit->isEnabled());
  EXPECT_TRUE(form->IsChanged(form->LabelStaticIP));
  form->rbDynamicIP->click();
  EXPECT_FALSE(form->FHardChecks[6]->isChecked());
  // Going back to dynamic unchecks box 6 and drops its mark, since it again matches the record.
  EXPECT_FALSE(form->IsChanged(form->FHardLabels[6]));
  form->rbStaticIP->click();
  // 0x0020 from the record, 0x08 from the serial box and 0x40 from static IP give 0x0068.
  EXPECT_EQ(applyOk().HardFeature, 0x0068);

  // Clearing the hardware leaves both hard-feature edits empty, so Apply reports both as missing.
  form->ClearHWBtnClick();
  for (QCheckBox* b : form->FHardChecks) EXPECT_FALSE(b->isChecked());
  EXPECT_EQ(text("HardFeature8_23Edit"), "");
  EXPECT_TRUE(form->rbDynamicIP->isChecked());
  form->ApplyBtnClick();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().first, "Missing input HardFeature32, Missing input ZEB Mode/Interval");
}

TEST_F(ConfigFormTest, SerialNumberDialogSetsSerialAndPassword) {
  show(false);
  TFormSerialNumber serialForm(nullptr, prompt);
  form->SetSerialNumberForm(&serialForm);
  std::string presetSerial, presetPassword;
  // The script stands in for the modal run: it reads what the dialog was preset with, types new
  // values and presses Ok.
  runner.script = [&](QDialog& d) {
    auto& f = static_cast<TFormSerialNumber&>(d);
    presetSerial = f.NumberInput->text().toStdString();
    presetPassword = f.PasswordInput->text().toStdString();
    f.NumberInput->setText(QStringLiteral("CAFE"));
    f.PasswordInput->setText(QStringLiteral("00C0FFEE"));
    f.OkBtnClick();
    return d.result();
  };
  form->SetSerialBtn->click();
  EXPECT_EQ(presetSerial, "1A2B3C4D");
  EXPECT_EQ(presetPassword.size(), 8u);  // the default password of that serial
  // The four hex digits are shown padded to eight: "0000CAFE".
  EXPECT_EQ(form->LabelSerialNumber->text(), QStringLiteral("0000CAFE"));
  EXPECT_EQ(text("PasswordEdit"), "00C0FFEE");
  const TQX_FlashVariables rec = applyOk();
  // Serial number (0x0001) plus password (0x0002) gives 0x0003.
  EXPECT_EQ(rec.ChangedFlags, 0x0003);
  EXPECT_EQ(rec.SerialNumber, 0xCAFEu);
  EXPECT_EQ(rec.Password, 0x00C0FFEEu);

  // Cancelled: nothing changes.
  form->SetConfig(UsbRecord(false));
  // A rejected dialog leaves serial number and password as they were, unmarked.
  runner.script = [](QDialog&) { return QDialog::Rejected; };
  form->SetSerialBtn->click();
  EXPECT_EQ(form->LabelSerialNumber->text(), QStringLiteral("1A2B3C4D"));
  EXPECT_FALSE(form->IsChanged(form->LabelSerialNumber));
}

class ConfigFormIniTest : public ConfigFormTest {
 protected:
  // Each test writes its INI files into its own fresh directory.
  void SetUp() override { dir = testsupport::FreshTestDir(); }
  std::string dir;
};

TEST_F(ConfigFormIniTest, ExportImportRoundTripWithoutPassword) {
  show(true);
  form->PasswordEdit->setFocus();
  form->PasswordEdit->selectAll();
  QTest::keyClicks(form->PasswordEdit, "FEEDBEEF");
  form->CustomerEdit->setFocus();
  form->CustomerEdit->selectAll();
  QTest::keyClicks(form->CustomerEdit, "77");
  form->comboPPIInterval->setCurrentIndex(4);
  form->PPIoffsetEdit->setText(QStringLiteral("12"));
  form->CbPPIuser->click();
  const std::string base = dir + "device";
  // For saving the chooser returns a base name; the dialog adds ".ini", which is where the test
  // reads the file.
  form->ChooseIniFile = [&base](bool save, const std::string&) { return save ? base : std::string(); };
  form->WriteIniBtnClick();
  const std::string file = base + ".ini";
  const std::string content = testsupport::ReadTextFile(file);
  ASSERT_FALSE(content.empty());
  // Neither the typed password nor any key containing "assword" may reach the file.
  EXPECT_EQ(content.find("FEEDBEEF"), std::string::npos);
  EXPECT_EQ(content.find("assword"), std::string::npos);
  EXPECT_NE(content.find("Customer="), std::string::npos);
  TQX_FlashVariables first;
  form->GetConfig(first);

  // Into a dialog showing another device.
  make(true);
  TQX_FlashVariables other = UsbRecord(true);
  other.NickName = "other";
  other.IPAddress = "10.1.1.1";
  other.Customer = 1;
  form->SetConfig(other);
  form->ChooseIniFile = [&file](bool save, const std::string&) { return save ? std::string() : file; };
  form->ReadIniBtnClick();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(text("NickNameEdit"), "lab");
  EXPECT_EQ(text("CustomerEdit"), "00000077");
  EXPECT_EQ(form->comboPPIInterval->currentIndex(), 4);
  EXPECT_TRUE(form->CbPPIuser->isChecked());
  // Imported values that differ from the shown device are marked changed.
  EXPECT_TRUE(form->IsChanged(form->IpAddressEdit));
  EXPECT_TRUE(form->IsChanged(form->CustomerEdit));
  EXPECT_EQ(text("PasswordEdit"), "0BADF00D");  // not in the file: the device's own
  TQX_FlashVariables second;
  form->GetConfig(second);
  EXPECT_EQ(second.IPAddress, first.IPAddress);
  EXPECT_EQ(second.Subnetmask, first.Subnetmask);
  EXPECT_EQ(second.Gateway, first.Gateway);
  EXPECT_EQ(second.CANRxID, first.CANRxID);
  EXPECT_EQ(second.CANTxID, first.CANTxID);
  EXPECT_EQ(second.NickName, first.NickName);
  EXPECT_EQ(second.HardFeature, first.HardFeature);
  EXPECT_EQ(second.HardFeature32, first.HardFeature32);
  EXPECT_EQ(second.Customer, first.Customer);
  EXPECT_EQ(second.ReservedInt9, first.ReservedInt9);
  EXPECT_EQ(second.ReservedString1, first.ReservedString1);
  EXPECT_EQ(second.PPI, first.PPI);
  EXPECT_EQ(second.Password, 0x0BADF00Du);
}

// One bad value rejects the whole file: the IpAddress line before it is not applied either, and
// one mtErr message names the key and file.
TEST_F(ConfigFormIniTest, BadFileChangesNothingMissingPPIGivesDefaults) {
  show(true);
  const std::string bad = dir + "bad.ini";
  testsupport::WriteTextFile(bad, "IpAddress=10.9.9.9\nHardFeature=abc\n");
  form->ChooseIniFile = [&bad](bool, const std::string&) { return bad; };
  form->ReadIniBtnClick();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "Invalid value for HardFeature in " + bad);
  EXPECT_EQ(messages[0].second, mtErr);
  EXPECT_EQ(text("IpAddressEdit"), "192.168.1.5");
  EXPECT_FALSE(form->IsChanged(form->IpAddressEdit));

  messages.clear();
  const std::string noPPI = dir + "noppi.ini";
  // 104 is 0x68, which holds the 0x40 static-IP bit, so the static address button is checked.
  testsupport::WriteTextFile(noPPI, "IpAddress=10.9.9.9\nHardFeature=104\n");
  form->CbPPIuser->click();
  form->comboPPIInterval->setCurrentIndex(2);
  form->ChooseIniFile = [&noPPI](bool, const std::string&) { return noPPI; };
  form->ReadIniBtnClick();
  EXPECT_TRUE(messages.empty());
  // With no PPI entries the import sets the defaults, overwriting the interval and user box
  // changed just before.
  EXPECT_EQ(form->comboPPIInterval->currentText(), QStringLiteral("   1 s"));
  EXPECT_EQ(text("PPIoffsetEdit"), "0");
  EXPECT_FALSE(form->CbPPIuser->isChecked());
  EXPECT_EQ(text("IpAddressEdit"), "10.9.9.9");
  EXPECT_TRUE(form->rbStaticIP->isChecked());

  // A file that cannot be written is reported.
  messages.clear();
  // A path whose folder does not exist cannot be written, which gives one mtErr message.
  form->ChooseIniFile = [this](bool, const std::string&) { return dir + "no/such/folder/x.ini"; };
  form->WriteIniBtnClick();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, mtErr);
}

}  // namespace
