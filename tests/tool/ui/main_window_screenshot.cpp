// Pictures of the windows written into the build tree (screenshots/) for a
// person to look at, at the size of the screen the test runs on (CTest runs
// it on a 1600x1000 and a 1024x768 virtual display): the main window without
// and with a device, the configuration panel of a device, the login dialog,
// an update with its progress bar, the box that refuses a close during an
// update, the error box of a long S-record, the message list with the
// focus, changed values in red and the messages after an update. Each window is built and sized as the program does it
// and checked for what the picture shows: it fits the screen, every shown
// control can be reached, no text is cut, and the window system shows the
// window's own title.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <vector>

#include "tests/support/qt/pixels.h"
#include "tests/support/qt/ui_pump.h"
#include "tests/support/systemcode_standin.h"
#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tests/tool/ui/screenshot_checks.h"
#include "tool/tool_app.h"
#include "tool/ui/config_panel.h"
#include "tool/ui/connection_dialogs.h"
#include "tool/ui/tool_seams.h"
#include "tool/ui/update_workflow.h"
#include "transports/usb/usb_device.h"

namespace {

using screenshots::ExpectFitsTheScreen;
using screenshots::ExpectOwnTitle;
using screenshots::ExpectReachableAndUncut;
using screenshots::SaveShot;
using testsupport::MainFormRig;
using testsupport::RedPixels;
using testsupport::PixelsDarkerThan;

constexpr const char* kCaption = "Trelvor  - 5.0.6 2024-03-26";

class Screenshot : public ::testing::Test {
 protected:
  // Named as the program names itself, which decides what the window
  // system adds to titles.
  void SetUp() override { tool::NameApplication(); }

  // The main window shown at the size and place the program gives it, a
  // device (ColdFire or ESP) selected and its configuration read.
  TMainForm& showDevice(bool esp) {
    rig.create("FileCount=1\nFile_0=/srv/firmware/ZEB2_V7.s19\n");
    rig.engine->devices = {testsupport::MakeEnumeratedUsbDevice("1A2B3C4D", "/dev/ttyACM0", esp)};
    readGives(esp);
    show();
    rig.form->LosGehts();
    settle();
    return *rig.form;
  }
  // What the engine's read of the device gives.
  void readGives(bool esp) {
    auto& st = rig.engine->state;
    st.FVersionString = esp ? "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405" : "VERSION ZEB: 70 U CF 20240326";
    st.FVersionSerialNumber = 0x1A2B3C4D;
    st.FFWVersionString = esp ? "ZEB2-1.14 230405" : "70 20240326";
    st.FVersionIPString = "192.168.0.5";
    st.FVersionFeature = 0x0003;
    st.FFirmwareVersion = esp ? 114 : 40;  // ColdFire 40 shows the start warning
    st.HardFeature = esp ? 0x28 : 0x03;
    st.updated = true;
    rig.engine->hardFeatureText = "ZEB, ULM";
    rig.engine->flash = testsupport::SampleConfigRecord(esp);
  }
  void show() {
    rig.form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(rig.form.get()));
  }
  // Layouts and pictures are done once the events are.
  static void settle() { testsupport::PumpEventsFor(std::chrono::milliseconds(200)); }
  static void expectWholeWindow(QWidget& window, const std::string& title) {
    ExpectFitsTheScreen(window);
    ExpectReachableAndUncut(window);
    ExpectOwnTitle(window, title);
  }
  void pickFirmware(const std::string& file) {
    rig.form->cbUpdateFirmware->click();
    rig.form->UpdateWorkflow->ChooseFile = [file](int, const std::string&) { return file; };
    rig.form->BrowseBtn->click();
  }

  MainFormRig rig;
};

TEST_F(Screenshot, MainWindowWithoutADevice) {
  rig.create();
  show();
  rig.form->LosGehts();  // only "Network", whose address dialog is cancelled
  settle();
  TMainForm& f = *rig.form;
  ASSERT_EQ(f.FBaseDevice, nullptr);
  SaveShot(f.grab(), "main_window_no_device");
  expectWholeWindow(f, kCaption);
  // One of the two boxes that share a place.
  EXPECT_NE(f.cbUpdateBootloader->isVisible(), f.cbSwitchFactory->isVisible());
}

