// Start Update on the firmware engine against the emulated devices, driven
// through the window: a ColdFire device on CDC takes a new configuration and
// firmware, an ESP device on the network a firmware behind a password; and
// when something goes wrong: a missing or wrong firmware file, other users on
// the device, the device gone in the middle of the transfer, a wrong
// password, every user slot taken. Each error ends in the message list and a
// message box, and the window is usable again. Real time: labelled slow.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <optional>

#include "tests/support/eventually.h"
#include "tests/support/fake_net_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/systemcode_standin.h"
#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/emulated_usb.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/ui/connection_dialogs.h"
#include "platform/usb_name.h"
#include "tool/engine/engine_resources.h"
#include "tool/engine/flash_variables.h"
#include "tool/ui/config_panel.h"
#include "core/login_scramble.h"
#include "tool/ui/update_workflow.h"
#include "core/byte_string.h"
#include "core/number_text.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_settings.h"
#include "transports/usb/usb_thread.h"

namespace {

using testsupport::FakeNetDevice;
using testsupport::MainFormRig;
using testsupport::ScopedEmulatedUsb;
using testsupport::UsbEmulator;

std::vector<std::string> Messages(const TMainForm& f) {
  std::vector<std::string> out;
  for (int i = 0; i < f.ListBox->count(); ++i) out.push_back(f.ListBox->item(i)->text().toStdString());
  return out;
}

bool InMessages(const TMainForm& f, const std::string& text) {
  for (const std::string& m : Messages(f))
    if (m == text) return true;
  return false;
}

std::string Dump(const TMainForm& f, const testsupport::FakePrompt& p) {
  std::string s = "messages:\n";
  for (const std::string& m : Messages(f)) s += "  " + m + "\n";
  s += "boxes:\n";
  for (const std::string& e : p.errors) s += "  " + e + "\n";
  for (const std::string& e : p.questions) s += "  ? " + e + "\n";
  return s;
}

void PickFile(TMainForm& f, const std::string& file) {
  f.UpdateWorkflow->ChooseFile = [file](int, const std::string&) { return file; };
  f.BrowseBtn->click();
}

void ExpectUsable(const TMainForm& f) {
  EXPECT_FALSE(f.FRunning);
  EXPECT_FALSE(f.Busy());
  EXPECT_TRUE(f.gbSelectDevice->isEnabled());
  EXPECT_TRUE(f.gbFile->isEnabled());
  EXPECT_FALSE(f.CancelBtn->isEnabled());
  EXPECT_FALSE(f.cbUpdateFirmware->isChecked());
}

// A ColdFire device on the CDC emulator, selected in a window on the engine.
struct ColdFireOnUsb {
  explicit ColdFireOnUsb(UsbEmulator::Options o = {.firmwareVersion = 70, .serialNumber = 0x1A2B3C4D,
                                                   .dataIntervalMs = 0})
      : dev(o), usb(dev, "1A2B3C4D") {
    SetResourceDataForTests("SYSTEMCODE", testsupport::SystemCodeStandIn());
    rig.realEngine = true;
    rig.create();
    hotPlug(dev, "1A2B3C4D");
    rig.form->LosGehts();
    EXPECT_EQ(rig.selected(), "USB: USB: 1A2B3C4D");
    rig.prompt.errors.clear();
    dev.clearCommands();
  }
  ~ColdFireOnUsb() {
    dev.setCableHook(nullptr);
    rig.destroy();
    SetResourceDataForTests("SYSTEMCODE", std::nullopt);
  }
  // The cable's events reach the window as udev's would: on the window's
  // thread, as device-interface and port changes.
  void hotPlug(UsbEmulator& d, const std::string& serial) {
    const std::string name = platform::UsbName(testsupport::kTestUsbIds.SharedVid,
                                               testsupport::kTestUsbIds.SharedCdcPid, serial);
    const std::string path = d.path();
    TMainForm* form = rig.form.get();
    d.setCableHook([form, name, path](bool plugged) {
      QMetaObject::invokeMethod(
          form,
          [form, name, path, plugged] {
            const uint32_t event = plugged ? tool::DBT_DEVICEARRIVAL : tool::DBT_DEVICEREMOVECOMPLETE;
            form->WMDeviceChange(event, tool::DBT_DEVTYP_DEVICEINTERFACE, name);
            form->WMDeviceChange(event, tool::DBT_DEVTYP_PORT, path);
          },
          Qt::QueuedConnection);
    });
  }
  // The block the device was delivered with (its serial number, the feature
  // word its version names), read at a Refresh.
  void deliverConfiguration() {
    TQX_FlashVariables delivered = testsupport::SampleConfigRecord(false);
    delivered.SerialNumber = 0x1A2B3C4D;
    delivered.HardFeature = 0x0003;  // ZEB with the U option, as its version says
    std::string block(flashcfg::kBlockSize, '\0');
    delivered.EncodeFlashConfigurationCF(block);
    dev.model().setMemory(flashcfg::kBlockAddress, block);
    rig.form->EnumerateBtn->click();
  }
  void startFirmware(const std::string& file) {
    rig.form->cbUpdateFirmware->click();
    PickFile(*rig.form, file);
    rig.form->StartBtn->click();
  }
  // Commands that write to the device's memory.
  int memoryWrites() const {
    int n = 0;
    for (const auto& c : dev.commands()) n += c.bytes.rfind(std::string("\x85\x20", 2), 0) == 0;
    return n;
  }

