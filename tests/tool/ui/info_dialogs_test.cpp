// The hardware-feature, serial-number and About dialogs.
#include "tool/ui/info_dialogs.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "core/number_text.h"
#include "tests/support/tool/fake_prompt.h"
#include "tool/ui/login_string.h"

namespace {

// The radio choice plus the PLK box gives the feature word, e.g. ZR40 with PLK is 0x0C and ZEB
// alone is 0x01, and SetHardFeature maps words back to the controls. 0x0B gives the same choice as
// 0x03: ZEBULM without PLK.
TEST(HardFeatureDialog, ChoiceAndFeatureWord) {
  TFormHardFeature f;
  struct Case {
    QRadioButton* radio;
    bool plk;
    uint16_t word;
  } cases[] = {{f.rbZR40, true, 0x0C}, {f.rbZEBULM, false, 0x03}, {f.rbZEB, false, 0x01}, {f.rbULM, true, 0x06}};
  for (const Case& c : cases) {
    c.radio->setChecked(true);
    f.cbPLK->setChecked(c.plk);
    EXPECT_EQ(f.GetHardFeature(), c.word) << c.radio->objectName().toStdString();
  }
  f.SetHardFeature(0x0B);
  EXPECT_TRUE(f.rbZEBULM->isChecked());
  EXPECT_FALSE(f.cbPLK->isChecked());
  f.SetHardFeature(0x04);
  EXPECT_TRUE(f.rbZEB->isChecked());
  EXPECT_TRUE(f.cbPLK->isChecked());
  f.SetHardFeature(0x0A);
  EXPECT_TRUE(f.rbZR40->isChecked());
  // Reset falls back to ZEB without PLK whatever was chosen before.
  f.Reset("WARNING: Device Feature missing!\r\nDevice Version String: <b>x</b>");
  EXPECT_TRUE(f.rbZEB->isChecked());
  EXPECT_FALSE(f.cbPLK->isChecked());
  EXPECT_EQ(f.LabelVersion->textFormat(), Qt::PlainText);  // the device's text is no markup
}

class SerialNumberTest : public ::testing::Test {
 protected:
  SerialNumberTest() : f(nullptr, prompt) { f.show(); }
  std::string password() const { return f.PasswordInput->text().toStdString(); }
  testsupport::FakePrompt prompt;
  TFormSerialNumber f;
};

// Typing only marks the number changed. The password appears when the timer handler runs, called
// directly here in place of the 100 ms tick.
TEST_F(SerialNumberTest, TypingFillsTheDefaultPasswordAtTheNextTick) {
  QTest::keyClicks(f.NumberInput, "1234ABCD");
  EXPECT_TRUE(f.FSerialNumberChanged);
  EXPECT_EQ(password(), "");
  f.PasswordTimerTimer();
  EXPECT_EQ(password(), IntToHex(tool::DefaultPassword(0x1234ABCDu), 8));
  // Only the low 16 bits count.
  EXPECT_EQ(tool::DefaultPassword(0x9999ABCDu), tool::DefaultPassword(0x1234ABCDu));
  EXPECT_NE(tool::DefaultPassword(0x1234ABCEu), tool::DefaultPassword(0x1234ABCDu));
  EXPECT_EQ(f.PasswordTimer->interval(), 100);
  EXPECT_TRUE(f.PasswordTimer->isActive());
}

// Unchecking the default box keeps the typed password and stops later ticks from replacing it.
// Checking it again recomputes at once from the number, read as hex 0x101, and an empty number
// leaves the password alone.
TEST_F(SerialNumberTest, DefaultBoxRecomputesOnlyWhenChecked) {
  f.NumberInput->setText("10");
  f.PasswordInput->setText("0000BEEF");
  f.cbDefault->click();  // unchecked: kept for the user to type
  EXPECT_EQ(password(), "0000BEEF");
  EXPECT_FALSE(f.FDefaultPassword);
  QTest::keyClicks(f.NumberInput, "1");
  f.PasswordTimerTimer();
  EXPECT_EQ(password(), "0000BEEF");
  f.cbDefault->click();
  EXPECT_EQ(password(), IntToHex(tool::DefaultPassword(0x101u), 8));
  f.NumberInput->clear();
  f.CalculatePassword();  // nothing readable: unchanged
  EXPECT_EQ(password(), IntToHex(tool::DefaultPassword(0x101u), 8));
}

// Non-hex keys are dropped with a beep. OK needs both inputs: each missing one gets its own
// message and the dialog stays open. Once both are given they are read as hex, so 12 is 0x12 and
// CAFE is 0xCAFE.
TEST_F(SerialNumberTest, OkNeedsBothInputs) {
  QTest::keyClicks(f.NumberInput, "12z");
  EXPECT_EQ(f.NumberInput->text().toStdString(), "12");
  EXPECT_EQ(prompt.beeps, 1);
  f.NumberInput->clear();
  f.OkBtnClick();
  f.PasswordInput->clear();
  f.NumberInput->setText("12");
  f.OkBtnClick();
  EXPECT_EQ(prompt.plains,
            (std::vector<std::string>{"unique serial number input missing", "unique password input missing"}));
  EXPECT_NE(f.result(), QDialog::Accepted);
  EXPECT_TRUE(f.isVisible());
  f.PasswordInput->setText("CAFE");
  f.OkBtnClick();
  EXPECT_EQ(f.result(), QDialog::Accepted);
  EXPECT_EQ(f.FSerialNumber, 0x12u);
  EXPECT_EQ(f.FPassword, 0xCAFEu);
}

TEST(AboutDialog, TitleVersionAndNotice) {
  TFormAbout a;
  a.SetTitel("Trelvor");
  a.SetVersion("5.0.6,   Date: 2024-03-26");
  a.SetCopyrightDatum("2024");
  EXPECT_EQ(a.windowTitle().toStdString(), "About Trelvor");
  EXPECT_EQ(a.Titel(), "Trelvor");
  EXPECT_EQ(a.LabelVersion->text().toStdString(), "Version 5.0.6,   Date: 2024-03-26");
  EXPECT_NE(a.LabelCopyright->text().toStdString().find("2024 Q+X"), std::string::npos);
}

}  // namespace
