// The configuration dialogs in the main window: bound, placed and saved by
// it, captioned and hidden at every selection, disabled during an update,
// and an applied record written by the next Start Update.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/ui/config_form.h"
#include "tool/ui/update_workflow.h"
#include "transports/usb/usb_device.h"

namespace {

using testsupport::MainFormRig;
using testsupport::MakeEnumeratedUsbDevice;

struct ConfigFormsBench {
  explicit ConfigFormsBench(const std::string& settings = "") {
    rig.create(settings);
    cf = std::make_unique<TConfigFormCF>(nullptr, rig.prompt, rig.runner);
    esp = std::make_unique<TConfigFormESP>(nullptr, rig.prompt, rig.runner);
    rig.form->SetConfigForms(cf.get(), esp.get());
    rig.engine->devices.push_back(MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0"));
    rig.engine->state.updated = true;
    rig.engine->state.HardFeature = 0x0001;
    rig.engine->flash = testsupport::SampleConfigRecord(false);
  }
  ~ConfigFormsBench() { rig.destroy(); }
  bool hasMessage(const std::string& text) const {
    for (int i = 0; i < rig.form->ListBox->count(); ++i)
      if (rig.form->ListBox->item(i)->text().toStdString() == text) return true;
    return false;
  }

  MainFormRig rig;
  std::unique_ptr<TConfigFormCF> cf;
  std::unique_ptr<TConfigFormESP> esp;
};

// Positions are those of dialogs not shown, as at the program's start: a
// shown window's position is the window system's, which confirms a move
// whenever it gets to it and may overwrite a later one.
TEST(MainFormConfigForms, PlacedCaptionedHiddenAndSaved) {
  ConfigFormsBench b("ConfigCF_Left=40\nConfigCF_Top=50\nConfigESP_Left=60\nConfigESP_Top=70\n");
  b.rig.form->LosGehts();
  EXPECT_EQ(b.cf->pos(), QPoint(40, 50));
  EXPECT_EQ(b.esp->pos(), QPoint(60, 70));
  const std::string description = GetDeviceDescription(b.rig.engine->devices[0].get());
  EXPECT_EQ(b.cf->windowTitle().toStdString(), "ZEB Configuration: " + description);
  EXPECT_EQ(b.esp->windowTitle().toStdString(), "ZEB2 Configuration: " + description);
  // Messages of a dialog go to the window's list.
  b.cf->FOnMessage("from the dialog", mtOk);
  EXPECT_TRUE(b.hasMessage("from the dialog"));

  b.cf->move(111, 122);
  b.esp->move(133, 144);
  b.rig.form->SaveSettings();
  const std::string saved = testsupport::ReadTextFile(b.rig.settingsFile);
  for (const char* line : {"ConfigCF_Left=111", "ConfigCF_Top=122", "ConfigESP_Left=133", "ConfigESP_Top=144"})
    EXPECT_NE(saved.find(line), std::string::npos) << line;

  // Every selection hides both.
  b.cf->show();
  b.esp->show();
  b.rig.form->ListDevices();
  EXPECT_FALSE(b.cf->isVisible());
  EXPECT_FALSE(b.esp->isVisible());
}

TEST(MainFormConfigForms, NoPositionsWhereTheWindowSystemTellsNone) {
  const std::string stored = "ConfigCF_Left=40\nConfigCF_Top=50\nConfigESP_Left=60\nConfigESP_Top=70\n";
  MainFormRig rig;
  rig.windowPositions = false;
  rig.create(stored);
  TConfigFormCF cf(nullptr, rig.prompt, rig.runner);
  TConfigFormESP esp(nullptr, rig.prompt, rig.runner);
  cf.move(5, 6);
  rig.form->SetConfigForms(&cf, &esp);
  rig.form->LosGehts();
  EXPECT_EQ(cf.pos(), QPoint(5, 6));
  cf.move(111, 122);
  rig.form->SaveSettings();
  const std::string saved = testsupport::ReadTextFile(rig.settingsFile);
  EXPECT_NE(saved.find("ConfigCF_Left=40"), std::string::npos);
  EXPECT_EQ(saved.find("ConfigCF_Left=111"), std::string::npos);
  rig.destroy();
}

TEST(MainFormConfigForms, AppliedRecordIsWrittenByStartUpdate) {
  ConfigFormsBench b;
  TMainForm& f = *b.rig.form;
  f.LosGehts();
  ASSERT_EQ(b.rig.selected(), "USB: USB: AA01");
  // Nothing in the window passes the dialog a record; the test does.
  b.cf->SetConfig(b.rig.engine->FlashVariables());
  b.cf->NickNameEdit->setFocus();
  b.cf->NickNameEdit->selectAll();
  QTest::keyClicks(b.cf->NickNameEdit, "bench 7");
  b.cf->ApplyBtn->click();
  EXPECT_TRUE(f.cbUpdateConfiguration->isChecked());
  EXPECT_EQ(f.gbChangeConfig->palette().color(QPalette::Window), b.cf->palette().color(QPalette::ToolTipBase));

  // With a firmware file too: the dialogs are disabled while the engine runs.
  const std::string file = b.rig.dir + "ZEB_fw.s19";
  testsupport::WriteTextFile(file, "S0030000FC\n");
  f.cbUpdateFirmware->click();
  f.UpdateWorkflow->ChooseFile = [file](int, const std::string&) { return file; };
  f.BrowseBtn->click();
  bool enabledDuringUpdate = true;
  b.rig.engine->onUpdate = [&] {
    enabledDuringUpdate = b.cf->gbConfig->isEnabled() || b.esp->gbIP->isEnabled();
  };
  f.StartBtn->click();
  EXPECT_EQ(b.rig.engine->count("SetFlashVariables"), 1);
  EXPECT_EQ(b.rig.engine->written.ChangedFlags, 0x0100);
  EXPECT_EQ(b.rig.engine->written.NickName, "bench 7");
  EXPECT_EQ(b.rig.engine->written.CANRxID, 0x80000123u);
  EXPECT_TRUE(b.hasMessage("Firmware configuration set"));
  EXPECT_FALSE(enabledDuringUpdate);
  EXPECT_TRUE(b.cf->gbConfig->isEnabled());
  EXPECT_TRUE(b.esp->gbIP->isEnabled());
  EXPECT_EQ(f.UpdateWorkflow->FFlashVariablesOut.ChangedFlags, 0);
  EXPECT_FALSE(f.UpdateWorkflow->FConfigFromDialog);
}

TEST(MainFormConfigForms, SelectionDropsAnAppliedRecord) {
  ConfigFormsBench b;
  TMainForm& f = *b.rig.form;
  f.LosGehts();
  b.cf->SetConfig(b.rig.engine->FlashVariables());
  b.cf->FHardChecks[2]->click();
  b.cf->ApplyBtn->click();
  ASSERT_TRUE(f.UpdateWorkflow->FConfigFromDialog);
  b.cf->show();
  f.ListDevices();
  EXPECT_FALSE(f.UpdateWorkflow->FConfigFromDialog);
  EXPECT_EQ(f.UpdateWorkflow->FFlashVariablesOut.ChangedFlags, 0);
  EXPECT_FALSE(b.cf->isVisible());
  // The panel's own record is written again.
  f.cbUpdateConfiguration->click();
  f.StartBtn->click();
  EXPECT_EQ(b.rig.engine->written.ChangedFlags, 0);
}

}  // namespace