  UsbEmulator dev;
  MainFormRig rig;
  ScopedEmulatedUsb usb;
};

// A firmware file of these records (S2/S3 with their addresses).
std::string WriteS19(const std::string& path, const std::vector<std::pair<uint32_t, std::string>>& records) {
  std::string t = testsupport::SRecordLine(0, 0, "HDR") + "\r\n";
  for (const auto& [address, data] : records) t += testsupport::SRecordLine(3, address, data) + "\r\n";
  t += "S9030000FC\r\n";
  testsupport::WriteTextFile(path, t);
  return path;
}

std::string Pattern(uint32_t address, size_t n) {
  std::string d(n, '\0');
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((address + i) * 13 + 1);
  return d;
}

// Types text into an edit as the user would (the edit marks itself red).
void Retype(QLineEdit* edit, const char* text) {
  edit->setFocus();
  edit->clear();
  QTest::keyClicks(edit, text);
}

TEST(UpdateRoad, ColdFireOnCdcTakesConfigurationAndFirmware) {
  ColdFireOnUsb t;
  TMainForm& f = *t.rig.form;
  // The device writes a configuration block it is sent into its flash, where
  // the next read finds it.
  t.dev.setCommandHandler([](UsbEmulator& d, const UsbEmulator::Command& c) {
    if (c.bytes.rfind(std::string("\x85\x22", 2), 0) == 0) d.model().setMemory(flashcfg::kBlockAddress, c.bytes.substr(2));
    return false;
  });
  t.deliverConfiguration();
  const std::shared_ptr<TQX_BaseDevice> before = f.FBaseDevice;
  tool::TConfigPanel& p = *f.ConfigPanel;
  ASSERT_EQ(p.NickNameEdit->text().toStdString(), "lab");
  ASSERT_TRUE(f.cbUpdateConfiguration->isEnabled());
  Retype(p.CFIpAddressEdit, "10.0.0.77");
  Retype(p.NickNameEdit, "bench 2");
  f.cbUpdateConfiguration->click();
  const std::vector<std::pair<uint32_t, std::string>> records = {{0x4000, Pattern(0x4000, 64)},
                                                                 {0x4040, Pattern(0x4040, 64)}};
  const std::string file = WriteS19(t.rig.dir + "ZEB_MIXTR_fw.s19", records);
  f.cbUpdateFirmware->click();
  PickFile(f, file);
  int furthest = 0;  // the progress bar moves while the code goes over
  QObject::connect(f.ProgressBar, &QProgressBar::valueChanged, [&](int v) { furthest = std::max(furthest, v); });
  f.StartBtn->click();

  // The configuration arrived, in one block command ...
  int blocks = 0;
  for (const auto& c : t.dev.commands()) blocks += c.bytes.rfind(std::string("\x85\x22", 2), 0) == 0;
  EXPECT_EQ(blocks, 1) << Dump(f, t.rig.prompt);
  // ... and the firmware is in flash.
  for (const auto& [address, data] : records) EXPECT_EQ(t.dev.model().flash(address, data.size()), data);
  EXPECT_EQ(t.dev.model().programmings().size(), 1u);
  EXPECT_TRUE(t.dev.model().violations().empty());
  // Every step in the list, in order.
  const std::vector<std::string> m = Messages(f);
  auto at = [&](const std::string& text) { return std::find(m.begin(), m.end(), text) - m.begin(); };
  const std::vector<std::string> steps = {"Firmware configuration set", "Update Firmware...", "Start programming...",
                                          "Programming finished", "Firmware update was successful"};
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_LT(at(steps[i]), static_cast<long>(m.size())) << steps[i] << "\n" << Dump(f, t.rig.prompt);
    if (i) {
      EXPECT_LT(at(steps[i - 1]), at(steps[i])) << steps[i];
    }
  }
  EXPECT_TRUE(t.rig.prompt.errors.empty()) << Dump(f, t.rig.prompt);
  // The list was rebuilt and the device selected and read again, with its
  // new configuration.
  EXPECT_EQ(t.rig.selected(), "USB: USB: 1A2B3C4D");
  EXPECT_NE(f.FBaseDevice, before);
  EXPECT_EQ(f.FBaseDevice->DevicePath(), t.dev.path());
  EXPECT_EQ(p.CFIpAddressEdit->text().toStdString(), "10.0.0.77");
  EXPECT_EQ(p.NickNameEdit->text().toStdString(), "bench 2");
  EXPECT_FALSE(tool::TConfigPanel::IsRed(p.CFIpAddressEdit));
  EXPECT_GT(furthest, 0);
  ExpectUsable(f);
  EXPECT_FALSE(f.cbUpdateConfiguration->isChecked());
}

