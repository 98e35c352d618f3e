// Start Update on a scripted engine: the file-name word, the checks in their
// order, the configuration and firmware steps, cancel, and the window usable
// again on every path.
#include "tool/ui/update_workflow.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QImage>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "core/login_scramble.h"
#include "tests/support/qt/pixels.h"
#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/ui/config_panel.h"
#include "tool/ui/connection_dialogs.h"
#include "tool/ui/message_list.h"
#include "transports/usb/usb_device.h"

namespace {

using testsupport::MainFormRig;
using testsupport::MakeEnumeratedUsbDevice;
using tool::TConfigPanel;

// Each row pairs a file name with the word GetHardFeatureFromFileName must derive from it when
// given -1. The rows show that letter case changes the result ("ZEB_Pm7" and "zeb_PM7" differ).
// They also show that a ForceHard number of zero or of non-numeric text gives 0xFFFF, as does a
// name with no recognised word.
TEST(FirmwareFileName, FeatureWord) {
  const struct {
    const char* name;
    uint16_t word;
  } rows[] = {{"ForceHard_0005_x.s19", 0x0005}, {"ForceHard_zz_x.s19", 0xFFFF}, {"ZEB_Pm7.s19", 0x05},
              {"ZR40_PLK_MIXTR.s19", 0x0E},     {"ZEB_pm7_PLK.s19", 0x01},     {"abc.s19", 0xFFFF},
              {"ForceHard_0000_x.s19", 0xFFFF}, {"zeb_PM7.s19", 0x06},          {"ZEB_MIXTR_PLK.s19", 0x07}};
  for (const auto& row : rows) {
    // Labels any failure with the row's file name, so a failing row can be told apart inside the
    // loop.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tool::GetHardFeatureFromFileName(row.name, -1), row.word);
  }
}

// Builds a main form on the scripted engine with one enumerated USB device, which reports feature
// word 0x0001 and holds the sample flash record. LosGehts then lists and selects that device, and
// a one-record .s19 file is written to the rig's directory. StartUpdate uses this as its base, and
// the table tests construct a fresh one per case, so no case sees another's window or engine.
struct UpdateBench {
  UpdateBench() {
    rig.create();
    rig.engine->devices.push_back(MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0"));
    rig.engine->state.updated = true;
    rig.engine->state.HardFeature = 0x0001;
    rig.engine->flash = testsupport::SampleConfigRecord(false);
    // Every test relies on the single USB device coming up selected after start-up; the selected
    // text carries the "USB: " prefix twice, as listed.
    rig.form->LosGehts();
    EXPECT_EQ(rig.selected(), "USB: USB: AA01");
    file = rig.dir + "ZEB_fw.s19";
    // A single S0 record; tests that need a specific name for the feature checks write their own
    // file instead.
    testsupport::WriteTextFile(file, "S0030000FC\n");
  }
  // Uses click() rather than setChecked so the box's handlers run as for a user's tick; calling it
  // again on a ticked box unticks it.
  void check(QCheckBox* cb) { cb->click(); }
  void pickFile(const std::string& name) {
    // The chooser ignores its arguments and returns the given name, so Browse takes that name
    // through the same path as a dialog choice; the file need not exist.
    rig.form->UpdateWorkflow->ChooseFile = [name](int, const std::string&) { return name; };
    rig.form->BrowseBtn->click();
  }
  void start() { rig.form->StartBtn->click(); }
  // Reads the texts in list order from the list widget itself, not from the log.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (int i = 0; i < rig.form->ListBox->count(); ++i) out.push_back(rig.form->ListBox->item(i)->text().toStdString());
    return out;
  }
  // Exact match on a whole line; tests that need a substring count matching lines of messages()
  // themselves.
  bool hasMessage(const std::string& text) const {
    for (const auto& m : messages())
      if (m == text) return true;
    return false;
  }
  // The state every path must end in: not running, device and file groups enabled again, Cancel
  // greyed.
  void expectUsable() {
    EXPECT_FALSE(rig.form->FRunning);
    EXPECT_TRUE(rig.form->gbSelectDevice->isEnabled());
    EXPECT_TRUE(rig.form->gbFile->isEnabled());
    EXPECT_FALSE(rig.form->CancelBtn->isEnabled());
  }

