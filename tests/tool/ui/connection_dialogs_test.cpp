// The IP-input, host-address and login dialogs.
#include "tool/ui/connection_dialogs.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "core/login_scramble.h"
#include "library/source/command_filter.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/log_capture.h"
#include "tests/support/tool/fake_prompt.h"
#include "tool/ui/login_string.h"

namespace {

using testsupport::FakeModalRunner;
using testsupport::FakePrompt;

// Runs the IP-input form against fakes. The prompt counts beeps, and the modal runner plays a
// script instead of showing the host chooser. The resolver maps zeb2 to one address and twin to
// three, so looking up twin needs the chooser.
class IpInputTest : public ::testing::Test {
 protected:
  IpInputTest() : form(nullptr, prompt, runner) {
    form.SetSelectIPForm(&select);
    form.FLogId = log.id();
    dns->setHost("zeb2", {"10.0.0.5"});
    dns->setHost("twin", {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  }
  QColor inputColour() const { return form.RemoteIP->palette().color(QPalette::Text); }

  testsupport::LogCapture log;
  testsupport::ScopedFakeResolver dns;
  FakePrompt prompt;
  FakeModalRunner runner;
  TFormSelectIPFromHost select;
  // Declared last because members are built in declaration order and the form's constructor takes
  // prompt and runner.
  TFormIpInput form;
};

struct CheckCase {
  const char* input;
  int choice;  // address the chooser clicks (-1: cancels)
  bool ok;
  const char* host;
  const char* ip;
  const char* error;
};

// Covers each outcome of CheckRemoteIP. A literal address passes with no host name, and a
// malformed one sets "invalid IP". Empty input fails without text, and a unique name stores host
// and address. An ambiguous name passes only if the chooser picks an address, and then the host
// stays empty.
TEST_F(IpInputTest, CheckRemoteIPTable) {
  const CheckCase cases[] = {
      {"192.168.1.10", -1, true, "", "192.168.1.10", ""},
      {"192.168.1.300", -1, false, "", "", "invalid IP"},
      {"1.2.3", -1, false, "", "", "invalid IP"},
      {"", -1, false, "", "", ""},
      {"zeb2", -1, true, "zeb2", "10.0.0.5", ""},
      {"twin", 1, true, "", "10.0.0.2", ""},
      {"twin", -1, false, "", "", "IP not selected"},
      {"nosuch", -1, false, "", "", "Host not found"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.input);
    // Cleared per case so the final compare cannot see the previous case's error.
    form.LabelRemoteIPError->clear();
    // For the ambiguous name the script checks that OK stays disabled until a radio button
    // rgIPs_<n> is clicked, then accepts. A choice of -1 rejects instead.
    runner.script = [&](QDialog&) {
      if (c.choice < 0) return int(QDialog::Rejected);
      auto* rb = select.findChild<QRadioButton*>(QStringLiteral("rgIPs_%1").arg(c.choice));
      EXPECT_FALSE(select.OkBtn->isEnabled());  // nothing chosen yet
      QTest::mouseClick(rb, Qt::LeftButton);
      EXPECT_TRUE(select.OkBtn->isEnabled());
      return int(QDialog::Accepted);
    };
    EXPECT_EQ(form.CheckRemoteIP(c.input), c.ok);
    EXPECT_EQ(form.FDeviceHost, c.host);
    EXPECT_EQ(form.FDeviceIP, c.ip);
    EXPECT_EQ(form.FRemoteIPError, c.error);
    EXPECT_EQ(form.LabelRemoteIPError->text().toStdString(), c.error);
  }
  EXPECT_TRUE(log.has("ERROR: TFormIpInput.CheckRemoteIP twin IP not selected"));
  EXPECT_TRUE(log.has("ERROR: TFormIpInput.CheckRemoteIP nosuch failed: Host not found"));
  EXPECT_EQ(select.Label1->text().toStdString(), "twin is not a unique host name. Please select IP address.");
}

// Typed text is mapped as it goes, "_" to "-" and "," to ".", while "!" is refused with a beep and
// a log line. The text turns red while edited. Escape brings back the input saved by SetIpInput,
// restores the colour and rejects the dialog.
TEST_F(IpInputTest, KeysAreMappedFilteredAndEscapeRestores) {
  form.SetIpInput("10.0.0.1");
  form.show();
  form.RemoteIP->setFocus();
  form.RemoteIP->clear();
  QTest::keyClicks(form.RemoteIP, "zeb2_a,b!");
  EXPECT_EQ(form.RemoteIP->text().toStdString(), "zeb2-a.b");
  EXPECT_EQ(prompt.beeps, 1);
  EXPECT_TRUE(log.has("ERROR: RemoteIPKeyPress: ungültiges Zeichen=!"));
  EXPECT_EQ(inputColour(), QColor(Qt::red));
  QTest::keyClick(form.RemoteIP, Qt::Key_Escape);
  EXPECT_EQ(form.RemoteIP->text().toStdString(), "10.0.0.1");
  EXPECT_NE(inputColour(), QColor(Qt::red));
  EXPECT_EQ(form.result(), QDialog::Rejected);
}

// Return checks the input only once. With twin and a rejected chooser, the dialog stays open after
// one beep and one chooser run. A literal address closes it accepted and is kept in FSaveInput.
TEST_F(IpInputTest, EnterChecksOnceAndClosesOnlyOnSuccess) {
  form.show();
  form.RemoteIP->setText("twin");
  runner.script = [](QDialog&) { return int(QDialog::Rejected); };
  QTest::keyClick(form.RemoteIP, Qt::Key_Return);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(runner.shown.size(), 1u);  // the default button did not check again
  EXPECT_EQ(prompt.beeps, 1);
  form.RemoteIP->setText("10.1.2.3");
  QTest::keyClick(form.RemoteIP, Qt::Key_Return);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.FDeviceIP, "10.1.2.3");
  EXPECT_EQ(form.FSaveInput, "10.1.2.3");
}

// A failing OK leaves the dialog open with its error shown; Cancel then rejects it and gives back
// zeb2 from SetIpInput.
TEST_F(IpInputTest, OkKeepsTheDialogOpenOnFailureAndCancelRestores) {
  form.SetIpInput("zeb2");
  form.show();
  form.RemoteIP->setText("300.1.1.1");
  form.btn_ok->click();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.LabelRemoteIPError->text().toStdString(), "invalid IP");
  form.btn_cancel->click();
  EXPECT_EQ(form.result(), QDialog::Rejected);
  EXPECT_EQ(form.GetIpInput(), "zeb2");
}

// A device takes one login scramble: the tool's login string and the
// library's login command carry the same eight bytes.
TEST(LoginDialog, MakesTheSameBytesAsTheLibrarysLogin) {
  FakePrompt prompt;
  TFormLogin login(nullptr, prompt);
  const struct {
    uint32_t password, random;
  } cases[] = {{0, 0}, {0x1A, 0x01020304}, {0x5EC2E7A1, 0x1234567}, {0xFFFFFFFF, 0x7FFFFFFE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    login.FPassword = c.password;
    // A fixed random value makes the scramble repeatable.
    login.FRandom = [&] { return c.random; };
    std::string s;
    login.GetCryptPassword(s);
    EXPECT_EQ(std::string("\x85\x12", 2) + s, BuildLoginCommand(c.password, c.random));
  }
}

// OK with no input only shows a message. Typed text is filtered to hex ("x" beeps) and read as
// 0x1A, and the scrambled string must unscramble back to that password and the fixed random value.
TEST(LoginDialog, ChecksTheInputAndMasksIt) {
  FakePrompt prompt;
  TFormLogin login(nullptr, prompt);
  login.FRandom = [] { return 0x01020304u; };
  EXPECT_EQ(login.NumberInput->echoMode(), QLineEdit::Password);
  login.show();
  login.okBtnClick();
  ASSERT_EQ(prompt.plains.size(), 1u);
  EXPECT_EQ(prompt.plains[0], "Password input missing");
  EXPECT_TRUE(login.isVisible());
  QTest::keyClicks(login.NumberInput, "1xA");
  EXPECT_EQ(login.NumberInput->text().toStdString(), "1A");
  EXPECT_EQ(prompt.beeps, 1);
  login.okBtnClick();
  EXPECT_EQ(login.result(), QDialog::Accepted);
  EXPECT_EQ(login.FPassword, 0x1Au);
  std::string s;
  login.GetCryptPassword(s);
  uint32_t pw = 0, random = 0;
  ASSERT_TRUE(UnscrambleLogin(s, pw, random));
  EXPECT_EQ(pw, 0x1Au);
  EXPECT_EQ(random, 0x01020304u);
  // Shown again: the password is kept but selected, so typing replaces it.
  login.show();
  EXPECT_EQ(login.NumberInput->selectedText().toStdString(), "1A");
}

TEST(HexInput, RefusesWhatIsNoHexNumber) {
  // Refused are: empty, nine digits, a sign, a dollar prefix, an inner blank and a non-hex letter.
  // Each error quotes the input after a "$".
  for (const char* bad : {"", "12345678A", "-1", "$12", "1 2", "g"}) {
    uint32_t v = 0;
    std::string err;
    EXPECT_FALSE(tool::ParseHexInput(bad, v, err)) << bad;
    EXPECT_EQ(err, std::string("'$") + bad + "' is not a valid integer value");
  }
}

}  // namespace