// From the programming command on the device programs its flash and
// restarts by itself: Cancel is greyed, a click that still gets through
// changes nothing, and the update ends as successful.
TEST(UpdateRoad, CancelIsOffWhileTheColdFireProgramsItself) {
  ColdFireOnUsb t;
  TMainForm& f = *t.rig.form;
  t.deliverConfiguration();
  bool offeredDuringTransfer = false;
  bool offeredDuringWait = true;
  QObject::connect(f.ListBox->model(), &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int) {
    const std::string text = f.ListBox->item(first)->text().toStdString();
    if (text == "Transmitting user code...") offeredDuringTransfer = f.CancelBtn->isEnabled();
    if (text != "Waiting for device reset...") return;
    offeredDuringWait = f.CancelBtn->isEnabled();
    // The wait begins once the device is back (its 5 s must not run out on
    // a loaded machine while the emulator works through the commands).
    EXPECT_TRUE(testsupport::Eventually([&] { return t.dev.restarts() == 1 && t.dev.plugged(); }, 60000));
    f.UpdateWorkflow->CancelBtnClick();
  });
  const std::vector<std::pair<uint32_t, std::string>> records = {{0x4000, Pattern(0x4000, 64)}};
  t.startFirmware(WriteS19(t.rig.dir + "ZEB_MIXTR_fw.s19", records));
  EXPECT_TRUE(offeredDuringTransfer);
  EXPECT_FALSE(offeredDuringWait);
  EXPECT_TRUE(InMessages(f, "Firmware update was successful")) << Dump(f, t.rig.prompt);
  EXPECT_FALSE(InMessages(f, "Canceled by user"));
  EXPECT_EQ(t.dev.model().flash(0x4000, 64), records[0].second);
  EXPECT_EQ(t.dev.countCommand(std::string("\x85\x50", 2)), 0);
  EXPECT_EQ(t.dev.restarts(), 1);
  ExpectUsable(f);
}