  MainFormRig rig;
  std::string file;
};

// Gives each TEST_F its own UpdateBench, so every test starts from a freshly built and selected
// window.
class StartUpdate : public ::testing::Test, public UpdateBench {};

// Each case sets up one reason for Start to stop before the engine writes anything. A new bench
// per case keeps a refusal from leaking into the next case.
TEST(StartUpdateChecks, RefusedChecksSendNothingAndLeaveTheWindowUsable) {
  struct Case {
    const char* what;
    std::function<void(UpdateBench&)> arrange;
    std::string error;  // "" when the click ends without an error box
  };
  const Case cases[] = {
      {"panel error", [](UpdateBench& t) {
         t.check(t.rig.form->cbUpdateConfiguration);
         t.rig.form->ConfigPanel->CANRxIDEdit->setText("");
         TConfigPanel::SetRed(t.rig.form->ConfigPanel->CANRxIDEdit, true);
       }, "Missing input CAN Receive ID"},
      {"nickname clear answered No", [](UpdateBench& t) {
         t.check(t.rig.form->cbUpdateConfiguration);
         t.rig.form->ConfigPanel->NickNameEdit->setText("");
         TConfigPanel::SetRed(t.rig.form->ConfigPanel->NickNameEdit, true);
       }, ""},
      {"file missing", [](UpdateBench& t) {
         t.check(t.rig.form->cbUpdateFirmware);
         t.pickFile(t.rig.dir + "none.s19");
       }, ""},  // text checked below
      {"both feature words unknown", [](UpdateBench& t) {
         // The device's flash word is 0xFFFF and abc.s19 also yields 0xFFFF per the table, so
         // neither side names a feature and Start refuses with the feature-missing error.
         t.rig.engine->flash.HardFeature = 0xFFFF;
         t.check(t.rig.form->cbUpdateFirmware);
         const std::string f = t.rig.dir + "abc.s19";
         testsupport::WriteTextFile(f, "S0\n");
         t.pickFile(f);
       }, "Device Feature missing!\r\nDevice Version String: unknown\r\nPlease contact Q+X"},
      {"feature mismatch answered No", [](UpdateBench& t) {
         t.check(t.rig.form->cbUpdateFirmware);
         // ZEB_Pm7.s19 yields 0x05 in the table, which differs from the bench's device, so Start
         // asks whether to go on; the answer No ends the click.
         const std::string f = t.rig.dir + "ZEB_Pm7.s19";
         testsupport::WriteTextFile(f, "S0\n");
         t.pickFile(f);
       }, ""},
      {"serial not unique", [](UpdateBench& t) {
         t.rig.engine->uniqueSerial = false;
         t.check(t.rig.form->cbUpdateConfiguration);
       }, "Can't continue without unique serial number."},
      {"remote access", [](UpdateBench& t) {
         // A nonzero remoteAccess result stops the action with the network message before any
         // login.
         t.rig.engine->remoteAccess = -13;
         t.check(t.rig.form->cbUpdateConfiguration);
       }, "Action via network not supported"},
      {"login cancelled", [](UpdateBench& t) {
         // No runner script accepts the dialog, so the login form is shown once, left without a
         // password, and Start reports that.
         t.rig.engine->loginNeeded = true;
         t.check(t.rig.form->cbUpdateConfiguration);
       }, "Password missing"},
      // Refused before the device's password is asked for.
      {"device code missing", [](UpdateBench& t) {
         // The missing routine is reported with FWResultToText's text for that code, and the
         // FormLogin count below stays 0 because this error is not "Password missing".
         t.rig.engine->loginNeeded = true;
         t.rig.engine->missingDeviceCode = fw::kSystemCodeMissing;
         t.check(t.rig.form->cbUpdateFirmware);
         t.pickFile(t.file);
       }, FWResultToText(fw::kSystemCodeMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateBench t;
    c.arrange(t);
    t.start();
    // No refusal may reach either engine write, whether configuration or firmware.
    EXPECT_EQ(t.rig.engine->count("SetFlashVariables"), 0);
    EXPECT_EQ(t.rig.engine->count("DoUpdate"), 0);
    // Only the login asks for the password.
    const auto& shown = t.rig.runner.shown;
    // Only the case whose error is "Password missing" may show the login form, and exactly once.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "FormLogin"), c.error == "Password missing" ? 1 : 0);
    if (!c.error.empty()) {
      // Exactly one error box, carrying the case's text unchanged.
      ASSERT_EQ(t.rig.prompt.errors.size(), 1u);
      EXPECT_EQ(t.rig.prompt.errors[0], c.error);
      // Listed once, its line breaks as blanks; no second line repeats it.
      std::string line = c.error;
      std::replace(line.begin(), line.end(), '\r', ' ');
      std::replace(line.begin(), line.end(), '\n', ' ');
      // Matched as a substring, so the list line may carry other text around the error, but only
      // one line may contain it.
      const auto listed = t.messages();
      EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                              [&](const std::string& m) { return m.find(line) != std::string::npos; }),
                1)
          << ::testing::PrintToString(listed);
    } else {
      // Ended by a question answered No, or by the missing file.
      EXPECT_EQ(t.rig.prompt.questions.size() + t.rig.prompt.errors.size(), 1u);
    }
    // Checked after every case, including those ended by a question.
    t.expectUsable();
  }
}

// Three starts on one bench. A missing file is named in its error, a mismatching name asks, and
// the third name skips the question and goes straight to the update with that path.
TEST_F(StartUpdate, MissingFileNamedAndMismatchAsks) {
  check(rig.form->cbUpdateFirmware);
  pickFile(rig.dir + "none.s19");
  start();
  ASSERT_EQ(rig.prompt.errors.size(), 1u);
  // The error text is "File " followed by the full path and " not found".
  EXPECT_EQ(rig.prompt.errors[0], "File " + rig.dir + "none.s19 not found");

  const std::string f = rig.dir + "ZEB_Pm7.s19";
  testsupport::WriteTextFile(f, "S0\n");
  pickFile(f);
  start();
  ASSERT_EQ(rig.prompt.questions.size(), 1u);
  // rfind with position 0 tests only that the question begins with this text; the rest of it is
  // not fixed here.
  EXPECT_EQ(rig.prompt.questions[0].rfind("Selected firmware may not fit device features ", 0), 0u);
  // A "ZEB11" file does not ask.
  const std::string z = rig.dir + "ZEB11_Pm7.s19";
  testsupport::WriteTextFile(z, "S0\n");
  pickFile(z);
  start();
  // The count staying at 1 shows the third start asked nothing new.
  EXPECT_EQ(rig.prompt.questions.size(), 1u);
  // The call text includes the path, so this checks that the engine received exactly this file.
  EXPECT_EQ(rig.engine->count("DoUpdate " + z), 1);
}

TEST_F(StartUpdate, UnchangedConfigurationIsNotListedAgain) {
  // Engine result 2 is listed as the configuration already being set; the checks below show that
  // it skips the relist.
  rig.engine->setFlashResult = 2;
  check(rig.form->cbUpdateConfiguration);
  const int listings = rig.engine->count("EnumUsbDevices");
  start();
  // reset=1 because no firmware step follows; compare reset=0 when one does.
  EXPECT_EQ(rig.engine->count("SetFlashVariables reset=1"), 1);
  // Nothing was edited, so no change flag is sent.
  EXPECT_EQ(rig.engine->written.ChangedFlags, 0);
  EXPECT_TRUE(hasMessage("Firmware configuration already set; remain unchanged"));
  // The device list is not rebuilt after an unchanged write.
  EXPECT_EQ(rig.engine->count("EnumUsbDevices"), listings);
  // The configuration box is unticked after the run, and with no action ticked Start goes grey.
  EXPECT_FALSE(rig.form->cbUpdateConfiguration->isChecked());
  EXPECT_FALSE(rig.form->StartBtn->isEnabled());  // nothing left to do
  expectUsable();
}

TEST_F(StartUpdate, ConfigurationAndFirmwareReachTheEngineAndTheListIsRebuilt) {
  check(rig.form->cbUpdateConfiguration);
  // The typed "2" is appended to the sample record's nickname, which gives the "lab2" expected
  // below.
  QTest::keyClicks(rig.form->ConfigPanel->NickNameEdit, "2");
  rig.form->ConfigPanel->CFIpAddressEdit->setText("10.0.0.7");
  // The address is set by code and marked red by hand; the flags below show that both it and the
  // typed nickname count as changed.
  TConfigPanel::SetRed(rig.form->ConfigPanel->CFIpAddressEdit, true);
  check(rig.form->cbUpdateFirmware);
  pickFile(file);
  const int listings = rig.engine->count("EnumUsbDevices");
  start();
  // reset=0 because the firmware step follows the configuration write.
  EXPECT_EQ(rig.engine->count("SetFlashVariables reset=0"), 1);  // the firmware follows: no reset
  EXPECT_EQ(rig.engine->written.NickName, "lab2");
  EXPECT_EQ(rig.engine->written.IPAddress, "10.0.0.7");
  // Only the two edited fields are flagged, combined with bitwise OR.
  EXPECT_EQ(rig.engine->written.ChangedFlags, flashcfg::kChangedNickName | flashcfg::kChangedIP);
  EXPECT_EQ(rig.engine->count("DoUpdate " + file), 1);
  EXPECT_TRUE(hasMessage("Firmware configuration set"));
  EXPECT_TRUE(hasMessage("Firmware update was successful"));
  // One relist after the successful update, and the same device is selected again afterwards.
  EXPECT_EQ(rig.engine->count("EnumUsbDevices"), listings + 1);
  EXPECT_EQ(rig.selected(), "USB: USB: AA01");
  EXPECT_TRUE(rig.form->FFlashChanged);
  EXPECT_TRUE(rig.prompt.errors.empty());
  expectUsable();
}

// Start stays grey until an action box is ticked; ticking the firmware enables the file box and
// draws it red while it is still empty.
TEST_F(StartUpdate, ActionBoxesEnableFileAndStart) {
  EXPECT_FALSE(rig.form->StartBtn->isEnabled());
  check(rig.form->cbUpdateFirmware);
  EXPECT_TRUE(rig.form->StartBtn->isEnabled());
  EXPECT_TRUE(rig.form->FileNameComboBox->isEnabled());
  EXPECT_TRUE(TConfigPanel::IsRed(rig.form->FileNameComboBox));
  // Drawn red, too: a closed drop-down list paints its text in its own role.
  pickFile(file);
  // Widened to its hint height at 400 pixels so the chosen name is painted rather than clipped
  // before the red pixels are counted.
  rig.form->FileNameComboBox->resize(400, rig.form->FileNameComboBox->sizeHint().height());
  EXPECT_GT(testsupport::RedPixels(rig.form->FileNameComboBox->grab().toImage()), 20);
  // The bootloader box starts disabled here and is enabled by hand so it can be ticked.
  rig.form->cbUpdateBootloader->setEnabled(true);
  check(rig.form->cbUpdateBootloader);  // excludes the firmware
  EXPECT_FALSE(rig.form->cbUpdateFirmware->isChecked());
  // Unticking the bootloader leaves no action ticked, so Start and Browse both go grey.
  check(rig.form->cbUpdateBootloader);
  EXPECT_FALSE(rig.form->StartBtn->isEnabled());
  EXPECT_FALSE(rig.form->BrowseBtn->isEnabled());
}

// Ticked and unticked again, the file box is drawn as any disabled box is:
// the red of the ticked state (and the normal colours it went back to) are
// the enabled look only.
TEST_F(StartUpdate, UntickedFirmwareLeavesTheFileBoxLookingDisabled) {
  QComboBox* box = rig.form->FileNameComboBox;
  check(rig.form->cbUpdateFirmware);
  pickFile("ZEB_fw.s19");  // short: drawn whole, never elided
  check(rig.form->cbUpdateFirmware);
  ASSERT_FALSE(box->isEnabled());
  // A box of the same place and text that was never coloured.
  const QImage drawn = box->grab().toImage();  // laid out in its group first
  // Parented to the same group so it takes the group's palette and style, with one item holding
  // the same text, disabled, and at the same size as the file box.
  QComboBox plain(rig.form->gbFile);
  plain.addItem(box->currentText());
  plain.setEnabled(false);
  plain.setFixedSize(box->size());
  const QPalette& parent = rig.form->gbFile->palette();
  // For each of these six roles, the file box's disabled colours must equal the group's, so that
  // the red and restored colours change only the other colour groups.
  for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::Button,
                                   QPalette::Base, QPalette::Window})
    EXPECT_EQ(box->palette().color(QPalette::Disabled, role).name().toStdString(),
              parent.color(QPalette::Disabled, role).name().toStdString())
        << role;
  // A pixel-exact comparison with the never-coloured box.
  EXPECT_TRUE(drawn == plain.grab().toImage()) << "not drawn as a disabled box";
  EXPECT_EQ(testsupport::RedPixels(drawn), 0);
  // Ticked again: red.
  check(rig.form->cbUpdateFirmware);
  // Ticking again brings the red back on the same box.
  EXPECT_GT(testsupport::RedPixels(box->grab().toImage()), 20);
}