TEST_F(Screenshot, MainWindowWithADevice) {
  TMainForm& f = showDevice(false);
  f.AddMessage("Firmware version: ZEB: 70 U CF 20240326", mtOk);
  f.AddMessage("Please retry: click refresh button", mtWarning);
  pickFirmware("/srv/firmware/ZEB2_V7.s19");
  settle();
  ASSERT_EQ(rig.selected(), "USB: USB: 1A2B3C4D");
  SaveShot(f.grab(), "main_window");
  expectWholeWindow(f, kCaption);
  EXPECT_EQ(f.BrowseBtn->text().toStdString(), "Browse");
  // The chosen firmware file is drawn red.
  EXPECT_GT(RedPixels(f.FileNameComboBox->grab().toImage()), 20);
}

// "Update Firmware" ticked, a file chosen, and unticked again: the file box
// is drawn disabled (grey text), not in the red or black of an enabled box.
TEST_F(Screenshot, FirmwareBoxWhenUpdateFirmwareIsNotTicked) {
  TMainForm& f = showDevice(false);
  pickFirmware("/srv/firmware/ZEB2_V7.s19");
  f.cbUpdateFirmware->click();
  settle();
  ASSERT_FALSE(f.cbUpdateFirmware->isChecked());
  ASSERT_FALSE(f.FileNameComboBox->isEnabled());
  SaveShot(f.grab(), "main_window_firmware_off");
  expectWholeWindow(f, kCaption);
  const QImage box = f.FileNameComboBox->grab().toImage();
  EXPECT_EQ(RedPixels(box), 0);
  // Nothing of it is drawn nearer to the text colour of an enabled box than
  // to that of a disabled one.
  const QPalette& pal = f.gbFile->palette();
  const int enabledText = pal.color(QPalette::Active, QPalette::ButtonText).lightness();
  const int disabledText = pal.color(QPalette::Disabled, QPalette::ButtonText).lightness();
  ASSERT_LT(enabledText, disabledText);
  EXPECT_EQ(PixelsDarkerThan(box, QColor::fromHsl(0, 0, (enabledText + disabledText) / 2)), 0);
}

// An ESP device on the network while Refresh reads it again: none of the
// controls of old ColdFire firmware (the read button, the two bold
// warnings) shows.
TEST_F(Screenshot, EspDeviceOnTheNetworkWhileItIsRead) {
  rig.create("IPCount=1\nIP_0=192.168.0.5\nIP=192.168.0.5\n");
  readGives(true);
  // The engine knows no firmware of a device before its read.
  rig.engine->state.FFirmwareVersion = -1;
  TMainForm& f = *rig.form;
  int reads = 0;
  rig.engine->onRead = [&] {
    auto& e = *rig.engine;
    e.OnMessage(std::string(61, '*'), mtInfo);
    e.OnMessage("Connected to IP: 192.168.0.5", mtInfo);
    e.OnMessage("Reading firmware version...", mtInfo);
    if (++reads == 2) {
      settle();
      SaveShot(f.grab(), "esp_reading");
      expectWholeWindow(f, kCaption);
      for (QWidget* w : {static_cast<QWidget*>(f.ReadConfigBtn), static_cast<QWidget*>(f.LabelWarningRead),
                         static_cast<QWidget*>(f.LabelWarningStart)})
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
    }
    if (auto* net = dynamic_cast<testsupport::TypedNetworkDevice*>(e.base.get())) net->SetPeerTypeAsRead(ptESP);
    e.state.FFirmwareVersion = 114;
  };
  show();
  f.LosGehts();
  settle();
  ASSERT_EQ(rig.selected(), "IP: 192.168.0.5");
  rig.engine->state.FFirmwareVersion = -1;
  f.EnumerateBtnClick();
  EXPECT_EQ(reads, 2);
}