// Cancel, greyed while the first update's device programmed itself, counts
// again in the next update of the same window: pressed during the transfer
// it ends that update before the programming command.
TEST(UpdateRoad, CancelCountsAgainInTheNextUpdate) {
  ColdFireOnUsb t;
  TMainForm& f = *t.rig.form;
  t.deliverConfiguration();
  int resetWaits = 0;
  bool cancelInTheTransfer = false;
  bool offered = false;
  const auto connection = QObject::connect(
      f.ListBox->model(), &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int) {
        const std::string text = f.ListBox->item(first)->text().toStdString();
        if (text == "Waiting for device reset...") {
          // Each wait begins once the device is back (its 5 s must not run
          // out on a loaded machine while the emulator works through the
          // commands).
          ++resetWaits;
          EXPECT_TRUE(
              testsupport::Eventually([&] { return t.dev.restarts() >= resetWaits && t.dev.plugged(); }, 60000));
        }
        if (cancelInTheTransfer && text == "Transmitting user code...") {
          offered = f.CancelBtn->isEnabled();
          f.CancelBtn->click();
        }
      });
  t.startFirmware(WriteS19(t.rig.dir + "ZEB_MIXTR_fw.s19", {{0x4000, Pattern(0x4000, 64)}}));
  EXPECT_TRUE(InMessages(f, "Firmware update was successful")) << Dump(f, t.rig.prompt);
  EXPECT_EQ(t.dev.countCommand(std::string("\x85\x30", 2)), 1);
  // The next update begins once the port thread of the read that followed
  // this one has ended: the device is single-user, and an open beside a
  // port thread of it that is still listed is refused as "already in use".
  ASSERT_TRUE(testsupport::Eventually([] { return TQX_UsbThreadList::Count() == 0; }))
      << "a port thread of the device is still listed\n" << Dump(f, t.rig.prompt);

  std::vector<std::pair<uint32_t, std::string>> records;
  for (uint32_t a = 0x5000; a < 0x5000 + 40 * 32; a += 32) records.push_back({a, Pattern(a, 32)});
  cancelInTheTransfer = true;
  t.startFirmware(WriteS19(t.rig.dir + "ZEB_MIXTR_next.s19", records));
  QObject::disconnect(connection);
  EXPECT_TRUE(offered);
  EXPECT_TRUE(InMessages(f, "Error during firmware update: " + FWResultToText(1))) << Dump(f, t.rig.prompt);
  EXPECT_EQ(t.dev.countCommand(std::string("\x85\x30", 2)), 1);  // the first update's only
  EXPECT_EQ(t.dev.model().programmings().size(), 1u);
  EXPECT_NE(t.dev.model().flash(0x5000, 32), records[0].second);
  ExpectUsable(f);
}

TEST(UpdateErrors, MissingFileIsRefusedBeforeTheDevice) {
  ColdFireOnUsb t;
  const std::string file = t.rig.dir + "ZEB_gone.s19";
  t.startFirmware(file);
  const std::string text = "File " + file + " not found";
  EXPECT_TRUE(InMessages(*t.rig.form, text)) << Dump(*t.rig.form, t.rig.prompt);
  ASSERT_EQ(t.rig.prompt.errors.size(), 1u);
  EXPECT_EQ(t.rig.prompt.errors[0], text);
  EXPECT_TRUE(t.dev.commands().empty());
  EXPECT_TRUE(t.rig.form->gbSelectDevice->isEnabled());
  EXPECT_FALSE(t.rig.form->FRunning);
}

TEST(UpdateErrors, WrongFileKindProgramsNothing) {
  ColdFireOnUsb t;
  // An ESP image picked for a ColdFire device.
  const std::string file = t.rig.dir + "ZEB_MIXTR_esp.bin";
  testsupport::WriteTextFile(file, std::string("\xE9\x03\x02\x20\x00\x00\x00\x00", 8) + std::string(200, 'x'));
  t.startFirmware(file);
  TMainForm& f = *t.rig.form;
  const std::string refusal = "No S-Record: unknown type=\xC3\xA9";  // the file's first byte, $E9
  EXPECT_TRUE(InMessages(f, refusal)) << Dump(f, t.rig.prompt);
  EXPECT_TRUE(InMessages(f, "Error during firmware update: " + FWResultToText(-4)));
  ASSERT_FALSE(t.rig.prompt.errors.empty());
  EXPECT_EQ(t.rig.prompt.errors[0], refusal);
  EXPECT_EQ(t.dev.countCommand(std::string("\x85\x30", 2)), 0);  // never programmed
  ExpectUsable(*t.rig.form);
}