TEST_F(StartUpdate, ResetFailureStopsTheFirmwareStepOtherErrorsDoNot) {
  check(rig.form->cbUpdateConfiguration);
  check(rig.form->cbUpdateFirmware);
  pickFile(file);
  // Result -16 is reported as a failed reset; that stops the firmware step and shows the re-power
  // box.
  rig.engine->setFlashResult = -16;
  start();
  EXPECT_EQ(rig.engine->count("DoUpdate"), 0);
  ASSERT_EQ(rig.prompt.errors.size(), 1u);
  EXPECT_EQ(rig.prompt.errors[0], "Device reset failed. Please re-power Q+X device and then click ok.");

  // Both boxes are clicked again for a second start; the earlier run must have unticked them, or
  // these clicks would untick them and no update would run.
  check(rig.form->cbUpdateConfiguration);
  check(rig.form->cbUpdateFirmware);
  // Any other configuration error, here -3, is only listed with the configuration prefix, and the
  // firmware step still runs.
  rig.engine->setFlashResult = -3;
  start();
  EXPECT_TRUE(hasMessage("Error during setting firmware configuration: " + FWResultToText(-3)));
  EXPECT_EQ(rig.engine->count("DoUpdate"), 1);
}

TEST_F(StartUpdate, CancelDuringTheTransfer) {
  check(rig.form->cbUpdateFirmware);
  pickFile(file);
  // Runs inside the engine's update call. There, Cancel must be enabled and Start greyed; clicking
  // Cancel sets the engine's cancel flag, and the script then returns 1 as the update result.
  rig.engine->onUpdate = [this] {
    ASSERT_TRUE(rig.form->CancelBtn->isEnabled());
    ASSERT_FALSE(rig.form->StartBtn->isEnabled());
    rig.form->CancelBtn->click();
    rig.engine->updateResult = rig.engine->cancelUpdate ? 1 : 0;
  };
  start();
  EXPECT_TRUE(rig.engine->cancelUpdate);
  // The cancelled result is the last line listed, prefixed as a firmware update error.
  EXPECT_EQ(messages().back(), "Error during firmware update: " + FWResultToText(1));
  expectUsable();
}

