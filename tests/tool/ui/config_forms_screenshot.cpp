// Pictures of both configuration dialogs with changed (red) values, written
// into the build tree (screenshots/config_form_cf.png, config_form_esp.png)
// for a person to look at. Also checks that no shown control of a dialog is
// cut off by it and that changed values are drawn red.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/qt/ui_pump.h"
#include "tests/support/tool/fake_prompt.h"
#include "tests/support/tool/sample_config_record.h"
#include "tool/ui/config_form.h"

namespace {

// Saves the dialog's picture and gives the number of red pixels in it.
int SaveAndCountRed(TConfigForm& form, const char* fileName) {
  const QPixmap shot = form.grab();
  const QString dir = QStringLiteral(TRELVOR_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  const QString file = dir + QLatin1Char('/') + QLatin1String(fileName);
  EXPECT_TRUE(shot.save(file, "PNG")) << file.toStdString();
  std::printf("screenshot: %s\n", file.toStdString().c_str());
  const QImage img = shot.toImage();
  int red = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
    }
  return red;
}

void ExpectNothingCutOff(TConfigForm& form) {
  const QRect inside = form.rect();
  for (QWidget* w : form.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&form) || w->objectName().isEmpty() || w->objectName().startsWith(QStringLiteral("qt_")))
      continue;
    const QRect r(w->mapTo(&form, QPoint(0, 0)), w->size());
    EXPECT_TRUE(inside.contains(r)) << w->objectName().toStdString();
    EXPECT_FALSE(r.isEmpty()) << w->objectName().toStdString();
  }
  for (QLabel* l : form.findChildren<QLabel*>()) {
    if (l->isVisibleTo(&form) && !l->wordWrap()) {
      EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << l->objectName().toStdString();
    }
  }
}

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
    const int redBefore = SaveAndCountRed(*form, esp ? "config_form_esp_unchanged.png" : "config_form_cf_unchanged.png");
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
    const int redAfter = SaveAndCountRed(*form, esp ? "config_form_esp.png" : "config_form_cf.png");
    EXPECT_GT(redAfter, redBefore + 50);
    ExpectNothingCutOff(*form);
  }
}

}  // namespace