// A build without the maker's programming routine refuses a ColdFire update
// before anything reaches the device, and the summary says why: not the
// "File not found" of a file that is there.
TEST(UpdateErrors, BuildWithoutTheRoutineRefusesAColdFireUpdateAndSaysSo) {
  ColdFireOnUsb t;
  SetResourceDataForTests("SYSTEMCODE", std::nullopt);
  t.startFirmware(WriteS19(t.rig.dir + "ZEB_MIXTR_fw.s19", {{0x4000, Pattern(0x4000, 64)}}));
  TMainForm& f = *t.rig.form;
  const std::string reason = "Resource SYSTEMCODE missing: this build cannot update ColdFire devices";
  // Listed once, not again after "Error during firmware update: ".
  const auto listed = Messages(f);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [&](const std::string& m) { return m.find(reason) != std::string::npos; }),
            1)
      << Dump(f, t.rig.prompt);
  EXPECT_TRUE(InMessages(f, reason)) << Dump(f, t.rig.prompt);
  ASSERT_EQ(t.rig.prompt.errors.size(), 1u);
  EXPECT_EQ(t.rig.prompt.errors[0], reason);
  // Refused as the click's checks refuse: the device hears nothing (no user
  // check, no tools mode, no write, no reset, no read afterwards), and the
  // choices stay as the user made them.
  EXPECT_TRUE(t.dev.commands().empty());
  EXPECT_EQ(t.dev.restarts(), 0);
  EXPECT_FALSE(f.FRunning);
  EXPECT_FALSE(f.Busy());
  EXPECT_TRUE(f.gbSelectDevice->isEnabled());
  EXPECT_TRUE(f.StartBtn->isEnabled());
  EXPECT_FALSE(f.CancelBtn->isEnabled());
}

TEST(UpdateErrors, OtherUsersOnTheDevice) {
  ColdFireOnUsb t({.multiUser = true, .firmwareVersion = 70, .serialNumber = 0x1A2B3C4D, .dataIntervalMs = 0});
  t.dev.setCommandHandler([](UsbEmulator& d, const UsbEmulator::Command& c) {
    if (c.bytes != std::string("\x85\x42\x01", 3)) return false;
    // Slot 1 is this program; slot 2 another program on the network.
    d.sendToolsAnswer(std::string("\x00\x00\x00\x02", 4) + std::string("\xC0\xA8\x00\x07", 4) + std::string(8, '\0'));
    return true;
  });
  const std::string file = t.rig.dir + "ZEB_MIXTR_fw.s19";
  testsupport::WriteTextFile(file, testsupport::SRecordLine(0, 0, "HDR") + "\n");
  t.startFirmware(file);
  ASSERT_EQ(t.rig.prompt.questions.size(), 1u) << Dump(*t.rig.form, t.rig.prompt);  // answered No
  EXPECT_EQ(t.rig.prompt.questions[0].rfind("Other users connected: ", 0), 0u);
  EXPECT_TRUE(InMessages(*t.rig.form, "Error during firmware update: " + FWResultToText(-17)));
  ASSERT_FALSE(t.rig.prompt.errors.empty());
  EXPECT_EQ(t.rig.prompt.errors[0].rfind("Firmware update denied: other users connected: ", 0), 0u);
  EXPECT_EQ(t.memoryWrites(), 0);
  ExpectUsable(*t.rig.form);
}

TEST(UpdateErrors, DeviceGoneInTheMiddleOfTheTransfer) {
  ColdFireOnUsb t;
  std::atomic<int> writes{0};
  t.dev.setCommandHandler([&writes](UsbEmulator& d, const UsbEmulator::Command& c) {
    if (c.bytes.rfind(std::string("\x85\x20", 2), 0) == 0 && ++writes == 1) {
      d.unplug();  // the cable is pulled
      return true;
    }
    return false;
  });
  const std::string file = t.rig.dir + "ZEB_MIXTR_fw.s19";
  std::string s19 = testsupport::SRecordLine(0, 0, "HDR") + "\n";
  for (uint32_t a = 0x10000; a < 0x10000 + 64 * 16; a += 16) s19 += testsupport::SRecordLine(3, a, std::string(16, '\x11')) + "\n";
  testsupport::WriteTextFile(file, s19);
  t.startFirmware(file);
  TMainForm& f = *t.rig.form;
  // Where the engine notices depends on how far the transfer got; it always
  // ends in an error box and the window's summary line.
  bool summary = false;
  for (const std::string& m : Messages(f)) summary |= m.rfind("Error during firmware update: ", 0) == 0;
  EXPECT_TRUE(summary) << Dump(f, t.rig.prompt);
  EXPECT_FALSE(t.rig.prompt.errors.empty());
  EXPECT_FALSE(InMessages(f, "Firmware update was successful"));
  // The list was rebuilt; Refresh is at hand.
  EXPECT_FALSE(f.FRunning);
  EXPECT_FALSE(f.Busy());
  EXPECT_TRUE(f.gbSelectDevice->isEnabled());
  // Plugged in again, Refresh finds it and the window is whole again.
  t.dev.setCommandHandler(nullptr);
  t.dev.plug();
  f.EnumerateBtn->click();
  EXPECT_EQ(t.rig.selected(), "USB: USB: 1A2B3C4D");
  ExpectUsable(f);
}

