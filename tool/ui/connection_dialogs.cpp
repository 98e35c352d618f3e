/*
 * Builds and runs the three connection dialogs. TFormIpInput's CheckRemoteIP turns the typed text
 * into FDeviceIP, and into FDeviceHost for a host with exactly one address. It resolves a host
 * name through GetHostIPs and, when several addresses come back, lets the user choose in the
 * TFormSelectIPFromHost set by SetSelectIPForm, shown through the ModalRunner. Enter in the edit
 * and the Ok button both run that check and accept only on success, while Escape and Cancel
 * restore FSaveInput. TFormLogin parses the typed hex digits into FPassword, which
 * GetCryptPassword later scrambles with a random value.
 */
#include "tool/ui/connection_dialogs.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/host_lookup.h"
#include "core/ip_text.h"
#include "core/log/log.h"
#include "core/login_scramble.h"
#include "tool/ui/dialog_parts.h"
#include "tool/ui/key_filter.h"
#include "tool/ui/login_string.h"
#include "tool/ui/qt_text.h"

using tool::QText;
using tool::StdText;
using tool::ButtonRow;
using tool::IsHexDigit;
using tool::kDialogFlags;
using tool::MakeButton;
using tool::Named;


// ---- TFormSelectIPFromHost

TFormSelectIPFromHost::TFormSelectIPFromHost(QWidget* parent) : QDialog(parent, kDialogFlags) {
  setObjectName(QStringLiteral("FormSelectIPFromHost"));
  setWindowTitle(QStringLiteral("Select IP"));
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  rgIPs = new QGroupBox(QStringLiteral("IPs"), this);
  rgIPs->setObjectName(QStringLiteral("rgIPs"));
  // The box gets an empty vertical layout that SetIPs fills with radio buttons; the button group,
  // not the box, keeps track of which one is checked.
  new QVBoxLayout(rgIPs);
  group_ = new QButtonGroup(this);
  OkBtn = MakeButton(this, "OkBtn", "Ok");
  OkBtn->setDefault(true);
  CancelBtn = MakeButton(this, "CancelBtn", "Cancel");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addWidget(rgIPs);
  layout->addLayout(ButtonRow(OkBtn, CancelBtn));
  // Any click on an address decides again whether Ok may be pressed.
  connect(group_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton*) { rgIPsClick(); });
  connect(OkBtn, &QPushButton::clicked, this, [this] { accept(); });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { reject(); });
  // Ok starts disabled, so the dialog cannot be accepted before an address is picked.
  OkBtn->setEnabled(false);
}

void TFormSelectIPFromHost::SetHost(const std::string& Host) {
  Label1->setText(QText(Host + " is not a unique host name. Please select IP address."));
}

void TFormSelectIPFromHost::SetIPs(const std::vector<std::string>& List) {
  // The dialog is reused for each ambiguous host, so the buttons of the previous list are taken
  // out of the group and deleted before new ones are added.
  for (QAbstractButton* b : group_->buttons()) {
    group_->removeButton(b);
    delete b;
  }
  for (size_t i = 0; i < List.size(); ++i) {
    auto* rb = new QRadioButton(QText(List[i]), rgIPs);
    rb->setObjectName(QStringLiteral("rgIPs_%1").arg(i));
    rgIPs->layout()->addWidget(rb);
    // The button's id is the address's index in List.
    group_->addButton(rb, static_cast<int>(i));
  }
  // A fresh list has nothing checked, so Ok is disabled again, and adjustSize fits the dialog to
  // the new number of buttons.
  OkBtn->setEnabled(false);
  adjustSize();
}

void TFormSelectIPFromHost::GetIP(std::string& IP) const {
  const QAbstractButton* b = group_->checkedButton();
  // With nothing checked the result is empty, which CheckRemoteIP treats as no selection.
  IP = b ? StdText(b->text()) : std::string();
}

void TFormSelectIPFromHost::rgIPsClick() { OkBtn->setEnabled(group_->checkedButton() != nullptr); }

// ---- TFormIpInput

