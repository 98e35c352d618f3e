// Pictures of the main window written into the build tree (screenshots/)
// for a person to look at: a device selected (main_window.png), with a check
// that every shown control lies inside its group and the window with a size
// of its own; the configuration panel with changed values in red
// (config_changed.png); the message list and progress bar after an update
// (update_done.png). Run under Xvfb when the build found xvfb-run.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTest>

#include "tests/support/qt/ui_pump.h"
#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/ui/config_panel.h"
#include "tool/ui/update_workflow.h"
#include "transports/usb/usb_device.h"

namespace {

using testsupport::MainFormRig;

// Saves the picture as screenshots/name and checks it is not blank (more
// than a handful of colours).
QImage SaveShot(const QPixmap& shot, const char* name) {
  const QString dir = QStringLiteral(TRELVOR_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  const QString file = dir + QStringLiteral("/") + QString::fromUtf8(name);
  EXPECT_TRUE(shot.save(file, "PNG")) << file.toStdString();
  std::printf("screenshot: %s\n", file.toStdString().c_str());
  const QImage img = shot.toImage();
  QSet<QRgb> colours;
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
  EXPECT_GT(colours.size(), 8) << name;
  return img;
}

// Pixels of pure-ish red (changed values, error lines) in the picture.
int RedPixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      n += c.red() > 180 && c.green() < 90 && c.blue() < 90;
    }
  return n;
}

// A ColdFire device with its configuration read, the window tall enough
// that nothing scrolls away.
void ShowColdFireWithConfig(MainFormRig& rig) {
  rig.create();
  rig.engine->devices = {testsupport::MakeEnumeratedUsbDevice("1A2B3C4D", "/dev/ttyACM0")};
  auto& st = rig.engine->state;
  st.FVersionString = "VERSION ZEB: 70 U CF 20240326";
  st.FVersionSerialNumber = 0x1A2B3C4D;
  st.FFWVersionString = "70 20240326";
  st.FFirmwareVersion = 70;
  st.HardFeature = 0x01;
  st.updated = true;
  rig.engine->flash = testsupport::SampleConfigRecord(false);
  TMainForm& f = *rig.form;
  f.show();
  f.LosGehts();
  const QSize content = f.ScrollArea->widget()->sizeHint();
  f.resize(std::max(f.width(), content.width()), content.height() + f.menuBar()->sizeHint().height() + 8);
}

TEST(MainWindowScreenshot, ChangedValuesInRed) {
  MainFormRig rig;
  ShowColdFireWithConfig(rig);
  TMainForm& f = *rig.form;
  tool::TConfigPanel& p = *f.ConfigPanel;
  testsupport::PumpEventsFor(std::chrono::milliseconds(100));
  const int redBefore = RedPixels(f.gbChangeConfig->grab().toImage());
  // Typed by the user: the edits mark themselves.
  p.CFIpAddressEdit->clear();
  QTest::keyClicks(p.CFIpAddressEdit, "10.0.0.77");
  p.NickNameEdit->clear();
  QTest::keyClicks(p.NickNameEdit, "bench 2");
  f.cbUpdateConfiguration->click();
  testsupport::PumpEventsFor(std::chrono::milliseconds(200));
  ASSERT_TRUE(tool::TConfigPanel::IsRed(p.CFIpAddressEdit));
  ASSERT_TRUE(tool::TConfigPanel::IsRed(p.NickNameEdit));
  const QImage img = SaveShot(f.grab(), "config_changed.png");
  EXPECT_GT(RedPixels(f.gbChangeConfig->grab().toImage()), redBefore + 50);
  EXPECT_GT(RedPixels(img), 50);
}