// A close during an update (the window's own button, File Exit or Alt+F4)
// is refused with a box that does not stop the transfer; it never cancels,
// even after Cancel, and the window closes once the update has ended.
TEST_F(StartUpdate, CloseDuringAnUpdateIsRefusedAndTheUpdateGoesOn) {
  check(rig.form->cbUpdateFirmware);
  pickFile(file);
  // Shown, so that close() and isVisible() reflect a real window.
  rig.form->show();
  std::vector<bool> closed;
  bool cancelledByClose = true;
  // Inside the update the test tries three ways out: close, File Exit, and close again after
  // Cancel. For each it records whether the window went away.
  rig.engine->onUpdate = [&] {
    closed.push_back(rig.form->close());
    rig.form->cmdExit->trigger();
    closed.push_back(!rig.form->isVisible());
    // Read before Cancel is clicked, so it shows whether the close or Exit alone cancelled.
    cancelledByClose = rig.engine->cancelUpdate;
    rig.form->CancelBtn->click();
    closed.push_back(rig.form->close());
  };
  start();
  EXPECT_EQ(closed, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(cancelledByClose);
  const std::string refusal =
      "An update is running.\r\nThe window can be closed when the update has ended, or after it was cancelled with "
      "Cancel.";
  // One refusal per attempt, all three with the same text.
  EXPECT_EQ(rig.prompt.notices, (std::vector<std::string>(3, refusal)));
  EXPECT_TRUE(rig.prompt.errors.empty());
  EXPECT_EQ(rig.engine->count("DoUpdate"), 1);
  EXPECT_TRUE(hasMessage("Firmware update was successful"));
  // FormClose is not logged during the update, so closing work happens only on the real close at
  // the end.
  EXPECT_FALSE(rig.logHas("TMainForm.FormClose"));  // nothing saved meanwhile
  expectUsable();
  EXPECT_TRUE(rig.form->close());
  EXPECT_TRUE(rig.logHas("TMainForm.FormClose"));
}

// The box that refuses a close says only what holds: Cancel is named while
// it can be clicked, not once programming has greyed it. The box follows
// when Cancel changes while it is open, is not shown again once the user
// closed it, and goes when the update ends, before any later box.
TEST_F(StartUpdate, TheCloseRefusalSaysWhatHoldsAndGoesWhenTheUpdateEnds) {
  const std::string withCancel =
      "An update is running.\r\nThe window can be closed when the update has ended, or after it was cancelled with "
      "Cancel.";
  const std::string withoutCancel = "An update is running.\r\nThe window can be closed when the update has ended.";
  check(rig.form->cbUpdateFirmware);
  pickFile(file);
  rig.form->show();
  // Records which refusal box, if any, is open after each step inside the update.
  std::vector<std::optional<std::string>> shown;
  rig.engine->onUpdate = [&] {
    // The first close opens the refusal that names Cancel, since Cancel is still allowed.
    rig.form->close();
    shown.push_back(rig.prompt.openNotice);
    rig.engine->OnCancelAllowed(false);  // programming started
    shown.push_back(rig.prompt.openNotice);
    rig.prompt.openNotice.reset();  // the user's OK
    // Cancel allowed again while no box is open: the dismissed box is not reopened.
    rig.engine->OnCancelAllowed(true);
    shown.push_back(rig.prompt.openNotice);
    rig.engine->OnCancelAllowed(false);
    // A new close after the user's OK opens a fresh box with the current, Cancel-free text.
    rig.form->close();
    shown.push_back(rig.prompt.openNotice);
    throw std::runtime_error("device gone");  // a box after the update
  };
  std::vector<std::optional<std::string>> noticeAtError;
  // Records whether a refusal box is still open when the error box for the exception appears; the
  // expected nullopt means it was closed first.
  rig.prompt.onError = [&](const std::string&) { noticeAtError.push_back(rig.prompt.openNotice); };
  start();
  EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{withCancel, withoutCancel, std::nullopt, withoutCancel}));
  EXPECT_EQ(noticeAtError, (std::vector<std::optional<std::string>>{std::nullopt}));
  // No refusal box is left open after Start returns.
  EXPECT_EQ(rig.prompt.openNotice, std::nullopt);
  expectUsable();
}