constexpr uint32_t kLoginRandom = 0x1234567;

// An ESP device on the network, selected in a window on the engine. Its
// restart shows in the pings as one silence.
struct EspOnNetwork {
  // password: the device's login password; none: every login passes.
  // loginNeededFor: the commands it takes only after that login.
  explicit EspOnNetwork(std::optional<uint32_t> password = std::nullopt,
                        std::vector<std::string> loginNeededFor = {})
      : dev([&] {
          auto o = FakeNetDevice::Options::at("127.0.0.5", FakeNetDevice::Kind::ESP);
          o.version = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500007F";
          o.hardFeature = 0x28;
          o.loginPassword = password;
          o.loginNeededFor = loginNeededFor;
          o.releaseOnDataClose = true;
          return o;
        }()) {
    MissingDisconnects().Clear();
    // The configuration the device was delivered with.
    dev.setStoreInt(flashcfg::kKeySerial, 0x1A2B3C4D);
    dev.setStoreInt(flashcfg::kKeyCanRx, 0x123);
    dev.setStoreInt(flashcfg::kKeyCanTx, 0x124);
    dev.setStoreInt(flashcfg::kKeyReservedInt9, 1152);
    dev.setStoreInt(flashcfg::kKeyPPI, 9u << 16);
    dev.setStoreString(flashcfg::kKeyNickName, "zeb-lab");
    dev.setStoreString(flashcfg::kKeyReservedString1, "-");
    EXPECT_TRUE(dev.start());
    dev.setRestartHook([this] { ping->queue(dev.ip(), testsupport::FakePinger::noAnswer(), 1); });
    previousPort = NetworkDefaultManagementPort();
    SetNetworkDefaultManagementPort(dev.port());
    rig.realEngine = true;
    // The device's answer to a login may come late on a loaded machine.
    rig.netTimings.ConnectReplyMs = 5000;
    rig.create("IPCount=1\nIP_0=127.0.0.5\nIP=127.0.0.5\n");
    rig.form->LosGehts();
    EXPECT_EQ(rig.selected(), "IP: 127.0.0.5");
    rig.prompt.errors.clear();
  }
  ~EspOnNetwork() {
    rig.destroy();
    SetNetworkDefaultManagementPort(previousPort);
    MissingDisconnects().Clear();
  }
  // The login dialog gets this password (hexadecimal) and OK; its login
  // string takes kLoginRandom as its random half.
  void answerLogin(const std::string& password) {
    rig.runner.script = [password](QDialog& d) {
      auto* login = dynamic_cast<TFormLogin*>(&d);
      if (!login) return static_cast<int>(QDialog::Rejected);
      login->FRandom = [] { return kLoginRandom; };
      login->NumberInput->setText(QString::fromStdString(password));
      login->okBtnClick();
      return login->result();
    };
  }
  int logins() const {
    int n = 0;
    for (const std::string& s : rig.runner.shown) n += s == "FormLogin";
    return n;
  }

  testsupport::ScopedFakePinger ping;
  FakeNetDevice dev;
  MainFormRig rig;
  uint16_t previousPort = 0;
};