TEST(MainWindowScreenshot, MessagesAndProgressAfterAnUpdate) {
  MainFormRig rig;
  ShowColdFireWithConfig(rig);
  TMainForm& f = *rig.form;
  const std::string file = rig.dir + "ZEB_fw.s19";
  testsupport::WriteTextFile(file, "S0030000FC\n");
  // The engine's messages and progress as a transfer sends them.
  rig.engine->onUpdate = [&] {
    auto& e = *rig.engine;
    e.OnMessage(std::string(61, '*'), mtInfo);
    e.OnMessage("Connected to USB: USB: 1A2B3C4D", mtInfo);
    e.OnMessage("Update Firmware...", mtInfo);
    e.OnProgress(tpt_SetPosition, 0, "");
    e.OnProgress(tpt_SetMax, 412, "kB");
    for (int i = 0; i < 412; i += 32) e.OnProgress(tpt_StepBy, 32, "");
    e.OnMessage("Please check the device's power supply", mtWarning);
    e.OnMessage("Programming finished", mtInfo);
    e.OnMessage("Disconnected from USB: USB: 1A2B3C4D", mtInfo);
  };
  rig.engine->setFlashResult = -3;  // the configuration write failed, the firmware went on
  f.cbUpdateConfiguration->click();
  f.cbUpdateFirmware->click();
  f.UpdateWorkflow->ChooseFile = [file](int, const std::string&) { return file; };
  f.BrowseBtn->click();
  f.StartBtn->click();
  testsupport::PumpEventsFor(std::chrono::milliseconds(200));
  ASSERT_EQ(f.ProgressBar->value(), 412);
  EXPECT_EQ(f.LabelProgressMax->text().toStdString(), "max=412 kB");
  const QImage img = SaveShot(f.grab(), "update_done.png");
  EXPECT_GT(RedPixels(f.ListBox->viewport()->grab().toImage()), 20);  // the error line
}

TEST(MainWindowScreenshot, DeviceSelected) {
  MainFormRig rig;
  rig.create("FileCount=1\nFile_0=/srv/firmware/ZEB2_V7.s19\n");
  rig.engine->devices = {testsupport::MakeEnumeratedUsbDevice("1A2B3C4D", "/dev/ttyACM0")};
  auto& st = rig.engine->state;
  st.FVersionString = "VERSION ZEB: 70 U CF 20240326";
  st.FVersionSerialNumber = 0x1A2B3C4D;
  st.FFWVersionString = "70 20240326";
  st.FVersionIPString = "192.168.0.5";
  st.FVersionFeature = 0x0003;
  st.FFirmwareVersion = 40;  // shows the start warning
  st.HardFeature = 0x03;
  st.updated = true;
  rig.engine->hardFeatureText = "ZEB, ULM";
  TMainForm& f = *rig.form;
  f.show();
  f.LosGehts();
  f.AddMessage("Firmware version: ZEB: 70 U CF 20240326", mtOk);
  f.AddMessage("Please retry: click refresh button", mtWarning);
  // Tall enough that nothing scrolls away.
  const QSize content = f.ScrollArea->widget()->sizeHint();
  f.resize(std::max(f.width(), content.width()), content.height() + f.menuBar()->sizeHint().height() + 8);
  testsupport::PumpEventsFor(std::chrono::milliseconds(300));

  ASSERT_EQ(rig.selected(), "USB: USB: 1A2B3C4D");
  SaveShot(f.grab(), "main_window.png");

  // Every shown control: a size of its own, inside its parent and the window.
  const QRect window = f.rect();
  for (QWidget* w : f.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&f) || w->objectName().isEmpty() || w->objectName().startsWith(QStringLiteral("qt_")))
      continue;
    if (w->isWindow()) continue;
    const std::string name = w->objectName().toStdString();
    EXPECT_GT(w->width(), 0) << name;
    EXPECT_GT(w->height(), 0) << name;
    const QRect inWindow(w->mapTo(&f, QPoint(0, 0)), w->size());
    EXPECT_TRUE(window.contains(inWindow)) << name << " at " << inWindow.x() << "," << inWindow.y() << " "
                                            << inWindow.width() << "x" << inWindow.height();
    if (QWidget* p = w->parentWidget(); p && !p->isWindow()) {
      EXPECT_TRUE(p->rect().contains(w->geometry())) << name << " outside " << p->objectName().toStdString();
    }
  }
  // Labels show their whole text.
  for (QLabel* l : f.findChildren<QLabel*>()) {
    if (l->isVisibleTo(&f) && !l->wordWrap()) {
      EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << l->objectName().toStdString();
    }
  }
}

}  // namespace