// The whole configuration panel of an ESP device (the longest), as far as
// it scrolls.
TEST_F(Screenshot, ConfigurationPanelWithADevice) {
  TMainForm& f = showDevice(true);
  SaveShot(f.ScrollArea->widget()->grab(), "config_panel");
  expectWholeWindow(f, kCaption);
  EXPECT_TRUE(f.ConfigPanel->ESPgbIP->isVisibleTo(&f));
  EXPECT_TRUE(f.ConfigPanel->ESPgbPPI->isVisibleTo(&f));
}

TEST_F(Screenshot, LoginDialog) {
  showDevice(true);
  TFormLogin login(rig.form.get(), rig.prompt);
  login.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
  settle();
  SaveShot(login.grab(), "login_dialog");
  expectWholeWindow(login, "Remote login");
  EXPECT_EQ(login.Memo1->toPlainText().count(QLatin1Char('\n')), 2);  // three lines
}

// During the transfer: the progress bar, Cancel and the messages in sight.
TEST_F(Screenshot, UpdateWithItsProgressBar) {
  TMainForm& f = showDevice(false);
  const std::string file = rig.dir + "ZEB_fw.s19";
  testsupport::WriteTextFile(file, "S0030000FC\n");
  pickFirmware(file);
  rig.engine->onUpdate = [&] {
    auto& e = *rig.engine;
    e.OnMessage("Connected to USB: USB: 1A2B3C4D", mtInfo);
    e.OnMessage("Update Firmware...", mtInfo);
    e.OnProgress(tpt_SetPosition, 0, "");
    e.OnProgress(tpt_SetMax, 412, "kB");
    e.OnProgress(tpt_StepBy, 160, "");
    settle();
    SaveShot(f.grab(), "update");
    expectWholeWindow(f, kCaption);
    EXPECT_TRUE(f.CancelBtn->isEnabled());
    for (QWidget* w : {static_cast<QWidget*>(f.ProgressBar), static_cast<QWidget*>(f.CancelBtn),
                       static_cast<QWidget*>(f.ListBox), static_cast<QWidget*>(f.ClearMessagesBtn)}) {
      EXPECT_EQ(screenshots::ScrolledIn(w, &f), nullptr) << w->objectName().toStdString();  // never scrolled away
      EXPECT_TRUE(w->isVisibleTo(&f)) << w->objectName().toStdString();
    }
  };
  f.StartBtn->click();
  EXPECT_EQ(f.ProgressBar->value(), 160);
  EXPECT_EQ(rig.engine->count("DoUpdate"), 1);
}

// The notice boxes shown.
std::vector<QMessageBox*> ShownBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes.push_back(box);
  return boxes;
}

// The box that refuses a close during an update does not wait for its OK
// (the update goes on behind it), leaves Cancel at hand and stays one box
// however often the close is tried. Its text changes in place, and it goes
// when the update ends; a box the user closed is not shown again.
TEST_F(Screenshot, CloseRefusalBox) {
  TMainForm& f = showDevice(false);
  tool::QtPrompt prompt;
  const std::string text =
      "An update is running.\r\nThe window can be closed when the update has ended, or after it was cancelled with "
      "Cancel.";
  const std::string later = "An update is running.\r\nThe window can be closed when the update has ended.";
  prompt.notice(text);
  prompt.notice(text);
  settle();
  std::vector<QMessageBox*> boxes = ShownBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->windowModality(), Qt::NonModal);
  EXPECT_FALSE(QApplication::activeModalWidget());
  SaveShot(boxes[0]->grab(), "close_refused");
  ExpectFitsTheScreen(*boxes[0]);
  ExpectReachableAndUncut(*boxes[0]);
  ExpectOwnTitle(*boxes[0], "Trelvor");
  prompt.reviseNotice(later);
  settle();
  ASSERT_EQ(ShownBoxes(), boxes);
  EXPECT_EQ(boxes[0]->text(), QString::fromStdString(later));
  ExpectReachableAndUncut(*boxes[0]);
  prompt.closeNotice();
  settle();
  EXPECT_TRUE(ShownBoxes().empty());
  prompt.reviseNotice(text);
  settle();
  EXPECT_TRUE(ShownBoxes().empty());
  prompt.notice(text);
  settle();
  boxes = ShownBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  boxes[0]->button(QMessageBox::Ok)->click();
  EXPECT_FALSE(boxes[0]->isVisible());
  prompt.reviseNotice(later);
  settle();
  EXPECT_TRUE(ShownBoxes().empty());
  EXPECT_TRUE(f.isVisible());
}

