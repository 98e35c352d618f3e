#include "tool/ui/info_dialogs.h"

#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/number_text.h"
#include "tool/ui/dialog_parts.h"
#include "tool/ui/key_filter.h"
#include "tool/ui/login_string.h"
#include "tool/ui/qt_text.h"
#include "tool/ui/tool_constants.h"

using tool::QText;
using tool::StdText;
using tool::ButtonRow;
using tool::IsHexDigit;
using tool::kDialogFlags;
using tool::MakeButton;
using tool::Named;

// ---- TFormHardFeature

TFormHardFeature::TFormHardFeature(QWidget* parent) : QDialog(parent, kDialogFlags) {
  setObjectName(QStringLiteral("FormHardFeature"));
  setWindowTitle(QStringLiteral("Set Device Hardware Feature"));
  // Label1 asks for the choice, and Label2 and Label3 form the bold warning shown below the
  // options.
  Label1 = Named(new QLabel(QStringLiteral("Please select device hardware:"), this), "Label1");
  Label2 = Named(new QLabel(QStringLiteral("WARNING:"), this), "Label2");
  Label3 = Named(new QLabel(QStringLiteral("If you are not sure, please press Cancel and contact Q+X!"), this), "Label3");
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);
  Label3->setFont(bold);
  LabelVersion = Named(new QLabel(QStringLiteral("Device Version String: "), this), "LabelVersion");
  LabelVersion->setTextFormat(Qt::PlainText);  // carries the device's version text
  LabelVersion->setWordWrap(true);
  rbZEB = Named(new QRadioButton(QStringLiteral("ZEB"), this), "rbZEB");
  rbULM = Named(new QRadioButton(QStringLiteral("ULM"), this), "rbULM");
  rbZR40 = Named(new QRadioButton(QStringLiteral("ZR40"), this), "rbZR40");
  rbZEBULM = Named(new QRadioButton(QStringLiteral("ZEB and ULM"), this), "rbZEBULM");
  // ZEB is the starting choice, the same one Reset restores, so one radio button is always checked
  // and GetHardFeature never falls to its last branch with nothing selected.
  rbZEB->setChecked(true);
  cbPLK = Named(new QCheckBox(QStringLiteral("PLK Option"), this), "cbPLK");
  BtnOk = MakeButton(this, "BtnOk", "Ok");
  // As the default button, Ok is what Enter triggers.
  BtnOk->setDefault(true);
  BtnCancel = MakeButton(this, "BtnCancel", "Cancel");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LabelVersion);
  layout->addWidget(Label1);
  // The casts give the braced list one element type, QWidget*, so the range-for can walk radio
  // buttons and the check box together.
  for (QWidget* w : {static_cast<QWidget*>(rbZEB), static_cast<QWidget*>(rbULM), static_cast<QWidget*>(rbZR40),
                     static_cast<QWidget*>(rbZEBULM), static_cast<QWidget*>(cbPLK)})
    layout->addWidget(w);
  layout->addWidget(Label2);
  layout->addWidget(Label3);
  layout->addLayout(ButtonRow(BtnOk, BtnCancel));
  connect(BtnOk, &QPushButton::clicked, this, [this] { accept(); });
  connect(BtnCancel, &QPushButton::clicked, this, [this] { reject(); });
}

// Puts the caller's text into the version label and brings the choice back to ZEB without PLK, so
// a reused dialog does not show the previous answer.
void TFormHardFeature::Reset(const std::string& text) {
  LabelVersion->setText(QText(text));
  rbZEB->setChecked(true);
  cbPLK->setChecked(false);
}

uint16_t TFormHardFeature::GetHardFeature() const {
  uint16_t v;
  // One code per radio button, tested in order. rbZEBULM is the only button left for the final
  // else, giving 0x03, which is the ZEB and ULM codes ORed together.
  if (rbZEB->isChecked())
    v = 0x01;
  else if (rbULM->isChecked())
    v = 0x02;
  else if (rbZR40->isChecked())
    v = 0x08;
  else
    v = 0x03;
  // PLK is a flag on top of any choice. For example, ULM with PLK gives 0x02 | 0x04 = 0x06.
  if (cbPLK->isChecked()) v |= 0x04;
  return v;
}