TEST(UpdateRoad, EspOnTheNetworkTakesConfigurationAndFirmwareBehindAPassword) {
  const uint32_t password = 0x5EC2E7A1;
  EspOnNetwork t(password);
  TMainForm& f = *t.rig.form;
  t.answerLogin("5EC2E7A1");
  // Only this program is connected (slot 1 holds 127.0.0.1).
  t.dev.setToolsAnswer(std::string("\x85\x42\x01", 3), std::string("\x7F\x00\x00\x01", 4) + std::string(12, '\0'));
  const std::shared_ptr<TQX_BaseDevice> before = f.FBaseDevice;
  std::string image(3000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
  const std::string file = t.rig.dir + "ZEB2_fw.bin";
  testsupport::WriteTextFile(file, image);
  // A new host name and CAN receive identifier, typed.
  t.rig.dns->setHost("zeb-new", {"127.0.0.5"});
  tool::TConfigPanel& p = *f.ConfigPanel;
  ASSERT_TRUE(f.cbUpdateConfiguration->isEnabled());
  ASSERT_EQ(p.HostNameEdit->text().toStdString(), "zeb-lab");
  Retype(p.HostNameEdit, "zeb-new");
  Retype(p.CANRxIDEdit, "00000321");
  f.cbUpdateConfiguration->click();
  f.cbUpdateFirmware->click();
  PickFile(f, file);
  f.StartBtn->click();

  EXPECT_EQ(t.logins(), 1);  // asked once for the whole update
  EXPECT_EQ(t.dev.storeString(flashcfg::kKeyNickName), "zeb-new") << Dump(f, t.rig.prompt);
  EXPECT_EQ(t.dev.storeInt(flashcfg::kKeyCanRx), 0x321u);
  EXPECT_TRUE(t.dev.model().activeImage() == image) << Dump(f, t.rig.prompt);
  EXPECT_EQ(t.dev.restarts(), 1);
  const std::vector<std::string> m = Messages(f);
  auto at = [&](const std::string& text) { return std::find(m.begin(), m.end(), text) - m.begin(); };
  const std::vector<std::string> steps = {"Firmware configuration set", "Update Firmware...",
                                          "Waiting for device IP 127.0.0.5...",
                                          "Programming finished", "Firmware update was successful"};
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_LT(at(steps[i]), static_cast<long>(m.size())) << steps[i] << "\n" << Dump(f, t.rig.prompt);
    if (i) {
      EXPECT_LT(at(steps[i - 1]), at(steps[i])) << steps[i];
    }
  }
  EXPECT_TRUE(t.rig.prompt.errors.empty()) << Dump(f, t.rig.prompt);
  // Listed and selected again under its new name: a fresh object for the
  // same address, read with the new values.
  EXPECT_EQ(t.rig.selected(), "Host: zeb-new");
  EXPECT_EQ(f.Settings().GetValue("zeb-new", std::string()), "127.0.0.5");
  EXPECT_EQ(p.HostNameEdit->text().toStdString(), "zeb-new");
  EXPECT_EQ(p.CANRxIDEdit->text().toStdString(), "00000321") << Dump(f, t.rig.prompt);
  EXPECT_NE(f.FBaseDevice, before);
  EXPECT_EQ(t.rig.networkMade, 2);
  ExpectUsable(f);
  // The password is in no log line, neither typed nor as its login string.
  const std::string login = ScrambleLogin(password, kLoginRandom);
  std::string loginHex;
  for (unsigned char c : login) loginHex += IntToHex(c, 2);
  EXPECT_EQ(t.rig.logCount("5EC2E7A1"), 0);
  EXPECT_EQ(t.rig.logCount("5ec2e7a1"), 0);
  EXPECT_EQ(t.rig.logCount(loginHex), 0);
  EXPECT_GT(t.rig.logCount("8512"), 0);  // the login went out, masked
  EXPECT_TRUE(t.dev.violations().empty());
}