// The error box of an S-record whose checksum is wrong, as the engine words
// it: the record, up to the longest a line can be (255 bytes), is wrapped
// inside the box, which fits the screen.
TEST_F(Screenshot, SRecordErrorBox) {
  showDevice(false);
  const struct {
    const char* name;
    size_t bytes;  // data bytes of the record
  } rows[] = {{"srecord_error", 64}, {"srecord_error_longest", 250}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string record = testsupport::SRecordLine(3, 0x00012340, std::string(row.bytes, '\x5A'));
    record.back() = record.back() == '0' ? '1' : '0';  // a wrong checksum
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        poll.stop();
        settle();
        SaveShot(box->grab(), row.name);
        ExpectFitsTheScreen(*box);
        ExpectReachableAndUncut(*box);
        seen = true;
        box->done(QMessageBox::Ok);
        return;
      }
    });
    poll.start();
    tool::QtPrompt().error("Checksum error in line 289: " + record);
    EXPECT_TRUE(seen);
  }
}

// The message list reached with Tab shows that it has the focus: round its
// current entry, and round its inside while it is empty.
TEST_F(Screenshot, MessageListWithTheFocus) {
  TMainForm& f = showDevice(false);
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  for (const char* name : {"messages_focus_empty", "messages_focus"}) {
    SCOPED_TRACE(name);
    f.ClearMessages();
    if (std::string(name) == "messages_focus") {
      f.AddMessage("Firmware version: ZEB: 70 U CF 20240326", mtOk);
      f.AddMessage("Please retry: click refresh button", mtWarning);
      f.AddMessage("Reading successful", mtInfo);
    }
    // Tab from the list to Clear, Shift+Tab back.
    f.ListBox->setFocus();
    QTest::keyClick(f.ListBox, Qt::Key_Tab);
    settle();
    ASSERT_TRUE(f.ClearMessagesBtn->hasFocus());
    const QImage without = f.ListBox->grab().toImage();
    QTest::keyClick(f.ClearMessagesBtn, Qt::Key_Backtab);
    settle();
    ASSERT_TRUE(f.ListBox->hasFocus());
    SaveShot(f.gbMessages->grab(), name);
    EXPECT_NE(f.ListBox->grab().toImage(), without);
  }
}

TEST_F(Screenshot, ChangedValuesInRed) {
  TMainForm& f = showDevice(false);
  tool::TConfigPanel& p = *f.ConfigPanel;
  const int redBefore = RedPixels(f.gbChangeConfig->grab().toImage());
  // Typed by the user: the edits mark themselves.
  p.CFIpAddressEdit->clear();
  QTest::keyClicks(p.CFIpAddressEdit, "10.0.0.77");
  p.NickNameEdit->clear();
  QTest::keyClicks(p.NickNameEdit, "bench 2");
  f.cbUpdateConfiguration->click();
  settle();
  ASSERT_TRUE(tool::TConfigPanel::IsRed(p.CFIpAddressEdit));
  ASSERT_TRUE(tool::TConfigPanel::IsRed(p.NickNameEdit));
  const QImage img = SaveShot(f.gbChangeConfig->grab(), "config_changed");
  EXPECT_GT(RedPixels(img), redBefore + 50);
}

TEST_F(Screenshot, MessagesAndProgressAfterAnUpdate) {
  TMainForm& f = showDevice(false);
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
  pickFirmware(file);
  f.StartBtn->click();
  settle();
  ASSERT_EQ(f.ProgressBar->value(), 412);
  EXPECT_EQ(f.LabelProgressMax->text().toStdString(), "max=412 kB");
  SaveShot(f.grab(), "update_done");
  expectWholeWindow(f, kCaption);
  f.ListBox->scrollToTop();  // the error line, first of them
  EXPECT_GT(RedPixels(f.ListBox->viewport()->grab().toImage()), 20);
}

}  // namespace