// A configuration write that needs the programming routine this build
// lacks: the engine's refusal is listed once, not again after "Error during
// setting firmware configuration: ".
TEST_F(StartUpdate, AConfigurationWriteRefusedForTheMissingRoutineIsListedOnce) {
  const std::string reason = FWResultToText(fw::kSystemCodeMissing);
  rig.engine->setFlashResult = fw::kSystemCodeMissing;
  // During the write the engine lists its own refusal as mtErr, which also raises the error box,
  // as the MessageList table shows for mtErr.
  rig.engine->onWriteConfig = [&] { rig.engine->OnMessage(reason, mtErr); };
  check(rig.form->cbUpdateConfiguration);
  start();
  const auto listed = messages();
  // Exactly one list line may contain the reason, so the configuration-error line must not repeat
  // it.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [&](const std::string& m) { return m.find(reason) != std::string::npos; }),
            1)
      << ::testing::PrintToString(listed);
  // Only the engine's box; no second box repeats the reason.
  EXPECT_EQ(rig.prompt.errors, std::vector<std::string>{reason});
  expectUsable();
}

TEST_F(StartUpdate, AnEngineExceptionIsReportedAndTheWindowRecovers) {
  check(rig.form->cbUpdateFirmware);
  pickFile(file);
  // The exception leaves the engine's update call; the window shows its text in one error box,
  // relists once, and becomes usable again.
  rig.engine->onUpdate = [] { throw std::runtime_error("device gone"); };
  const int listings = rig.engine->count("EnumUsbDevices");
  start();
  ASSERT_EQ(rig.prompt.errors.size(), 1u);
  EXPECT_EQ(rig.prompt.errors[0], "device gone");
  EXPECT_EQ(rig.engine->count("EnumUsbDevices"), listings + 1);
  expectUsable();
}

TEST_F(StartUpdate, LoginAskedOncePerSelection) {
  rig.engine->loginNeeded = true;
  // Every dialog is accepted, so the login succeeds without typed input.
  rig.runner.script = [](QDialog&) { return static_cast<int>(QDialog::Accepted); };
  rig.engine->setFlashResult = 2;  // no relist, the selection stays
  check(rig.form->cbUpdateConfiguration);
  start();
  // Ticked again for a second start on the same selection, which must not ask for the login again.
  check(rig.form->cbUpdateConfiguration);
  start();
  int logins = 0;
  for (const auto& s : rig.runner.shown) logins += s == "FormLogin";
  EXPECT_EQ(logins, 1);
  // The accepted login leaves an eight-character value as the engine's password.
  EXPECT_EQ(rig.engine->cryptPassword.size(), 8u);
}

