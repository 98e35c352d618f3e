// The main window on the firmware engine itself: a selection reads the
// version of an emulated device over USB (CDC on a pseudo-terminal) and over
// the network (loopback); a silent device leaves the window responsive and
// ends the read with its time-out. Real time: labelled slow.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QTimer>

#include "tests/support/fake_net_device.h"
#include "tests/support/usb_emulator.h"
#include "tests/tool/ui/emulated_usb.h"
#include "tests/tool/ui/main_form_rig.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_settings.h"

namespace {

using testsupport::MainFormRig;
using testsupport::ScopedEmulatedUsb;

bool Listed(const TMainForm& f, const std::string& text) {
  for (int i = 0; i < f.ListBox->count(); ++i)
    if (f.ListBox->item(i)->text().toStdString() == text) return true;
  return false;
}

TEST(MainFormEngine, SelectionReadsTheVersionOverUsb) {
  testsupport::UsbEmulator dev({.firmwareVersion = 70, .serialNumber = 0x1A2B3C4D, .dataIntervalMs = 0});
  MainFormRig rig;
  ScopedEmulatedUsb usb(dev, "1A2B3C4D");
  rig.realEngine = true;
  rig.create();
  rig.form->LosGehts();
  EXPECT_EQ(rig.selected(), "USB: USB: 1A2B3C4D");
  EXPECT_EQ(rig.form->LabelFirmware->text().left(2).toStdString(), "70");
  EXPECT_EQ(rig.form->LabelSerialNumber->text().toStdString(), "1A2B3C4D");
  EXPECT_TRUE(rig.form->gbFile->isEnabled());
  EXPECT_GE(dev.countCommand("\x81"), 1);
  EXPECT_FALSE(rig.form->Busy());
}

TEST(MainFormEngine, SelectionReadsTheVersionOverTheNetwork) {
  MissingDisconnects().Clear();
  auto o = testsupport::FakeNetDevice::Options::at("127.0.0.5");
  o.version = std::string("p\x01", 2) + "VERSION ZEB: 45 CF 20230101 end / 230101.0A / 0012A3F4 / x";
  testsupport::FakeNetDevice dev(o);
  ASSERT_TRUE(dev.start());
  const uint16_t previousPort = NetworkDefaultManagementPort();
  SetNetworkDefaultManagementPort(dev.port());
  {
    MainFormRig rig;
    rig.realEngine = true;
    // The emulator's CONNECT answer may come later than 100 ms on a loaded
    // machine; what is read is under test here, not that window.
    rig.netTimings.ConnectReplyMs = 5000;
    rig.create("IPCount=1\nIP_0=127.0.0.5\nIP=127.0.0.5\n");
    rig.form->LosGehts();
    EXPECT_EQ(rig.selected(), "IP: 127.0.0.5");
    EXPECT_EQ(rig.form->LabelFirmware->text().left(2).toStdString(), "45");
    EXPECT_TRUE(Listed(*rig.form, "Firmware version: ZEB: 45 CF 20230101 end / 230101.0A / 0012A3F4 / x"));
    EXPECT_TRUE(rig.form->gbFile->isEnabled());
    EXPECT_EQ(rig.networkMade, 1);
  }
  SetNetworkDefaultManagementPort(previousPort);
  EXPECT_TRUE(dev.violations().empty());
  MissingDisconnects().Clear();
}

TEST(MainFormEngine, SilentDeviceLeavesTheWindowResponsive) {
  testsupport::UsbEmulator dev({.firmwareVersion = 70, .serialNumber = 0x1A2B3C4D, .dataIntervalMs = 0});
  dev.setCommandHandler([](testsupport::UsbEmulator&, const testsupport::UsbEmulator::Command& c) {
    return c.bytes == "\x81";  // never answers the version command
  });
  MainFormRig rig;
  ScopedEmulatedUsb usb(dev, "1A2B3C4D");
  rig.realEngine = true;
  rig.create();
  rig.form->show();
  // Window events go on while the engine waits: a timer keeps firing.
  int busyTicks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { busyTicks += rig.form->Busy() ? 1 : 0; });
  timer.start(10);
  rig.form->LosGehts();
  EXPECT_GE(busyTicks, 1);  // window events ran inside the read
  // The transport finds the device silent and the read ends with its error.
  EXPECT_TRUE(Listed(*rig.form, "Hardware fault: Reading firmware version NOT possible"));
  EXPECT_EQ(rig.form->LabelFirmware->text().toStdString(), "-");
  EXPECT_FALSE(rig.form->Busy());
  EXPECT_TRUE(rig.form->gbSelectDevice->isEnabled());
}

}  // namespace