void TFormHardFeature::SetHardFeature(uint16_t Value) {
  // Read in the reverse order of GetHardFeature. Both low bits means ZEB and ULM. Otherwise 0x08
  // means ZR40, a clear 0x02 means ZEB, and anything else means ULM. Traces: 0x0B gives ZEB and
  // ULM, 0x0A gives ZR40, 0x04 gives ZEB with PLK, and 0x06 gives ULM with PLK. Each value
  // GetHardFeature returns comes back to the same controls.
  if ((Value & 0x03) == 0x03)
    rbZEBULM->setChecked(true);
  else if (Value & 0x08)
    rbZR40->setChecked(true);
  else if (!(Value & 0x02))
    rbZEB->setChecked(true);
  else
    rbULM->setChecked(true);
  // PLK follows bit 0x04 alone, whatever the radio choice.
  cbPLK->setChecked((Value & 0x04) != 0);
}

// ---- TFormSerialNumber

TFormSerialNumber::TFormSerialNumber(QWidget* parent, tool::Prompt& prompt)
    : QDialog(parent, kDialogFlags), prompt_(prompt) {
  setObjectName(QStringLiteral("FormSerialNumber"));
  setWindowTitle(QStringLiteral("Unique Serial Number"));
  // The final true argument is passed to MakeMemo for the read-only prompt text above the serial
  // edit.
  Memo1 = tool::MakeMemo(this, "Memo1", "Please enter unique serial number for your Q+X device\n(up to 8 hex digits):", true);
  NumberInput = Named(new QLineEdit(this), "NumberInput");
  // Eight hex digits are the most that fit the 32-bit value OkBtnClick parses.
  NumberInput->setMaxLength(8);
  Memo2 = tool::MakeMemo(this, "Memo2", "Please enter unique password for your Q+X device\n(8 hex digits):", true);
  PasswordInput = Named(new QLineEdit(this), "PasswordInput");
  PasswordInput->setMaxLength(8);
  cbDefault = Named(new QCheckBox(QStringLiteral("Default"), this), "cbDefault");
  cbDefault->setToolTip(QStringLiteral("Calculate password out of serial number"));
  cbDefault->setChecked(true);
  // The key filter runs before the edit inserts the typed character, so the password cannot be
  // derived at key time. The timer does it on its next tick, when the edit already holds the new
  // text.
  PasswordTimer = Named(new QTimer(this), "PasswordTimer");
  PasswordTimer->setInterval(100);
  OkBtn = MakeButton(this, "OkBtn", "Ok");
  OkBtn->setDefault(true);
  CancelBtn = MakeButton(this, "CancelBtn", "Cancel");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Memo1);
  layout->addWidget(NumberInput);
  layout->addWidget(Memo2);
  auto* pwRow = new QHBoxLayout;
  pwRow->addWidget(PasswordInput, 1);
  pwRow->addWidget(cbDefault);
  layout->addLayout(pwRow);
  layout->addLayout(ButtonRow(OkBtn, CancelBtn));
  connect(OkBtn, &QPushButton::clicked, this, [this] { OkBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
  connect(cbDefault, &QCheckBox::clicked, this, [this] { cbDefaultClick(); });
  connect(PasswordTimer, &QTimer::timeout, this, [this] { PasswordTimerTimer(); });
  // One filter per edit. Returning false lets the key through to the edit, and true swallows it.
  for (QLineEdit* edit : {NumberInput, PasswordInput})
    new tool::KeyPressFilter(edit, [this, edit](QKeyEvent* ev) {
      const char key = tool::TypedChar(ev);
      // Keys that type nothing, plus Enter and Escape, pass unfiltered, so Enter still reaches the
      // default Ok button and Escape still reaches the dialog.
      if (key == 0 || key == 13 || key == 27) return false;
      return NumberInputKeyPress(edit, key);
    });
  // FormCreate
  FDefaultPassword = cbDefault->isChecked();
  // The timer runs for the dialog's whole life; each tick is cheap because PasswordTimerTimer
  // returns at once unless a serial key arrived.
  PasswordTimer->start();
  NumberInput->setFocus();
}

void TFormSerialNumber::CalculatePassword() {
  uint32_t serial;
  std::string ignored;
  // A serial that does not parse, such as an empty edit, leaves the password text as it was; the
  // error text is dropped here.
  if (!tool::ParseHexInput(StdText(NumberInput->text()), serial, ignored)) return;
  // Always eight digits with leading zeros, matching the password edit's length limit.
  PasswordInput->setText(QText(IntToHex(tool::DefaultPassword(serial), 8)));
}

bool TFormSerialNumber::NumberInputKeyPress(QLineEdit* edit, char Key) {
  // Backspace (8) counts as a change because it alters the serial text. Only keys in NumberInput
  // raise the flag, so typing in the password edit never overwrites the password.
  if (IsHexDigit(Key) || Key == 8) {
    if (edit == NumberInput) FSerialNumberChanged = true;
    return false;
  }
  // Any other character is refused with a beep and swallowed.
  prompt_.beep();
  return true;
}

void TFormSerialNumber::PasswordTimerTimer() {
  // The flag is cleared before the calculation, so each burst of keys between two ticks yields one
  // recalculation.
  if (!FSerialNumberChanged) return;
  FSerialNumberChanged = false;
  if (FDefaultPassword) CalculatePassword();
}

void TFormSerialNumber::cbDefaultClick() {
  // Checking the box fills the password at once; unchecking keeps the current password and stops
  // later updates.
  if (cbDefault->isChecked()) CalculatePassword();
  FDefaultPassword = cbDefault->isChecked();
}

void TFormSerialNumber::OkBtnClick() {
  std::string message;
  QLineEdit* focus = nullptr;
  const std::string serial = StdText(NumberInput->text());
  const std::string password = StdText(PasswordInput->text());
  // Missing inputs are checked before parsing, so an empty field gets its own message. The first
  // failure wins and picks the edit that gets the focus back.
  if (serial.empty()) {
    message = "unique serial number input missing";
    focus = NumberInput;
  } else if (password.empty()) {
    message = "unique password input missing";
    focus = PasswordInput;
  } else if (!tool::ParseHexInput(serial, FSerialNumber, message)) {
    focus = NumberInput;
  } else if (!tool::ParseHexInput(password, FPassword, message)) {
    focus = PasswordInput;
  }
  // A set focus means an input failed; the dialog stays open with that edit focused. FSerialNumber
  // and FPassword hold parsed values only after a return through accept.
  if (focus) {
    prompt_.plain(message);
    focus->setFocus();
    return;
  }
  // Focus goes back to the serial edit before closing, so the reused dialog opens there next time.
  NumberInput->setFocus();
  accept();
}

void TFormSerialNumber::CancelBtnClick() {
  NumberInput->setFocus();
  reject();
}

// ---- TFormAbout

TFormAbout::TFormAbout(QWidget* parent) : QDialog(parent, kDialogFlags), FFirma(tool::kFirma) {
  setObjectName(QStringLiteral("FormAbout"));
  setWindowTitle(QStringLiteral("About"));
  LabelTitel = Named(new QLabel(this), "LabelTitel");
  QFont big = LabelTitel->font();
  big.setBold(true);
  // Title is four points larger than the label's default font.
  big.setPointSize(big.pointSize() + 4);
  LabelTitel->setFont(big);
  LabelVersion = Named(new QLabel(this), "LabelVersion");
  LabelCopyright = Named(new QLabel(this), "LabelCopyright");
  // Plain text, so caller strings show as typed and are never read as markup.
  for (QLabel* l : {LabelTitel, LabelVersion, LabelCopyright}) {
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignHCenter);
  }
  okBtn = MakeButton(this, "okBtn", "Ok");
  okBtn->setDefault(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LabelTitel);
  layout->addWidget(LabelVersion);
  layout->addWidget(LabelCopyright);
  // Passing nullptr as the second button gives a row with Ok alone.
  layout->addLayout(ButtonRow(okBtn, nullptr));
  connect(okBtn, &QPushButton::clicked, this, [this] { accept(); });
}

std::string TFormAbout::Titel() const { return StdText(LabelTitel->text()); }

void TFormAbout::SetTitel(const std::string& Value) {
  LabelTitel->setText(QText(Value));
  // The window title repeats the title text with "About " before it.
  setWindowTitle(QText("About " + Value));
}

void TFormAbout::SetVersion(const std::string& Value) {
  FVersion = Value;
  LabelVersion->setText(QText("Version " + Value));
}

void TFormAbout::SetCopyrightDatum(const std::string& Value) {
  FCopyrightDatum = Value;
  LabelCopyright->setText(QText("Copyright \xC2\xA9 " + Value + " " + FFirma + ". All rights reserved."));
}