// The switch back to the factory partition is started like an update: the
// login the dialog made from the password typed is the engine's before the
// switch runs.
TEST_F(StartUpdate, FactorySwitchGetsThePasswordTheWindowAskedFor) {
  rig.engine->loginNeeded = true;
  // Fills only the login dialog: it fixes the random source, types the number, presses OK, and
  // returns the dialog's own result; any other dialog is rejected.
  rig.runner.script = [](QDialog& d) {
    auto* login = dynamic_cast<TFormLogin*>(&d);
    if (!login) return static_cast<int>(QDialog::Rejected);
    login->FRandom = [] { return 0x1234567u; };
    login->NumberInput->setText("5EC2E7A1");
    login->okBtnClick();
    return login->result();
  };
  std::string atTheSwitch;
  // onUpdate also runs for the factory switch, so this captures the engine's password at the
  // moment of the switch.
  rig.engine->onUpdate = [&] { atTheSwitch = rig.engine->cryptPassword; };
  check(rig.form->cbUpdateFirmware);
  // With the factory switch ticked, Start runs the switch instead of the firmware transfer, as the
  // two counts below confirm.
  check(rig.form->cbSwitchFactory);
  start();
  EXPECT_EQ(rig.engine->count("SwitchFactoryPartition"), 1);
  EXPECT_EQ(rig.engine->count("DoUpdate"), 0);
  // The expected value is computed by ScrambleLogin from the same typed number and fixed random
  // value, so the engine received exactly what the dialog produced.
  EXPECT_EQ(atTheSwitch, ScrambleLogin(0x5EC2E7A1, 0x1234567));
  EXPECT_TRUE(hasMessage("Firmware update was successful"));
  expectUsable();
}

