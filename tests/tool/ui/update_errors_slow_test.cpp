// Start Update on the firmware engine against the emulated devices, when
// something goes wrong: a missing or wrong firmware file, other users on the
// device, the device gone in the middle of the transfer, a wrong password, a
// device that refuses. Each ends in the message list and a message box, and
// the window is usable again. Real time: labelled slow.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <atomic>

#include "tests/support/fake_net_device.h"
#include "tests/support/systemcode_standin.h"
#include "tests/tool/ui/emulated_usb.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/ui/connection_dialogs.h"
#include "tool/engine/engine_resources.h"
#include "tool/ui/update_workflow.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_settings.h"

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

bool Listed(const TMainForm& f, const std::string& text) {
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
    rig.form->LosGehts();
    EXPECT_EQ(rig.selected(), "USB: USB: 1A2B3C4D");
    rig.prompt.errors.clear();
    dev.clearCommands();
  }
  ~ColdFireOnUsb() { SetResourceDataForTests("SYSTEMCODE", std::nullopt); }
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

TEST(UpdateErrors, MissingFileIsRefusedBeforeTheDevice) {
  ColdFireOnUsb t;
  const std::string file = t.rig.dir + "ZEB_gone.s19";
  t.startFirmware(file);
  const std::string text = "File " + file + " not found";
  EXPECT_TRUE(Listed(*t.rig.form, text)) << Dump(*t.rig.form, t.rig.prompt);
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
  EXPECT_TRUE(Listed(f, refusal)) << Dump(f, t.rig.prompt);
  EXPECT_TRUE(Listed(f, "Error during firmware update: " + FWResultToText(-4)));
  ASSERT_FALSE(t.rig.prompt.errors.empty());
  EXPECT_EQ(t.rig.prompt.errors[0], refusal);
  EXPECT_EQ(t.dev.countCommand(std::string("\x85\x30", 2)), 0);  // never programmed
  ExpectUsable(*t.rig.form);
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
  EXPECT_TRUE(Listed(*t.rig.form, "Error during firmware update: " + FWResultToText(-17)));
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
  EXPECT_FALSE(Listed(f, "Firmware update was successful"));
  // The list was rebuilt without the device: only Refresh is left to do.
  EXPECT_FALSE(f.FRunning);
  EXPECT_FALSE(f.Busy());
  EXPECT_TRUE(f.gbSelectDevice->isEnabled());
  EXPECT_FALSE(f.gbFile->isEnabled());
  // Plugged in again, Refresh finds it and the window is whole again.
  t.dev.setCommandHandler(nullptr);
  t.dev.plug();
  f.EnumerateBtn->click();
  EXPECT_EQ(t.rig.selected(), "USB: USB: 1A2B3C4D");
  ExpectUsable(f);
}

// An ESP device on the network, selected in a window on the engine.
struct EspOnNetwork {
  explicit EspOnNetwork(const std::string& login = "")
      : dev([&] {
          auto o = FakeNetDevice::Options::at("127.0.0.5", FakeNetDevice::Kind::ESP);
          o.version = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500007F";
          o.hardFeature = 0x28;
          o.loginString = login;
          o.releaseOnDataClose = true;
          return o;
        }()) {
    MissingDisconnects().Clear();
    EXPECT_TRUE(dev.start());
    previousPort = NetworkDefaultManagementPort();
    SetNetworkDefaultManagementPort(dev.port());
    rig.realEngine = true;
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
  // The login dialog gets this password (hexadecimal) and OK.
  void answerLogin(const std::string& password) {
    rig.runner.script = [password](QDialog& d) {
      auto* login = dynamic_cast<TFormLogin*>(&d);
      if (!login) return static_cast<int>(QDialog::Rejected);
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

  FakeNetDevice dev;
  MainFormRig rig;
  uint16_t previousPort = 0;
};

TEST(UpdateErrors, WrongPasswordOnTheNetwork) {
  EspOnNetwork t(std::string("\x11\x0D\x0A\x00\xA5\x5A\x33\x44", 8));
  TMainForm& f = *t.rig.form;
  t.answerLogin("0BADF00D");
  const std::string file = t.rig.dir + "ZEB2_fw.bin";
  testsupport::WriteTextFile(file, std::string(2048, '\x5A'));
  f.cbUpdateFirmware->click();
  PickFile(f, file);
  f.StartBtn->click();
  EXPECT_EQ(t.logins(), 1);
  EXPECT_TRUE(Listed(f, "Login failed: invalid password")) << Dump(f, t.rig.prompt);
  EXPECT_TRUE(Listed(f, "Error during firmware update: " + FWResultToText(-2)));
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
  for (int s = 1; s <= 4; ++s) t.dev.occupySlot(s, FakeNetDevice::Holder::Ip, "10.1.1." + std::to_string(s), 5000);
  const std::string file = t.rig.dir + "ZEB2_fw.bin";
  testsupport::WriteTextFile(file, std::string(2048, '\x5A'));
  f.cbUpdateFirmware->click();
  PickFile(f, file);
  f.StartBtn->click();
  const std::string refusal = "CONNECT-Request to 127.0.0.5:" + std::to_string(t.dev.port()) +
                              " failed: Too many users. Connected: 10.1.1.1     10.1.1.2     10.1.1.3     10.1.1.4     ";
  EXPECT_TRUE(Listed(f, refusal)) << Dump(f, t.rig.prompt);
  EXPECT_TRUE(Listed(f, "Error during firmware update: " + FWResultToText(-2)));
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
