#include "tool/ui/config_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>
#include <QRadioButton>
#include <QVBoxLayout>
#include <utility>

#include "core/log.h"
#include "core/number_text.h"
#include "tool/ui/dialog_parts.h"
#include "tool/ui/key_filter.h"
#include "tool/ui/qt_text.h"

namespace tool {

namespace {

constexpr char kBackspace = 8;
constexpr char kEscape = 27;

// Runs a function when the watched label is clicked.
class ClickFilter final : public QObject {
 public:
  ClickFilter(QObject *watched, std::function<void()> onClick) : QObject(watched), onClick_(std::move(onClick)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
      onClick_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onClick_;
};

QLineEdit *MakeEdit(QWidget *parent, const char *name, int maxLength, const char *hint = nullptr) {
  auto *e = Named(new QLineEdit(parent), name);
  e->setMaxLength(maxLength);
  if (hint) e->setToolTip(QString::fromUtf8(hint));
  return e;
}

QLabel *MakeLabel(QWidget *parent, const char *name, const char *text) {
  return Named(new QLabel(QString::fromUtf8(text), parent), name);
}

QString CanText(uint32_t id) { return QText(IntToHex(id & 0x7FFFFFFFu, 8)); }

std::string Text(const QLineEdit *e) { return StdText(e->text()); }

}  // namespace

TConfigPanel::TConfigPanel(QWidget *panelConfig, QLabel *labelHardSpecial, QComboBox *hard, bool showRefError,
                           int logId, std::function<void()> beep, std::function<void()> wantUpdate)
    : QObject(panelConfig),
      PanelConfig(panelConfig),
      LabelHardSpecial(labelHardSpecial),
      cbHard(hard),
      logId_(logId),
      showRefError_(showRefError),
      beep_(std::move(beep)),
      wantUpdate_(std::move(wantUpdate)) {
  buildGroups();
  Layout(false, 0, rec_);
  ClearConfigDisplay();
}

void TConfigPanel::SetRed(QWidget *w, bool red) {
  QPalette pal = w->palette();
  const QPalette normal = w->parentWidget() ? w->parentWidget()->palette() : QPalette();
  pal.setColor(QPalette::Text, red ? QColor(255, 0, 0) : normal.color(QPalette::Text));
  pal.setColor(QPalette::WindowText, red ? QColor(255, 0, 0) : normal.color(QPalette::WindowText));
  w->setPalette(pal);
}

bool TConfigPanel::IsRed(const QWidget *w) {
  const QPalette::ColorRole role = qobject_cast<const QLineEdit *>(w) ? QPalette::Text : QPalette::WindowText;
  return w->palette().color(role) == QColor(255, 0, 0);
}

void TConfigPanel::buildGroups() {
  auto *stack = new QVBoxLayout(PanelConfig);
  stack->setSpacing(0);
  stack->setContentsMargins(0, 0, 0, 8);

  // ColdFire addresses
  CFgbIP = Named(new QGroupBox(QStringLiteral("IP configuration"), PanelConfig), "CFgbIP");
  auto *cfip = new QGridLayout(CFgbIP);
  CFIpAddressEdit = MakeEdit(CFgbIP, "CFIpAddressEdit", 15);
  CFSubnetmaskEdit = MakeEdit(CFgbIP, "CFSubnetmaskEdit", 15);
  CFGatewayEdit = MakeEdit(CFgbIP, "CFGatewayEdit", 15);
  cfip->addWidget(MakeLabel(CFgbIP, "CFLabelIPaddress", "IP address"), 0, 0);
  cfip->addWidget(CFIpAddressEdit, 0, 1);
  cfip->addWidget(MakeLabel(CFgbIP, "CFLabelSubnetmask", "Subnetmask"), 1, 0);
  cfip->addWidget(CFSubnetmaskEdit, 1, 1);
  cfip->addWidget(MakeLabel(CFgbIP, "CFLabelGateway", "Standard gateway"), 2, 0);
  cfip->addWidget(CFGatewayEdit, 2, 1);

  CFgbNickName = Named(new QGroupBox(QStringLiteral("Nick name"), PanelConfig), "CFgbNickName");
  auto *nick = new QVBoxLayout(CFgbNickName);
  nick->addWidget(MakeLabel(CFgbNickName, "LabelNickName", "up to 40 chars without comma, dot, and colon (,.:)"));
  NickNameEdit = MakeEdit(CFgbNickName, "NickNameEdit", 40, "Nickname of Q+X device; part of USB serial number");
  nick->addWidget(NickNameEdit);

  // ESP addresses and host name
  ESPgbIP = Named(new QGroupBox(QStringLiteral("IP configuration"), PanelConfig), "ESPgbIP");
  auto *espip = new QGridLayout(ESPgbIP);
  LabelHostname = MakeLabel(ESPgbIP, "LabelHostname", "ZEB2 host name");
  HostNameEdit = MakeEdit(ESPgbIP, "HostNameEdit", 40,
                          "Host name of Q+X ZEB2 device, permitted characters: "
                          "a..z, A..Z, 0..9, -");
  HostNameEdit->setText(QString::fromLatin1(kDefaultHostName));
  LabelNicknameHint = MakeLabel(ESPgbIP, "LabelNicknameHint", "english letters, digits and - ");
  rbDynamicIP = Named(new QRadioButton(ESPgbIP), "rbDynamicIP");
  rbDynamicIP->setChecked(true);
  LabelDynamicIP = MakeLabel(ESPgbIP, "LabelDynamicIP", "dynamic IP address (DHCP)");
  rbStaticIP = Named(new QRadioButton(ESPgbIP), "rbStaticIP");
  LabelStaticIP = MakeLabel(ESPgbIP, "LabelStaticIP", "static IP address");
  ESPIpAddressEdit = MakeEdit(ESPgbIP, "ESPIpAddressEdit", 15);
  ESPSubnetmaskEdit = MakeEdit(ESPgbIP, "ESPSubnetmaskEdit", 15);
  ESPGatewayEdit = MakeEdit(ESPgbIP, "ESPGatewayEdit", 15);
  ESPLabelIPaddress = MakeLabel(ESPgbIP, "ESPLabelIPaddress", "IP address");
  ESPLabelSubnetmask = MakeLabel(ESPgbIP, "ESPLabelSubnetmask", "Subnetmask");
  ESPLabelGateway = MakeLabel(ESPgbIP, "ESPLabelGateway", "Standard gateway");
  espip->addWidget(LabelHostname, 0, 0);
  espip->addWidget(HostNameEdit, 0, 1);
  espip->addWidget(LabelNicknameHint, 0, 2);
  espip->addWidget(rbDynamicIP, 1, 0, Qt::AlignRight);
  espip->addWidget(LabelDynamicIP, 1, 1);
  espip->addWidget(rbStaticIP, 2, 0, Qt::AlignRight);
  espip->addWidget(LabelStaticIP, 2, 1);
  espip->addWidget(ESPLabelIPaddress, 3, 0);
  espip->addWidget(ESPIpAddressEdit, 3, 1);
  espip->addWidget(ESPLabelSubnetmask, 4, 0);
  espip->addWidget(ESPSubnetmaskEdit, 4, 1);
  espip->addWidget(ESPLabelGateway, 5, 0);
  espip->addWidget(ESPGatewayEdit, 5, 1);

  // CAN
  gbCAN = Named(new QGroupBox(QStringLiteral("CAN"), PanelConfig), "gbCAN");
  auto *can = new QGridLayout(gbCAN);
  CANRxIDEdit = MakeEdit(gbCAN, "CANRxIDEdit", 8, "Q+X device receives CAN frames with this CAN ID; up to 8 hex chars");
  cbCANRxExtended = Named(new QCheckBox(gbCAN), "cbCANRxExtended");
  cbCANRxExtended->setToolTip(QStringLiteral("CAN receive ID is in extended format"));
  LabelCAN1 = MakeLabel(gbCAN, "LabelCAN1", "Extended Format");
  CANTxIDEdit =
      MakeEdit(gbCAN, "CANTxIDEdit", 8, "Q+X device transmits CAN frames with this CAN ID; up to 8 hex chars");
  cbCANTxExtended = Named(new QCheckBox(gbCAN), "cbCANTxExtended");
  cbCANTxExtended->setToolTip(QStringLiteral("CAN transmit ID is in extended format"));
  LabelCAN2 = MakeLabel(gbCAN, "LabelCAN2", "Extended Format");
  can->addWidget(MakeLabel(gbCAN, "LabelCANRx", "CAN Receive ID"), 0, 0);
  can->addWidget(CANRxIDEdit, 0, 1);
  can->addWidget(cbCANRxExtended, 0, 2);
  can->addWidget(LabelCAN1, 0, 3);
  can->addWidget(MakeLabel(gbCAN, "LabelCANTx", "CAN Transmit ID"), 1, 0);
  can->addWidget(CANTxIDEdit, 1, 1);
  can->addWidget(cbCANTxExtended, 1, 2);
  can->addWidget(LabelCAN2, 1, 3);

  // Serial
  ESPgbSerial = Named(new QGroupBox(QStringLiteral("Serial"), PanelConfig), "ESPgbSerial");
  auto *serial = new QHBoxLayout(ESPgbSerial);
  BaudRateEdit = MakeEdit(ESPgbSerial, "BaudRateEdit", 12, "must be a multiple of 100");
  serial->addWidget(MakeLabel(ESPgbSerial, "LabelBaudRate", "Baud rate"));
  serial->addWidget(BaudRateEdit, 1);

  // Start condition
  ESPgbHard = Named(new QGroupBox(QStringLiteral("Start condition"), PanelConfig), "ESPgbHard");
  auto *hard = new QGridLayout(ESPgbHard);
  HardFeature24_31Edit = MakeEdit(ESPgbHard, "HardFeature24_31Edit", 2);
  hard->addWidget(MakeLabel(ESPgbHard, "LabelHard_31", "ZEB Mode/Interval (0x00 = not used, 0x7F = Phase, 1ms)"), 0, 0);
  hard->addWidget(HardFeature24_31Edit, 0, 1);
  LabelHardSpecial->setParent(ESPgbHard);
  cbHard->setParent(ESPgbHard);
  hard->addWidget(LabelHardSpecial, 1, 0);
  hard->addWidget(cbHard, 1, 1);
  LabelHardSpecial->setVisible(showRefError_);
  cbHard->setVisible(showRefError_);

  // PPI
  ESPgbPPI = Named(new QGroupBox(QStringLiteral("PPI"), PanelConfig), "ESPgbPPI");
  auto *ppi = new QGridLayout(ESPgbPPI);
  CbPPIuser = Named(new QCheckBox(ESPgbPPI), "CbPPIuser");
  LabelPPIUser = MakeLabel(ESPgbPPI, "LabelPPIUser", "User dependend");
  LabelPPIInterval = MakeLabel(ESPgbPPI, "LabelPPIInterval", "Interval");
  comboPPIInterval = Named(new QComboBox(ESPgbPPI), "comboPPIInterval");
  for (const char *t : kPPIIntervalTexts) comboPPIInterval->addItem(QString::fromLatin1(t));
  comboPPIInterval->setCurrentIndex(9);
  PPIoffsetEdit = MakeEdit(ESPgbPPI, "PPIoffsetEdit", 10);
  PPIoffsetEdit->setText(QStringLiteral("0"));
  ppi->addWidget(CbPPIuser, 0, 0);
  ppi->addWidget(LabelPPIUser, 0, 1);
  ppi->addWidget(LabelPPIInterval, 1, 0);
  ppi->addWidget(comboPPIInterval, 1, 1);
  ppi->addWidget(MakeLabel(ESPgbPPI, "LabelPPIoffset", "Offset [ms]"), 2, 0);
  ppi->addWidget(PPIoffsetEdit, 2, 1);

  for (QGroupBox *g : {CFgbIP, ESPgbIP, CFgbNickName, gbCAN, ESPgbSerial, ESPgbHard, ESPgbPPI}) stack->addWidget(g);
  stack->addStretch(1);

  // Key filters and change marks
  for (QLineEdit *e :
       {CFIpAddressEdit, CFSubnetmaskEdit, CFGatewayEdit, ESPIpAddressEdit, ESPSubnetmaskEdit, ESPGatewayEdit})
    new KeyPressFilter(e, [this, e](QKeyEvent *k) { return IpEditKeyPress(e, TypedChar(k)); });
  for (QLineEdit *e : {CANRxIDEdit, CANTxIDEdit, HardFeature24_31Edit})
    new KeyPressFilter(e, [this, e](QKeyEvent *k) { return HEXEditKeyPress(e, TypedChar(k)); });
  new KeyPressFilter(HostNameEdit, [this](QKeyEvent *k) { return HostNameEditKeyPress(TypedChar(k)); });
  new KeyPressFilter(NickNameEdit, [this](QKeyEvent *k) { return NickNameEditKeyPress(TypedChar(k)); });
  new KeyPressFilter(BaudRateEdit, [this](QKeyEvent *k) { return BaudRateEditKeyPress(TypedChar(k)); });
  new KeyPressFilter(PPIoffsetEdit, [this](QKeyEvent *k) {
    // No key filter of its own: GetConfig checks the text.
    if (TypedChar(k) == kEscape) {
      PPIoffsetEdit->setText(QString::number(rec_.GetPPIoffset()));
      SetRed(PPIoffsetEdit, false);
      return true;
    }
    return false;
  });
  // EditChange: a text the user modified (typed or pasted) is red.
  for (QLineEdit *e : PanelConfig->findChildren<QLineEdit *>())
    connect(e, &QLineEdit::textEdited, this, [e] { SetRed(e, true); });
  connect(cbCANRxExtended, &QCheckBox::clicked, this, [this] { CheckBoxCANClick(cbCANRxExtended); });
  connect(cbCANTxExtended, &QCheckBox::clicked, this, [this] { CheckBoxCANClick(cbCANTxExtended); });
  connect(CbPPIuser, &QCheckBox::clicked, this, [this] { CheckBoxClick(); });
  connect(comboPPIInterval, &QComboBox::activated, this, [this] { ComboChange(comboPPIInterval); });
  connect(cbHard, &QComboBox::activated, this, [this] { ComboChange(cbHard); });
  connect(rbDynamicIP, &QRadioButton::clicked, this, [this] { RaioIPClick(rbDynamicIP); });
  connect(rbStaticIP, &QRadioButton::clicked, this, [this] { RaioIPClick(rbStaticIP); });
  // LabelClick and LabelRadioClick
  new ClickFilter(LabelCAN1, [this] { cbCANRxExtended->click(); });
  new ClickFilter(LabelCAN2, [this] { cbCANTxExtended->click(); });
  new ClickFilter(LabelPPIUser, [this] { CbPPIuser->click(); });
  new ClickFilter(LabelDynamicIP, [this] {
    if (!rbDynamicIP->isChecked()) rbDynamicIP->click();
  });
  new ClickFilter(LabelStaticIP, [this] {
    if (!rbStaticIP->isChecked()) rbStaticIP->click();
  });
}

void TConfigPanel::Layout(bool esp, int firmwareVersion, const TQX_FlashVariables &rec) {
  esp_ = esp;
  CFgbIP->setVisible(!esp);
  CFgbNickName->setVisible(!esp);
  ESPgbIP->setVisible(esp);
  if (esp) {
    ESPgbSerial->setVisible(rec.IsHardESPserial());
    gbCAN->setVisible(rec.IsHardESPCAN());
    ESPgbHard->setVisible(firmwareVersion >= 109);
    ESPgbPPI->setVisible(firmwareVersion >= 114);
  } else {
    gbCAN->setVisible(true);
    for (QGroupBox *g : {ESPgbSerial, ESPgbHard, ESPgbPPI}) g->setVisible(false);
  }
  IpAddressEdit = esp ? ESPIpAddressEdit : CFIpAddressEdit;
  SubnetmaskEdit = esp ? ESPSubnetmaskEdit : CFSubnetmaskEdit;
  GatewayEdit = esp ? ESPGatewayEdit : CFGatewayEdit;
  stackGroups();
}

void TConfigPanel::stackGroups() {
  // The vertical layout stacks the shown groups without gaps; hidden ones
  // take no room, and the bottom margin leaves 8 pixels below the last.
  if (PanelConfig->layout()) PanelConfig->layout()->activate();
}

void TConfigPanel::DisplayConfig(const TQX_FlashVariables &rec) {
  rec_ = rec;
  SetConfigColor(true);
  IpAddressEdit->setText(QText(rec.IPAddress));
  SubnetmaskEdit->setText(QText(rec.Subnetmask));
  GatewayEdit->setText(QText(rec.Gateway));
  CANRxIDEdit->setText(CanText(rec.CANRxID));
  cbCANRxExtended->setChecked(rec.CANRxID & 0x80000000u);
  CANTxIDEdit->setText(CanText(rec.CANTxID));
  cbCANTxExtended->setChecked(rec.CANTxID & 0x80000000u);
  if (esp_)
    DisplayUpdateConfigESP();
  else
    DisplayUpdateConfigCF();
  cbHard->setCurrentIndex(static_cast<int>(rec.GetHardRefError()));
  CbPPIuser->setChecked(rec.GetPPIuserDependend());
  comboPPIInterval->setCurrentIndex(
      rec.GetPPIintervalIndex() < kPPIIntervalCount ? static_cast<int>(rec.GetPPIintervalIndex()) : -1);
  PPIoffsetEdit->setText(QString::number(rec.GetPPIoffset()));
}

void TConfigPanel::DisplayUpdateConfigCF() { NickNameEdit->setText(QString::fromLatin1(rec_.NickName.c_str())); }

void TConfigPanel::DisplayUpdateConfigESP() {
  HostNameEdit->setText(QString::fromLatin1(rec_.NickName.data(), static_cast<qsizetype>(rec_.NickName.size())));
  if (rec_.IsHardESPstaticIP())
    rbStaticIP->setChecked(true);
  else if (rbDynamicIP->isChecked())
    RaioIPClick(rbDynamicIP);
  else
    rbDynamicIP->setChecked(true);
  if (rec_.NickName.empty() || rec_.NickName.rfind("a0123456789", 0) == 0) {
    Log(logId_, "TMainForm.DisplayUpdateConfigESP old=" + DeviceTextToUtf8(rec_.NickName) + "new=" + kDefaultHostName);
    HostNameEdit->setText(QString::fromLatin1(kDefaultHostName));
    SetRed(HostNameEdit, true);
    if (wantUpdate_) wantUpdate_();
  }
  ESPgbSerial->setVisible(rec_.IsHardESPserial());
  if (rec_.IsHardESPserial()) {
    uint32_t baud = rec_.GetESPBaudRate();
    if (baud == 0) {
      Log(logId_, "TMainForm.DisplayUpdateConfigESP BaudRate old=0 new=115200");
      baud = 115200;
      SetRed(BaudRateEdit, true);
      if (wantUpdate_) wantUpdate_();
    }
    BaudRateEdit->setText(QString::number(baud));
  }
  gbCAN->setVisible(rec_.IsHardESPCAN());
  HardFeature24_31Edit->setText(QText(IntToHex(rec_.GetHard24_31(), 2)));
  cbHard->setCurrentIndex(static_cast<int>(rec_.GetHardRefError()));
  stackGroups();
}

void TConfigPanel::ClearConfigDisplay() {
  for (QLineEdit *e :
       {CFIpAddressEdit, CFSubnetmaskEdit, CFGatewayEdit, ESPIpAddressEdit, ESPSubnetmaskEdit, ESPGatewayEdit,
        HostNameEdit, NickNameEdit, CANRxIDEdit, CANTxIDEdit, BaudRateEdit, HardFeature24_31Edit, PPIoffsetEdit})
    e->clear();
  rbDynamicIP->setChecked(true);
  for (QCheckBox *c : {cbCANRxExtended, cbCANTxExtended, CbPPIuser}) c->setChecked(false);
  cbHard->setCurrentIndex(-1);
  comboPPIInterval->setCurrentIndex(-1);
}

void TConfigPanel::SetConfigColor(bool Normal) {
  for (QWidget *w : std::initializer_list<QWidget *>{
           CFIpAddressEdit,      CFSubnetmaskEdit, CFGatewayEdit,  HostNameEdit,     ESPIpAddressEdit,
           ESPSubnetmaskEdit,    ESPGatewayEdit,   LabelDynamicIP, LabelStaticIP,    CANRxIDEdit,
           CANTxIDEdit,          LabelCAN1,        LabelCAN2,      NickNameEdit,     BaudRateEdit,
           HardFeature24_31Edit, LabelHardSpecial, PPIoffsetEdit,  LabelPPIInterval, LabelPPIUser})
    SetRed(w, !Normal);
}

bool TConfigPanel::acceptKey(QLineEdit *edit, bool ok) {
  if (!ok) {
    if (beep_) beep_();
    return true;
  }
  SetRed(edit, true);
  return false;
}

void TConfigPanel::addressEscape(QLineEdit *edit) {
  if (edit == IpAddressEdit)
    edit->setText(QText(rec_.IPAddress));
  else if (edit == SubnetmaskEdit)
    edit->setText(QText(rec_.Subnetmask));
  else if (edit == GatewayEdit)
    edit->setText(QText(rec_.Gateway));
  else
    edit->clear();  // an edit of the hidden set
  SetRed(edit, false);
}

bool TConfigPanel::IpEditKeyPress(QLineEdit *edit, char key) {
  if (key == 0 || key == 13) return false;  // no typed character (Ctrl+C, Ctrl+V, arrows)
  if (key == kEscape) {
    addressEscape(edit);
    return true;
  }
  if (key == ',') {
    edit->insert(QStringLiteral("."));
    SetRed(edit, true);
    return true;
  }
  return acceptKey(edit, (key >= '0' && key <= '9') || key == '.' || key == kBackspace);
}

void TConfigPanel::hexEscape(QLineEdit *edit) {
  if (edit == CANRxIDEdit) {
    edit->setText(CanText(rec_.CANRxID));
    cbCANRxExtended->setChecked(rec_.CANRxID & 0x80000000u);
    SetRed(LabelCAN1, false);
  } else if (edit == CANTxIDEdit) {
    edit->setText(CanText(rec_.CANTxID));
    cbCANTxExtended->setChecked(rec_.CANTxID & 0x80000000u);
    SetRed(LabelCAN2, false);
  } else {
    edit->setText(QText(IntToHex(rec_.GetHard24_31(), 2)));
  }
  SetRed(edit, false);
}

bool TConfigPanel::HEXEditKeyPress(QLineEdit *edit, char key) {
  if (key == 0 || key == 13) return false;
  if (key == kEscape) {
    hexEscape(edit);
    return true;
  }
  return acceptKey(edit, IsHexDigit(key) || key == kBackspace);
}

bool TConfigPanel::HostNameEditKeyPress(char key) {
  if (key == 0 || key == 13) return false;
  if (key == kEscape) {
    HostNameEdit->setText(QString::fromLatin1(rec_.NickName.data(), static_cast<qsizetype>(rec_.NickName.size())));
    SetRed(HostNameEdit, false);
    return true;
  }
  const bool ok = key == '-' || (key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') ||
                  (key >= 'a' && key <= 'z') || key == kBackspace;
  return acceptKey(HostNameEdit, ok);
}

bool TConfigPanel::NickNameEditKeyPress(char key) {
  if (key == 0 || key == 13) return false;
  if (key == kEscape) {
    NickNameEdit->setText(QString::fromLatin1(rec_.NickName.data(), static_cast<qsizetype>(rec_.NickName.size())));
    SetRed(NickNameEdit, false);
    return true;
  }
  return acceptKey(NickNameEdit, key != ',' && key != '.' && key != ':' && key != '\x01');
}

bool TConfigPanel::BaudRateEditKeyPress(char key) {
  if (key == 0 || key == 13) return false;
  if (key == kEscape) {
    BaudRateEdit->setText(QString::number(rec_.GetESPBaudRate()));
    SetRed(BaudRateEdit, false);
    return true;
  }
  return acceptKey(BaudRateEdit, (key >= '0' && key <= '9') || key == kBackspace);
}

void TConfigPanel::CheckBoxCANClick(QCheckBox *box) {
  const bool rx = box == cbCANRxExtended;
  const uint32_t id = rx ? rec_.CANRxID : rec_.CANTxID;
  SetRed(rx ? LabelCAN1 : LabelCAN2, box->isChecked() != static_cast<bool>(id & 0x80000000u));
}

void TConfigPanel::CheckBoxClick() { SetRed(LabelPPIUser, CbPPIuser->isChecked() != rec_.GetPPIuserDependend()); }

void TConfigPanel::ComboChange(QComboBox *combo) {
  SetRed(combo == comboPPIInterval ? LabelPPIInterval : LabelHardSpecial, true);
}

void TConfigPanel::RaioIPClick(QRadioButton *sender) {
  const bool recStatic = rec_.IsHardESPstaticIP();
  Log(logId_, "TMainForm.RaioIPClick Radio=" + StdText(sender->objectName()) +
                  " IsHardESPstaticIP=" + (recStatic ? "True" : "False"));
  const bool enable = rbStaticIP->isChecked();
  for (QWidget *w : std::initializer_list<QWidget *>{IpAddressEdit, SubnetmaskEdit, GatewayEdit, ESPLabelIPaddress,
                                                     ESPLabelSubnetmask, ESPLabelGateway})
    w->setEnabled(enable);
  if (recStatic && sender != rbStaticIP) {
    SetRed(LabelDynamicIP, true);
  } else if (!recStatic && sender != rbDynamicIP) {
    SetRed(LabelStaticIP, true);
  } else {
    const bool red = IsRed(sender);
    SetRed(LabelDynamicIP, red);
    SetRed(LabelStaticIP, red);
  }
}

void TConfigPanel::GetConfig(std::string &ErrorText, TQX_FlashVariables &Rec) {
  PanelInput in;
  in.esp = esp_;
  in.refErrorShown = !LabelHardSpecial->isHidden();
  in.ppiShown = !ESPgbPPI->isHidden();
  auto edit = [](const QLineEdit *e) { return PanelEdit{Text(e), IsRed(e)}; };
  in.ip = edit(IpAddressEdit);
  in.mask = edit(SubnetmaskEdit);
  in.gateway = edit(GatewayEdit);
  in.hostName = edit(HostNameEdit);
  in.nickName = edit(NickNameEdit);
  in.canRx = edit(CANRxIDEdit);
  in.canTx = edit(CANTxIDEdit);
  in.baud = edit(BaudRateEdit);
  in.zebMode = edit(HardFeature24_31Edit);
  in.ppiOffset = edit(PPIoffsetEdit);
  in.ipRadioChanged = IsRed(LabelDynamicIP) || IsRed(LabelStaticIP);
  in.staticIP = rbStaticIP->isChecked();
  in.canRxLabelChanged = IsRed(LabelCAN1);
  in.canRxExtended = cbCANRxExtended->isChecked();
  in.canTxLabelChanged = IsRed(LabelCAN2);
  in.canTxExtended = cbCANTxExtended->isChecked();
  in.hardSpecialChanged = IsRed(LabelHardSpecial);
  in.hardSpecialIndex = cbHard->currentIndex();
  in.ppiUserChanged = IsRed(LabelPPIUser);
  in.ppiUser = CbPPIuser->isChecked();
  in.ppiIntervalChanged = IsRed(LabelPPIInterval);
  in.ppiIntervalIndex = comboPPIInterval->currentIndex();
  PanelResult res = CollectPanelConfig(in, Rec, logId_);
  ErrorText = res.ErrorText;
  Rec = res.Rec;
  QWidget *focus = nullptr;
  switch (res.FirstInvalid) {
    case PanelField::IPAddress:
      focus = IpAddressEdit;
      break;
    case PanelField::Subnetmask:
      focus = SubnetmaskEdit;
      break;
    case PanelField::Gateway:
      focus = GatewayEdit;
      break;
    case PanelField::HostName:
      focus = HostNameEdit;
      break;
    case PanelField::CANRx:
      focus = CANRxIDEdit;
      break;
    case PanelField::CANTx:
      focus = CANTxIDEdit;
      break;
    case PanelField::NickName:
      focus = NickNameEdit;
      break;
    case PanelField::BaudRate:
      focus = BaudRateEdit;
      break;
    case PanelField::ZebMode:
      focus = HardFeature24_31Edit;
      break;
    case PanelField::PPIoffset:
      focus = PPIoffsetEdit;
      break;
    case PanelField::None:
      break;
  }
  if (focus) focus->setFocus();
}

}  // namespace tool
