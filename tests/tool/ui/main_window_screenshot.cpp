// A picture of the main window with a device selected, written into the
// build tree (screenshots/main_window.png) for a person to look at, and a
// check that every shown control lies inside its group and the window with a
// size of its own. Run under Xvfb when the build found xvfb-run.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QScrollArea>
#include <QSet>

#include "tests/support/qt/ui_pump.h"
#include "tests/tool/ui/main_form_rig.h"
#include "transports/usb/usb_device.h"

namespace {

using testsupport::MainFormRig;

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
  const QPixmap shot = f.grab();
  const QString dir = QStringLiteral(TRELVOR_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  const QString file = dir + QStringLiteral("/main_window.png");
  ASSERT_TRUE(shot.save(file, "PNG")) << file.toStdString();
  std::printf("screenshot: %s\n", file.toStdString().c_str());

  // Not blank: more than a handful of colours.
  const QImage img = shot.toImage();
  QSet<QRgb> colours;
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
  EXPECT_GT(colours.size(), 8);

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
