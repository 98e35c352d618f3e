// Pictures of both configuration dialogs with changed (red) values, written
// into the build tree (screenshots/config_form_cf_<screen size>.png,
// config_form_esp_...) for a person to look at. Also checks that no shown
// control of a dialog is cut off and that changed values are drawn red.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>

#include "tests/support/qt/pixels.h"
#include "tests/support/qt/ui_pump.h"
#include "tests/support/tool/fake_prompt.h"
#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/screenshot_checks.h"
#include "tool/ui/config_form.h"

namespace {

void TypeInto(QLineEdit* e, const char* text) {
  e->setFocus();
  e->selectAll();
  QTest::keyClicks(e, QString::fromLatin1(text));
}

TEST(ConfigFormsScreenshot, ChangedValuesInRed) {
  testsupport::FakePrompt prompt;
  testsupport::FakeModalRunner runner;
  for (bool esp : {false, true}) {
    SCOPED_TRACE(esp ? "ESP" : "CF");
    std::unique_ptr<TConfigForm> form;
    if (esp)
      form = std::make_unique<TConfigFormESP>(nullptr, prompt, runner);
    else
      form = std::make_unique<TConfigFormCF>(nullptr, prompt, runner);
    TQX_FlashVariables rec = testsupport::SampleConfigRecord(esp);
    rec.SerialNumber = 0x1A2B3C4D;
    rec.PasswordEnabled = true;
    rec.Password = 0x0BADF00D;
    form->SetConfig(rec);
    form->UpdateCaption("USB: 1A2B3C4D");
    form->show();
    testsupport::PumpEventsFor(std::chrono::milliseconds(100));
    const int redBefore =
        testsupport::RedPixels(screenshots::SaveShot(form->grab(), esp ? "config_form_esp_unchanged" : "config_form_cf_unchanged"));
    if (esp) form->rbStaticIP->click();
    TypeInto(form->IpAddressEdit, "10,0,0,7");
    TypeInto(form->CANTxIDEdit, "2A0");
    form->FHardChecks[2]->click();
    if (esp) {
      TypeInto(form->NickNameEdit, "zeb-lab-7");
      TypeInto(form->CustomerEdit, "77");
      form->CbPPIuser->click();
    } else {
      TypeInto(form->NickNameEdit, "Lab bench 7");
    }
    testsupport::PumpEventsFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(form->ApplyBtn->isEnabled());
    const int redAfter = testsupport::RedPixels(screenshots::SaveShot(form->grab(), esp ? "config_form_esp" : "config_form_cf"));
    EXPECT_GT(redAfter, redBefore + 50);
    // No control of the program shows them: how they fit a screen is not
    // asked.
    screenshots::ExpectReachableAndUncut(*form);
  }
}

}  // namespace