TEST(ServiceTest, OptionsReachTheEngineAndFailuresAreListed) {
  const struct {
    int option;  // TestOption index
    int result;
    std::string call;
    bool relist;
  } rows[] = {{0, 0, "TestFunction 1 ", false},
              {1, -7, "TestFunction 2 ", true},
              {3, 0, "TestFunction 4 $10 $4", true},
              {5, 0, "TestFunction 6 $10 $4", true},
              {4, 0, "TestFunction 5 ", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    UpdateBench t;
    // Per the rows, option n calls TestFunction n+1, and only options 3 and 5 pass the edit's text
    // on; option 0 is the only one that does not relist.
    t.rig.form->TestOptionGroup->button(row.option)->click();
    t.rig.form->TestEdit->setText("$10 $4");
    t.rig.engine->testResult = row.result;
    const int listings = t.rig.engine->count("EnumUsbDevices");
    t.rig.form->TestBtn->click();
    EXPECT_EQ(t.rig.engine->count(row.call), 1);
    EXPECT_EQ(t.rig.engine->count("EnumUsbDevices"), listings + (row.relist ? 1 : 0));
    // The failure line must appear exactly when the result is nonzero.
    const bool failed = t.hasMessage("Test function failed: " + FWResultToText(row.result));
    EXPECT_EQ(failed, row.result != 0);
    EXPECT_TRUE(t.rig.prompt.errors.empty());  // a summary line, no box
    EXPECT_TRUE(t.rig.logHas("TMainForm.TestBtnClick"));
    t.expectUsable();
  }
}

TEST_F(StartUpdate, FactorySwitchDisablesTheWindowAndRelistsUnlessRefused) {
  bool disabledInside = false;
  // Checks, during the switch, that both groups are greyed and Cancel is enabled.
  rig.engine->onUpdate = [&] {
    disabledInside = !rig.form->gbSelectDevice->isEnabled() && !rig.form->gbFile->isEnabled() &&
                     rig.form->CancelBtn->isEnabled();
  };
  int listings = rig.engine->count("EnumUsbDevices");
  // Called on the workflow directly, not through Start.
  rig.form->UpdateWorkflow->SwitchFactoryBtnClick();
  EXPECT_TRUE(disabledInside);
  EXPECT_EQ(rig.engine->count("SwitchFactoryPartition"), 1);
  EXPECT_EQ(rig.engine->count("EnumUsbDevices"), listings + 1);
  EXPECT_TRUE(rig.logHas("TMainForm.SwitchFactoryBtnClick END"));
  expectUsable();

  rig.engine->factoryResult = -8;  // no password: nothing changed on the device
  listings = rig.engine->count("EnumUsbDevices");
  rig.form->UpdateWorkflow->SwitchFactoryBtnClick();
  // The refused switch leaves the list as it was.
  EXPECT_EQ(rig.engine->count("EnumUsbDevices"), listings);
  expectUsable();

  // An exception during the switch is shown in an error box, and the window still recovers.
  rig.engine->onUpdate = [] { throw std::runtime_error("link lost"); };
  rig.engine->factoryResult = 0;
  rig.form->UpdateWorkflow->SwitchFactoryBtnClick();
  ASSERT_EQ(rig.prompt.errors.size(), 1u);
  EXPECT_EQ(rig.prompt.errors[0], "link lost");
  expectUsable();
}

// The engine replaces its device while it waits for the reset after the
// update: the window logs the old object's text taken before the call and
// goes on with the engine's new object.
TEST_F(StartUpdate, TheEnginesFreshDeviceIsTakenOver) {
  // Taken before Start, because the engine replaces the window's device during the call.
  const std::string oldText = GetDeviceDescription(rig.form->FBaseDevice.get());
  check(rig.form->cbUpdateFirmware);
  pickFile(file);
  std::shared_ptr<TQX_BaseDevice> fresh = MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM3");
  // Inside the update, the engine swaps both its device list and its base device for the new
  // object.
  rig.engine->onUpdate = [&] {
    rig.engine->devices = {fresh};
    rig.engine->base = fresh;
  };
  start();
  // Exactly one log line naming the old and new descriptions.
  EXPECT_EQ(rig.logCount("TMainForm.StartBtnClick BaseDevice changed: old=" + oldText + " new=" +
                         GetDeviceDescription(fresh.get())),
            1);
  // After the relist the window holds the engine's new object and selects its entry.
  EXPECT_EQ(rig.form->FBaseDevice, fresh);  // selected again after the relist
  EXPECT_EQ(rig.selected(), "USB: USB: AA01");
}

// A network device that took a new host name and address: the old host's
// entry leaves the settings, the new one is stored, and the rebuilt list
// selects the new host, not the USB device that is also connected.
TEST(StartUpdateNetwork, NewAddressReplacesTheOldHostAndIsSelectedAgain) {
  MainFormRig rig;
  rig.dns->setHost("zeb-old", {"10.0.0.5"});
  // Settings with one stored host that maps zeb-old to its address; the rig's DNS resolves the
  // same name.
  rig.create("HostCount=1\nHost_0=zeb-old\nHost=zeb-old\nzeb-old=10.0.0.5\n");
  rig.engine->devices.push_back(MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0"));
  rig.engine->state.updated = true;
  rig.engine->state.HardFeature = 0x0001;
  rig.engine->flash = testsupport::SampleConfigRecord(false);
  rig.form->LosGehts();
  ASSERT_EQ(rig.selected(), "USB: USB: AA01") << rig.entries();
  // The host entry is chosen by its text, and the change handler is called by hand afterwards.
  rig.form->PortNameComboBox->setCurrentIndex(rig.form->PortNameComboBox->findText("Host: zeb-old"));
  rig.form->PortNameComboBoxChange();
  ASSERT_EQ(rig.selected(), "Host: zeb-old") << rig.entries();
  // The engine's configuration write reports the device's new host name and address.
  rig.engine->flashNewHost = "zeb-new";
  rig.engine->flashNewIP = "10.0.0.9";
  rig.form->cbUpdateConfiguration->click();
  rig.form->StartBtn->click();
  // The old host's entry is removed from the settings and the new one stored with its address.
  EXPECT_TRUE(rig.logHas("TMainForm.DoUpdate remote delete setting zeb-old"));
  EXPECT_EQ(rig.form->Settings().IndexOfName("zeb-old"), -1);
  EXPECT_EQ(rig.form->Settings().GetValue("zeb-new", std::string("?")), "10.0.0.9");
  // The new host and address head the window's host and address lists.
  EXPECT_EQ(rig.form->FHosts.front(), "zeb-new");
  EXPECT_EQ(rig.form->FIPs.front(), "10.0.0.9");
  EXPECT_EQ(rig.selected(), "Host: zeb-new");
  // The changed device is read again with its flash.
  EXPECT_EQ(rig.engine->calls.back().rfind("GetDeviceFirmwareVersionAndFlash force=1", 0), 0u);
}

// Only the name changed: the new host keeps the address, so the rebuilt
// list selects a device again.
TEST(StartUpdateNetwork, NewHostNameKeepsTheAddress) {
  // No USB device here, so the stored host is the only entry and is selected at start.
  MainFormRig rig;
  rig.dns->setHost("zeb-old", {"10.0.0.5"});
  rig.create("HostCount=1\nHost_0=zeb-old\nHost=zeb-old\nzeb-old=10.0.0.5\n");
  rig.engine->state.updated = true;
  rig.engine->state.HardFeature = 0x0001;
  rig.engine->flash = testsupport::SampleConfigRecord(false);
  rig.form->LosGehts();
  ASSERT_EQ(rig.selected(), "Host: zeb-old");
  // Counts the network device objects the rig has built; one more must be made for the renamed
  // host.
  const int made = rig.networkMade;
  rig.engine->flashNewHost = "zeb-new";
  rig.form->cbUpdateConfiguration->click();
  rig.form->StartBtn->click();
  EXPECT_EQ(rig.form->Settings().IndexOfName("zeb-old"), -1);
  EXPECT_EQ(rig.form->Settings().GetValue("zeb-new", std::string("?")), "10.0.0.5");
  EXPECT_EQ(rig.selected(), "Host: zeb-new");
  EXPECT_EQ(rig.networkMade, made + 1);
  // The new object keeps the old address under the new name.
  const auto* net = dynamic_cast<const TQX_NetworkDevice*>(rig.form->FBaseDevice.get());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->DeviceIP(), "10.0.0.5");
  EXPECT_EQ(net->DeviceHost(), "zeb-new");
}

TEST(MessageList, EveryKindHasItsLookLogAndBox) {
  const struct {
    TMessageType kind;
    // An invalid colour means the kind uses the list's own foreground, left unset on the item.
    QColor colour;  // invalid: the list's own
    bool bold;
    bool logged;
    bool box;
  } rows[] = {{mtInfo, QColor(), false, true, false},
              {mtOk, QColor(), true, true, false},
              {mtErr, QColor(255, 0, 0), true, true, true},
              {mtErrInfo, QColor(255, 0, 0), false, true, false},
              {mtWarning, QColor(0, 0, 255), true, false, false}};
  MainFormRig rig;
  rig.create();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    // Each text holds a CR LF pair; the list shows it as two spaces, and only the box keeps the
    // break.
    const std::string text = "line" + std::to_string(n) + "\r\nsecond";
    const size_t boxes = rig.prompt.errors.size();
    rig.form->AddMessage(text, row.kind);
    QListWidgetItem* item = rig.form->ListBox->item(rig.form->ListBox->count() - 1);
    EXPECT_EQ(item->text().toStdString(), "line" + std::to_string(n) + "  second");
    EXPECT_EQ(item->data(tool::kMessageKindRole).toInt(), static_cast<int>(row.kind));
    // The newest entry becomes the current item.
    EXPECT_EQ(rig.form->ListBox->currentItem(), item);
    const QVariant fg = item->data(Qt::ForegroundRole);
    if (row.colour.isValid())
      EXPECT_EQ(fg.value<QBrush>().color(), row.colour);
    else
      EXPECT_FALSE(fg.isValid());
    EXPECT_EQ(item->font().bold(), row.bold);
    // The log uses the flattened line; warnings are the only kind not logged.
    EXPECT_EQ(rig.logCount("TMainForm.AddMessage line" + std::to_string(n) + "  second"), row.logged ? 1 : 0);
    EXPECT_EQ(rig.prompt.errors.size(), boxes + (row.box ? 1 : 0));
    if (row.box) {
      EXPECT_EQ(rig.prompt.errors.back(), text);  // the box keeps the line break
    }
    ++n;
  }
  // The clear button empties the list whatever kinds it holds.
  rig.form->ClearMessagesBtn->click();
  EXPECT_EQ(rig.form->ListBox->count(), 0);
}