// The switch back to the factory partition of a device that takes it only
// after the login: the password asked at Start opens the device for it.
TEST(UpdateRoad, EspOnTheNetworkSwitchesBackToFactoryBehindAPassword) {
  EspOnNetwork t(0x5EC2E7A1, {std::string("\x85\x31", 2)});
  TMainForm& f = *t.rig.form;
  t.answerLogin("5EC2E7A1");
  // Only this program is connected (slot 1 holds 127.0.0.1).
  t.dev.setToolsAnswer(std::string("\x85\x42\x01", 3), std::string("\x7F\x00\x00\x01", 4) + std::string(12, '\0'));
  ASSERT_FALSE(f.cbSwitchFactory->isHidden());  // offered for an ESP device
  f.cbUpdateFirmware->click();
  f.cbSwitchFactory->click();
  f.StartBtn->click();
  EXPECT_EQ(t.logins(), 1);
  EXPECT_TRUE(InMessages(f, "Switched back to factory partition")) << Dump(f, t.rig.prompt);
  EXPECT_TRUE(InMessages(f, "Firmware update was successful"));
  EXPECT_EQ(t.dev.restarts(), 1);
  EXPECT_TRUE(t.rig.prompt.errors.empty()) << Dump(f, t.rig.prompt);
  EXPECT_EQ(t.rig.selected(), "IP: 127.0.0.5");
  ExpectUsable(f);
  EXPECT_TRUE(t.dev.violations().empty());
}

TEST(UpdateErrors, WrongPasswordOnTheNetwork) {
  EspOnNetwork t(0x11223344);
  TMainForm& f = *t.rig.form;
  t.answerLogin("0BADF00D");
  const std::string file = t.rig.dir + "ZEB2_fw.bin";
  testsupport::WriteTextFile(file, std::string(2048, '\x5A'));
  f.cbUpdateFirmware->click();
  PickFile(f, file);
  f.StartBtn->click();
  EXPECT_EQ(t.logins(), 1);
  EXPECT_TRUE(InMessages(f, "Login failed: invalid password")) << Dump(f, t.rig.prompt);
  EXPECT_TRUE(InMessages(f, "Error during firmware update: " + FWResultToText(-2)));
  bool boxed = false;
  for (const std::string& e : t.rig.prompt.errors) boxed |= e == "Login failed: invalid password";
  EXPECT_TRUE(boxed);
  for (const auto& r : t.dev.requests()) EXPECT_NE(r.kind, FakeNetDevice::RequestKind::Block);
  ExpectUsable(f);
  // The password typed is in no log line, in no form.
  EXPECT_EQ(t.rig.logCount("0BADF00D"), 0);
  EXPECT_EQ(t.rig.logCount("0badf00d"), 0);
  // The device was selected again: the next Start asks again.
  EXPECT_TRUE(f.FCryptPassword.empty());
}

TEST(UpdateErrors, EveryUserSlotTakenOnTheNetwork) {
  EspOnNetwork t;
  TMainForm& f = *t.rig.form;
  t.answerLogin("1234");
  // The refusal is what this is about: the serial-number check stays out.
  f.cbSuppressSerialNumber->setChecked(true);
  for (int s = 1; s <= 4; ++s) t.dev.occupySlot(s, FakeNetDevice::Holder::Ip, "10.1.1." + std::to_string(s), 5000);
  const std::string file = t.rig.dir + "ZEB2_fw.bin";
  testsupport::WriteTextFile(file, std::string(2048, '\x5A'));
  f.cbUpdateFirmware->click();
  PickFile(f, file);
  f.StartBtn->click();
  const std::string refusal = "CONNECT-Request to 127.0.0.5:" + std::to_string(t.dev.port()) +
                              " failed: Too many users. Connected: 10.1.1.1     10.1.1.2     10.1.1.3     10.1.1.4     ";
  EXPECT_TRUE(InMessages(f, refusal)) << Dump(f, t.rig.prompt);
  EXPECT_TRUE(InMessages(f, "Error during firmware update: " + FWResultToText(-2)));
  ASSERT_FALSE(t.rig.prompt.errors.empty());
  EXPECT_EQ(t.rig.prompt.errors[0], refusal);
  for (const auto& r : t.dev.requests()) EXPECT_NE(r.kind, FakeNetDevice::RequestKind::Block);
  // The reselection meets the same refusal: only the selection is left.
  EXPECT_FALSE(f.FRunning);
  EXPECT_FALSE(f.Busy());
  EXPECT_TRUE(f.gbSelectDevice->isEnabled());
  // The others leave; Refresh makes the window whole again.
  for (int s = 1; s <= 4; ++s) t.dev.releaseSlot(s);
  f.EnumerateBtn->click();
  ExpectUsable(f);
}

}  // namespace
