// The configuration panel's widgets, offscreen: key filters, change marks,
// Escape, the ESP display defaults, the group layout and pasted text.
#include "tool/ui/config_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <memory>

#include "tests/support/tool/sample_config_record.h"

namespace {

using tool::TConfigPanel;

using testsupport::SampleConfigRecord;

// Builds the panel inside a 600 x 900 host widget with its own special label and a three-item
// RefError combo, so hardSpecialIndex runs from 0 to 2. The two callbacks only count beeps and
// update requests for the tests to check.
class ConfigPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<QWidget>();
    host->resize(600, 900);
    panelWidget = new QWidget(host.get());
    auto* label = new QLabel(QStringLiteral("Special"), panelWidget);
    label->setObjectName(QStringLiteral("LabelHardSpecial"));
    auto* combo = new QComboBox(panelWidget);
    combo->addItems({QStringLiteral("RefError=off"), QStringLiteral("RefError=1"), QStringLiteral("RefError=2")});
    panel = new TConfigPanel(panelWidget, label, combo, false, -1, [this] { ++beeps; }, [this] { ++wantUpdate; });
    host->show();
  }
  // Lays the panel out for the device kind and fw, then fills it from the sample record, the order
  // every test here uses.
  void show(bool esp, int fw = 120) {
    const TQX_FlashVariables r = SampleConfigRecord(esp);
    panel->Layout(esp, fw, r);
    panel->DisplayConfig(r);
  }

  std::unique_ptr<QWidget> host;
  QWidget* panelWidget = nullptr;
  TConfigPanel* panel = nullptr;
  int beeps = 0;
  int wantUpdate = 0;
};

// Each row starts from known, unmarked text and types one key. A refused key beeps and leaves the
// text. An accepted one is inserted or replaced (a comma in the IP edit becomes a dot) and marks
// the edit red.
TEST_F(ConfigPanelTest, KeyFiltersAcceptReplaceOrRefuse) {
  show(false);
  struct {
    QLineEdit* TConfigPanel::*edit;
    const char* start;
    char key;
    const char* text;  // after the key
    int beeps;
  } rows[] = {
      {&TConfigPanel::CFIpAddressEdit, "10", ',', "10.", 0},
      {&TConfigPanel::CFIpAddressEdit, "10", '5', "105", 0},
      {&TConfigPanel::CFIpAddressEdit, "10", 'a', "10", 1},
      {&TConfigPanel::CANRxIDEdit, "1", 'f', "1f", 0},
      {&TConfigPanel::CANRxIDEdit, "1", 'G', "1", 1},
      {&TConfigPanel::NickNameEdit, "a", ':', "a", 1},
      {&TConfigPanel::NickNameEdit, "a", ',', "a", 1},
      {&TConfigPanel::NickNameEdit, "a", ' ', "a ", 0},
      {&TConfigPanel::HostNameEdit, "a", '-', "a-", 0},
      {&TConfigPanel::HostNameEdit, "a", '_', "a", 1},
      {&TConfigPanel::BaudRateEdit, "9", '6', "96", 0},
      {&TConfigPanel::BaudRateEdit, "9", '-', "9", 1},
  };
  for (const auto& row : rows) {
    QLineEdit* e = panel->*row.edit;
    SCOPED_TRACE(e->objectName().toStdString() + " " + row.key);
    e->setEnabled(true);
    e->setText(QString::fromLatin1(row.start));
    // Clears any mark left from setup, so the check below sees only what the key did.
    TConfigPanel::SetRed(e, false);
    beeps = 0;
    QTest::keyClick(e, row.key);
    EXPECT_EQ(e->text().toStdString(), row.text);
    EXPECT_EQ(beeps, row.beeps);
    EXPECT_EQ(TConfigPanel::IsRed(e), row.beeps == 0);  // an accepted key marks the change
  }
}

// Typing a digit and toggling the extended box mark both the ID edit and the CAN label. Escape in
// the edit must undo both, back to the displayed 00000123 with the box checked, so GetConfig then
// reports no changed field.
TEST_F(ConfigPanelTest, EscapeInChangedCanEditRestoresIdAndBox) {
  show(false);
  QTest::keyClicks(panel->CANRxIDEdit, "7");
  panel->cbCANRxExtended->click();
  ASSERT_TRUE(TConfigPanel::IsRed(panel->CANRxIDEdit));
  ASSERT_TRUE(TConfigPanel::IsRed(panel->LabelCAN1));
  QTest::keyClick(panel->CANRxIDEdit, Qt::Key_Escape);
  EXPECT_EQ(panel->CANRxIDEdit->text().toStdString(), "00000123");
  EXPECT_TRUE(panel->cbCANRxExtended->isChecked());
  EXPECT_FALSE(TConfigPanel::IsRed(panel->CANRxIDEdit));
  EXPECT_FALSE(TConfigPanel::IsRed(panel->LabelCAN1));
  std::string err;
  TQX_FlashVariables rec = SampleConfigRecord(false);
  panel->GetConfig(err, rec);
  EXPECT_EQ(rec.ChangedFlags, 0);
}

