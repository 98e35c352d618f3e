// The main window on the firmware engine itself: a selection reads the
// version of an emulated device over USB (CDC on a pseudo-terminal) and over
// the network (loopback), showing the controls of old ColdFire firmware only
// once the read has told them; a silent device leaves the window responsive
// and ends the read with its time-out. Real time: labelled slow.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "tests/support/fake_net_device.h"
#include "tests/support/usb_emulator.h"
#include "tests/tool/ui/emulated_usb.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/engine/flash_variables.h"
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

// An emulated network device at 127.0.0.5 on the default management port,
// and a window on the firmware engine that remembers its address.
struct WindowOnNetworkDevice {
  explicit WindowOnNetworkDevice(const testsupport::FakeNetDevice::Options& o) : dev(o) {
    MissingDisconnects().Clear();
    // The store's texts: an ESP store without them makes the read wait.
    dev.setStoreString(flashcfg::kKeyNickName, "zeb-lab");
    dev.setStoreString(flashcfg::kKeyReservedString1, "-");
    EXPECT_TRUE(dev.start());
    previousPort = NetworkDefaultManagementPort();
    SetNetworkDefaultManagementPort(dev.port());
    rig.realEngine = true;
    // The emulator's CONNECT answer may come later than 100 ms on a loaded
    // machine; what is read is under test here, not that window.
    rig.netTimings.ConnectReplyMs = 5000;
    rig.create("IPCount=1\nIP_0=127.0.0.5\nIP=127.0.0.5\n");
  }
  ~WindowOnNetworkDevice() {
    rig.destroy();
    SetNetworkDefaultManagementPort(previousPort);
    MissingDisconnects().Clear();
  }

  testsupport::FakeNetDevice dev;
  MainFormRig rig;
  uint16_t previousPort = 0;
};

std::string ColdFireVersion(int firmware) {
  return std::string("p\x01", 2) + "VERSION ZEB: " + std::to_string(firmware) +
         " CF 20230101 end / 230101.0A / 0012A3F4 / x";
}

TEST(MainFormEngine, SelectionReadsTheVersionOverTheNetwork) {
  auto o = testsupport::FakeNetDevice::Options::at("127.0.0.5");
  o.version = ColdFireVersion(45);
  WindowOnNetworkDevice t(o);
  t.rig.form->LosGehts();
  EXPECT_EQ(t.rig.selected(), "IP: 127.0.0.5");
  EXPECT_EQ(t.rig.form->LabelFirmware->text().left(2).toStdString(), "45");
  EXPECT_TRUE(Listed(*t.rig.form, "Firmware version: ZEB: 45 CF 20230101 end / 230101.0A / 0012A3F4 / x"));
  EXPECT_TRUE(t.rig.form->gbFile->isEnabled());
  EXPECT_EQ(t.rig.networkMade, 1);
  t.rig.destroy();
  EXPECT_TRUE(t.dev.violations().empty());
}

// The read button and the warnings of old ColdFire firmware stay hidden
// while a network device is read (the engine reports its steps to the
// list meanwhile), and show afterwards as its type and firmware say.
TEST(MainFormEngine, ColdFireOnlyControlsShowOnlyAfterANetworkRead) {
  using Kind = testsupport::FakeNetDevice::Kind;
  const struct {
    const char* name;
    Kind kind;
    std::string version;
    bool readShown, startShown;
  } cases[] = {
      {"ESP", Kind::ESP, "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500007F", false, false},
      {"ColdFire 18", Kind::ColdFire, ColdFireVersion(18), true, true},
      {"ColdFire 45", Kind::ColdFire, ColdFireVersion(45), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = testsupport::FakeNetDevice::Options::at("127.0.0.5", c.kind);
    o.version = c.version;
    o.hardFeature = 0x28;
    WindowOnNetworkDevice t(o);
    TMainForm& f = *t.rig.form;
    f.show();
    std::vector<std::string> shownWhileReading;
    QObject::connect(f.ListBox->model(), &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int) {
      if (f.ListBox->item(first)->text() != QStringLiteral("Reading firmware version...")) return;
      std::string shown;
      for (QWidget* w : {static_cast<QWidget*>(f.ReadConfigBtn), static_cast<QWidget*>(f.LabelWarningRead),
                         static_cast<QWidget*>(f.LabelWarningStart)})
        if (w->isVisible()) shown += w->objectName().toStdString() + " ";
      shownWhileReading.push_back(shown);
    });
    f.LosGehts();
    ASSERT_EQ(t.rig.selected(), "IP: 127.0.0.5");
    EXPECT_EQ(shownWhileReading, std::vector<std::string>{""});
    EXPECT_EQ(f.ReadConfigBtn->isVisible(), c.readShown);
    EXPECT_EQ(f.LabelWarningRead->isVisible(), c.readShown);
    EXPECT_EQ(f.LabelWarningStart->isVisible(), c.startShown);
  }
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