// The selected entry keeps the white background, so its red stays readable.
TEST(MessageList, SelectedEntryIsDrawnOnWhite) {
  MainFormRig rig;
  rig.create();
  // Sized and shown, so the list paints and can be grabbed.
  rig.form->resize(700, 900);
  rig.form->show();
  // mtErrInfo gives red, non-bold text and no box, so only the list is drawn.
  rig.form->AddMessage("Error during firmware update: Canceled by user", mtErrInfo);
  QListWidget* list = rig.form->ListBox;
  ASSERT_EQ(list->currentRow(), 0);
  const QRect r = list->visualItemRect(list->item(0));
  // At least 13 pixels tall, so the item area holds enough pixels to count.
  ASSERT_GE(r.height(), 13);
  const QImage img = list->viewport()->grab().toImage();
  // Every pixel in the item rectangle is white, red-leaning text and its edge, or something else,
  // such as a selection fill.
  int white = 0, reddish = 0, other = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c == QColor(255, 255, 255))
        ++white;
      else if (c.red() >= c.green() && c.red() >= c.blue())
        ++reddish;  // the text and its anti-aliased edge
      else
        ++other;  // a selection colour would land here
    }
  // Over half of the item's pixels must be pure white.
  EXPECT_GT(white, (r.width() * r.height()) / 2);
  EXPECT_GT(reddish, 0);
  EXPECT_EQ(other, 0);
}

TEST(Progress, MaxPositionAndSteps) {
  MainFormRig rig;
  rig.create();
  TMainForm& f = *rig.form;
  // pumps counts the window's event processing; each ShowProgress call must add one.
  const int pumps = rig.pumps;
  f.ShowProgress(tpt_SetMax, 300, "kB");
  EXPECT_EQ(f.ProgressBar->maximum(), 300);
  // The unit follows the maximum in the label; an empty unit drops it, as the next call shows.
  EXPECT_EQ(f.LabelProgressMax->text().toStdString(), "max=300 kB");
  f.ShowProgress(tpt_SetMax, 40, "");
  EXPECT_EQ(f.LabelProgressMax->text().toStdString(), "max=40");
  f.ShowProgress(tpt_SetPosition, 10, "");
  f.ShowProgress(tpt_StepBy, 5, "");
  // Setting the position to 10 and stepping by 5 gives 15.
  EXPECT_EQ(f.ProgressBar->value(), 15);
  f.ShowProgress(tpt_StepBy, 100, "");  // never beyond the end
  // Stepping past the maximum of 40 stops at 40.
  EXPECT_EQ(f.ProgressBar->value(), 40);
  f.ShowProgress(tpt_SetPosition, 0, "");
  EXPECT_EQ(f.ProgressBar->value(), 0);
  // Setting the position to 0 also clears the maximum label.
  EXPECT_TRUE(f.LabelProgressMax->text().isEmpty());
  // Six ShowProgress calls above give six event pumps.
  EXPECT_EQ(rig.pumps, pumps + 6);  // window events run on every step
}

}  // namespace