// An ESP record with an empty nickname and a baud field of 0 shows the default host name and
// 115200, both already marked red. GetConfig therefore writes them without any typing, and 115200
// is stored as 1152.
TEST_F(ConfigPanelTest, EspDefaultsForEmptyHostNameAndZeroBaud) {
  TQX_FlashVariables r = SampleConfigRecord(true);
  r.NickName = "";
  r.ReservedInt9 = 0;
  panel->Layout(true, 120, r);
  panel->DisplayConfig(r);
  EXPECT_EQ(panel->HostNameEdit->text().toStdString(), tool::kDefaultHostName);
  EXPECT_TRUE(TConfigPanel::IsRed(panel->HostNameEdit));
  EXPECT_EQ(panel->BaudRateEdit->text().toStdString(), "115200");
  EXPECT_TRUE(TConfigPanel::IsRed(panel->BaudRateEdit));
  EXPECT_EQ(wantUpdate, 2);
  std::string err;
  panel->GetConfig(err, r);
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.NickName, tool::kDefaultHostName);
  EXPECT_EQ(r.ReservedInt9, 1152u);
  EXPECT_EQ(r.ChangedFlags, flashcfg::kChangedNickName | flashcfg::kChangedReservedInt9);
}

// With fw 113 and a feature word of 0, the CAN, serial and PPI groups stay hidden, and
// IpAddressEdit points at whichever IP edit the device kind uses.
TEST_F(ConfigPanelTest, GroupsShownPerDeviceAndStackedWithoutGaps) {
  TQX_FlashVariables esp = SampleConfigRecord(true);
  esp.HardFeature = 0x0000;  // no CAN, no serial
  panel->Layout(true, 113, esp);
  panel->DisplayConfig(esp);
  EXPECT_FALSE(panel->gbCAN->isVisible());
  EXPECT_FALSE(panel->ESPgbSerial->isVisible());
  EXPECT_TRUE(panel->ESPgbHard->isVisible());
  EXPECT_FALSE(panel->ESPgbPPI->isVisible());
  EXPECT_EQ(panel->IpAddressEdit, panel->ESPIpAddressEdit);

  show(false);
  EXPECT_TRUE(panel->gbCAN->isVisible());
  EXPECT_TRUE(panel->CFgbIP->isVisible());
  EXPECT_FALSE(panel->ESPgbIP->isVisible());
  EXPECT_EQ(panel->IpAddressEdit, panel->CFIpAddressEdit);
  // Once laid out, the visible groups stack from the top with no gap. Each starts one pixel below
  // the previous bottom, and the panel ends 8 pixels below the last.
  panelWidget->adjustSize();
  QApplication::processEvents();
  QGroupBox* order[] = {panel->CFgbIP, panel->CFgbNickName, panel->gbCAN};
  EXPECT_EQ(order[0]->geometry().top(), 0);
  for (int i = 1; i < 3; ++i) EXPECT_EQ(order[i]->geometry().top(), order[i - 1]->geometry().bottom() + 1);
  EXPECT_EQ(panelWidget->height(), order[2]->geometry().bottom() + 1 + 8);
}

// Pasting skips the key filter but still marks the edit. GetConfig must then refuse the text, keep
// the record's nickname "lab" with no flags, and move focus to the bad edit.
TEST_F(ConfigPanelTest, PastedHostNameIsCheckedAndWritesNothing) {
  show(true);
  QApplication::clipboard()->setText(QStringLiteral("bad name"));
  panel->HostNameEdit->selectAll();
  panel->HostNameEdit->paste();
  ASSERT_TRUE(TConfigPanel::IsRed(panel->HostNameEdit));
  std::string err;
  TQX_FlashVariables rec = SampleConfigRecord(true);
  panel->GetConfig(err, rec);
  EXPECT_EQ(err, "Invalid input ZEB2 host name: bad name");
  EXPECT_EQ(rec.ChangedFlags, 0);
  EXPECT_EQ(rec.NickName, "lab");
  EXPECT_EQ(host->focusWidget(), panel->HostNameEdit);
}

// The sample ESP record uses a dynamic address, so its IP edit starts disabled. Clicking Static
// enables it and marks the label, and GetConfig sets only the feature flag, giving bit 0x40 in
// 0x0068 and a top byte of 0x5D.
TEST_F(ConfigPanelTest, RadioChangeMarksLabelAndEnablesAddresses) {
  show(true);
  EXPECT_FALSE(panel->ESPIpAddressEdit->isEnabled());  // dynamic address
  panel->rbStaticIP->click();
  EXPECT_TRUE(panel->ESPIpAddressEdit->isEnabled());
  EXPECT_TRUE(TConfigPanel::IsRed(panel->LabelStaticIP));
  std::string err;
  TQX_FlashVariables rec = SampleConfigRecord(true);
  panel->GetConfig(err, rec);
  EXPECT_EQ(err, "");
  EXPECT_EQ(rec.ChangedFlags, flashcfg::kChangedHardFeature);
  EXPECT_EQ(rec.HardFeature, 0x0068);
  EXPECT_EQ(rec.HardFeature32, 0x5D000068u);
}

}  // namespace