TFormIpInput::TFormIpInput(QWidget* parent, tool::Prompt& prompt, tool::ModalRunner& runner)
    : QDialog(parent, kDialogFlags), prompt_(prompt), runner_(runner) {
  setObjectName(QStringLiteral("FormIpInput"));
  setWindowTitle(QStringLiteral("Connect to Remote Device"));
  Label1 = new QLabel(QStringLiteral("Device IP or ZEB2 host name:"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  LabelRemoteIPError = new QLabel(this);
  LabelRemoteIPError->setObjectName(QStringLiteral("LabelRemoteIPError"));
  LabelRemoteIPError->setTextFormat(Qt::PlainText);  // resolver texts
  QPalette errPal = LabelRemoteIPError->palette();
  // WindowText is the label's foreground role, so the error text is drawn in red.
  errPal.setColor(QPalette::WindowText, Qt::red);
  LabelRemoteIPError->setPalette(errPal);
  RemoteIP = new QLineEdit(this);
  RemoteIP->setObjectName(QStringLiteral("RemoteIP"));
  RemoteIP->setMinimumWidth(240);
  btn_ok = MakeButton(this, "btn_ok", "Ok");
  btn_ok->setDefault(true);
  btn_cancel = MakeButton(this, "btn_cancel", "Cancel");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addWidget(RemoteIP);
  layout->addWidget(LabelRemoteIPError);
  layout->addLayout(ButtonRow(btn_ok, btn_cancel));
  connect(btn_ok, &QPushButton::clicked, this, [this] { btn_okClick(); });
  connect(btn_cancel, &QPushButton::clicked, this, [this] { btn_cancelClick(); });
  // The filter sees each key before the edit does, and returning true swallows the key. TypedChar
  // gives 0 for keys that are not characters, and those reach the edit unchanged.
  new tool::KeyPressFilter(RemoteIP, [this](QKeyEvent* ev) {
    const char key = tool::TypedChar(ev);
    if (key == 0) return false;  // navigation keys keep their meaning
    return RemoteIPKeyPress(key);
  });
}

// Sets the shown text and FSaveInput together, so a later Escape or Cancel returns to this preset.
void TFormIpInput::SetIpInput(const std::string& text) {
  Log(FLogId, "TFormIpInput.SetIpInput " + text);
  RemoteIP->setText(QText(text));
  FSaveInput = text;
}

std::string TFormIpInput::GetIpInput() const { return StdText(RemoteIP->text()); }

void TFormIpInput::setInputRed(bool red) {
  QPalette pal = RemoteIP->palette();
  // Off means the dialog's own text colour, not a fixed black.
  pal.setColor(QPalette::Text, red ? QColor(Qt::red) : palette().color(QPalette::Text));
  RemoteIP->setPalette(pal);
}

bool TFormIpInput::CheckRemoteIP(const std::string& Text) {
  Log(FLogId, "TFormIpInput.CheckRemoteIP " + Text);
  bool result = true;
  // All three results are cleared first, so a failed check never leaves the address of an earlier
  // input behind.
  FDeviceHost.clear();
  FDeviceIP.clear();
  FRemoteIPError.clear();
  bool hostName = false;
  // Any letter or "-" marks the text as a host name, while digits and dots alone can only be an
  // address. For example, "192.168.1" has no letter and, failing the address test, ends as
  // "invalid IP"; "zeb-1" is resolved as a host.
  for (char c : Text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-') hostName = true;
  // Empty input fails without an error text, so the label is left as it was.
  if (Text.empty()) {
    result = false;
  } else if (IsValidIPAddress(Text)) {
    FDeviceIP = Text;
  } else if (hostName) {
    const auto list = GetHostIPs(Text, FRemoteIPError);
    // No list and an empty list both count as not found; an error text from the resolver is kept,
    // otherwise "Host not found" is used.
    if (!list || list->empty()) {
      if (FRemoteIPError.empty()) FRemoteIPError = "Host not found";
      result = false;
      RemoteIP->setFocus();
      LogError(FLogId, "TFormIpInput.CheckRemoteIP " + Text + " failed: " + FRemoteIPError);
    } else if (list->size() == 1) {
      FDeviceIP = list->front();
      FDeviceHost = Text;
      Log(FLogId, "TFormIpInput.CheckRemoteIP " + Text + " -> " + FDeviceIP);
    } else {
      std::string ip;
      // Without a selection form, or when it is cancelled or closed with nothing checked, ip stays
      // empty and the check fails with "IP not selected".
      if (select_) {
        select_->SetHost(Text);
        select_->SetIPs(*list);
        if (runner_.showModal(*select_) == QDialog::Accepted) select_->GetIP(ip);
      }
      if (!ip.empty()) {
        FDeviceIP = ip;  // remembered as an address, not as the host
        Log(FLogId, "TFormIpInput.CheckRemoteIP " + Text + " -> " + ip);
      } else {
        result = false;
        RemoteIP->setFocus();
        LogError(FLogId, "TFormIpInput.CheckRemoteIP " + Text + " IP not selected");
        FRemoteIPError = "IP not selected";
      }
    }
  } else {
    result = false;
    FRemoteIPError = "invalid IP";
  }
  // The label is written only when there is an error text.
  if (!FRemoteIPError.empty()) LabelRemoteIPError->setText(QText(FRemoteIPError));
  return result;
}

bool TFormIpInput::RemoteIPKeyPress(char Key) {
  // Any key typed marks the input red as changed, until an accepted check or Escape clears the
  // mark.
  setInputRed(true);
  // The characters of addresses and host names, and Backspace (8), go on to the edit as typed.
  const bool taken = (Key >= '0' && Key <= '9') || (Key >= 'A' && Key <= 'Z') || (Key >= 'a' && Key <= 'z') ||
                     Key == '.' || Key == '-' || Key == 8;
  if (taken) return false;
  // The typed key is swallowed and its replacement inserted at the cursor: "_" becomes "-" for
  // host names, and "," becomes "." for addresses.
  if (Key == '_' || Key == ',') {
    RemoteIP->insert(QString(QChar(Key == '_' ? '-' : '.')));
    return true;
  }
  if (Key == 27) {
    // Escape then reaches the dialog, which closes it as Cancel.
    RemoteIP->setText(QText(FSaveInput));
    setInputRed(false);
    return false;
  }
  if (Key == 13) {
    // Enter checks once and closes on success; the default button must not
    // check a second time.
    const std::string input = GetIpInput();
    if (CheckRemoteIP(input)) {
      setInputRed(false);
      Log(FLogId, "RemoteIPKeyPress.Enter: FDeviceHost=" + FDeviceHost + " FDeviceIP=" + FDeviceIP);
      // The accepted text becomes the one that Escape and Cancel restore later.
      FSaveInput = input;
      QDialog::accept();
    } else {
      // On failure the key is swallowed and the dialog stays open; CheckRemoteIP has already
      // written its error text to the label.
      prompt_.beep();
      LogError(FLogId, "RemoteIPKeyPress.Enter: ungültigeEingabe=" + input);
    }
    return true;
  }
  // Every other character is refused with a beep and logged, converted from its single Latin-1
  // byte so the log stays UTF-8.
  prompt_.beep();
  LogError(FLogId, std::string("RemoteIPKeyPress: ungültiges Zeichen=") + Latin1ToUtf8(std::string(1, Key)));
  return true;
}

void TFormIpInput::btn_okClick() {
  const std::string input = GetIpInput();
  if (!CheckRemoteIP(input)) return;  // stays open
  // Same order as Enter: remember the text, drop the red mark, then accept.
  FSaveInput = input;
  setInputRed(false);
  QDialog::accept();
}

void TFormIpInput::btn_cancelClick() { reject(); }

void TFormIpInput::reject() {
  RemoteIP->setText(QText(FSaveInput));
  // The changed mark is dropped together with the text it marked.
  setInputRed(false);
  QDialog::reject();
}

// ---- TFormLogin

TFormLogin::TFormLogin(QWidget* parent, tool::Prompt& prompt)
    : QDialog(parent, kDialogFlags), FRandom(tool::SystemRandomBelow7FFFFFFF), prompt_(prompt) {
  setObjectName(QStringLiteral("FormLogin"));
  setWindowTitle(QStringLiteral("Remote login"));
  Memo1 = tool::MakeMemo(this, "Memo1", "Please enter password for remote login at your Q+X \ndevice\n(8 hex digits):",
                         false);
  NumberInput = new QLineEdit(this);
  NumberInput->setObjectName(QStringLiteral("NumberInput"));
  // Eight hex digits are exactly the 32 bits FPassword holds.
  NumberInput->setMaxLength(8);
  NumberInput->setEchoMode(QLineEdit::Password);
  okBtn = MakeButton(this, "okBtn", "Ok");
  okBtn->setDefault(true);
  cancelBtn = MakeButton(this, "cancelBtn", "Cancel");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Memo1);
  layout->addWidget(NumberInput);
  layout->addLayout(ButtonRow(okBtn, cancelBtn));
  connect(okBtn, &QPushButton::clicked, this, [this] { okBtnClick(); });
  connect(cancelBtn, &QPushButton::clicked, this, [this] { reject(); });
  // TypedChar gives 0 for keys that are not characters, and those reach the edit unchanged.
  new tool::KeyPressFilter(NumberInput, [this](QKeyEvent* ev) {
    const char key = tool::TypedChar(ev);
    if (key == 0 || key == 13 || key == 27) return false;  // Enter and Escape reach the buttons
    return NumberInputKeyPress(key);
  });
}

bool TFormLogin::NumberInputKeyPress(char Key) {
  // The key filter only sees typed keys, so okBtnClick still parses the whole text.
  if (IsHexDigit(Key) || Key == 8) return false;
  prompt_.beep();
  return true;
}

void TFormLogin::okBtnClick() {
  const std::string input = StdText(NumberInput->text());
  std::string message;
  // Empty input gets its own message, and otherwise ParseHexInput fills FPassword or a message.
  // Any message keeps the dialog open, with the focus back on the edit.
  if (input.empty())
    message = "Password input missing";
  else
    tool::ParseHexInput(input, FPassword, message);
  if (!message.empty()) {
    prompt_.plain(message);
    NumberInput->setFocus();
    return;
  }
  accept();
}

void TFormLogin::GetCryptPassword(std::string& Result) const {
  // The constructor sets FRandom to the system source, but it can be replaced; when it is empty, 0
  // is used as the random half.
  Result = ScrambleLogin(FPassword, FRandom ? FRandom() : 0);
}

void TFormLogin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The last password stays (one password often serves several devices);
  // selected, so that typing replaces it.
  NumberInput->selectAll();
  NumberInput->setFocus();
}
