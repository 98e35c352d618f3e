/*
 * Builds the configuration panel's group boxes, shows a device record in them, marks each change
 * the user makes by red text, and hands the marked values to CollectPanelConfig. rec_ holds the
 * record last given to DisplayConfig. Escape restores a control from it, and the click handlers
 * compare against it to decide whether a mark is set or cleared. Layout picks the ColdFire or ESP
 * groups and points IpAddressEdit, SubnetmaskEdit and GatewayEdit at the matching edits, so it
 * must run before DisplayConfig. The red colour is both what the user sees and the state GetConfig
 * reads back through IsRed.
 */
#include "tool/ui/config_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

#include "core/log/log.h"
#include "core/number_text.h"
#include "tool/ui/config_groups.h"
#include "tool/ui/dialog_parts.h"
#include "tool/ui/key_filter.h"
#include "tool/ui/qt_text.h"

namespace tool {

namespace {

// The code TypedChar yields for the Escape key; every key handler compares against it to restore
// the shown value.
constexpr char kEscape = 27;

// Bit 31 is left out of the text because the extended check box shows it: 0x80000123 reads
// "00000123".
QString CanText(uint32_t id) { return QText(IntToHex(id & 0x7FFFFFFFu, 8)); }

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
  // Layout runs before anything is displayed so that the shown-set address pointers are not null.
  // The panel starts with the ColdFire groups and empty controls.
  buildGroups();
  Layout(false, 0, rec_);
  ClearConfigDisplay();
}

// Unmarking copies the parent's colours for the same groups and roles, or the default palette's
// colours when there is no parent. The disabled group is left alone either way.
void TConfigPanel::SetRed(QWidget *w, bool red) {
  QPalette pal = w->palette();
  const QPalette normal = w->parentWidget() ? w->parentWidget()->palette() : QPalette();
  // The enabled look only: a disabled control keeps the disabled colours it
  // takes from its parent, whatever its mark.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
    // A drop-down list that cannot be edited draws its text as ButtonText.
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
      pal.setColor(group, role, red ? QColor(255, 0, 0) : normal.color(group, role));
  w->setPalette(pal);
}

// Reads the role the control draws its text in and compares it with exactly red (255, 0, 0), the
// colour SetRed sets.
bool TConfigPanel::IsRed(const QWidget *w) {
  QPalette::ColorRole role = QPalette::WindowText;
  if (qobject_cast<const QLineEdit *>(w))
    role = QPalette::Text;
  else if (qobject_cast<const QComboBox *>(w))
    role = QPalette::ButtonText;
  // The mark stays while the control is disabled.
  return w->palette().color(QPalette::Active, role) == QColor(255, 0, 0);
}

void TConfigPanel::buildGroups() {
  auto *stack = new QVBoxLayout(PanelConfig);
  stack->setSpacing(0);
  stack->setContentsMargins(0, 0, 0, 8);

  // ColdFire addresses
  CFgbIP = Named(new QGroupBox(QStringLiteral("IP configuration"), PanelConfig), "CFgbIP");
  // The ColdFire rows start at grid row 0 of their own group. The ESP rows below start at row 3 of
  // the grid that already holds the host-name rows.
  const AddressRows cf = AddAddressRows(CFgbIP, new QGridLayout(CFgbIP), 0, "CF");
  CFIpAddressEdit = cf.IpAddressEdit;
  CFSubnetmaskEdit = cf.SubnetmaskEdit;
  CFGatewayEdit = cf.GatewayEdit;

  const NickNameGroup nick = MakeNickNameGroup(PanelConfig, "CFgbNickName");
  CFgbNickName = nick.box;
  NickNameEdit = nick.NickNameEdit;

  // ESP addresses and host name
  ESPgbIP = Named(new QGroupBox(QStringLiteral("IP configuration"), PanelConfig), "ESPgbIP");
  auto *espip = new QGridLayout(ESPgbIP);
  const HostNameRows host = AddHostNameRows(ESPgbIP, espip, "HostNameEdit");
  LabelHostname = host.LabelHostname;
  HostNameEdit = host.edit;
  LabelNicknameHint = host.LabelNicknameHint;
  rbDynamicIP = host.rbDynamicIP;
  LabelDynamicIP = host.LabelDynamicIP;
  rbStaticIP = host.rbStaticIP;
  LabelStaticIP = host.LabelStaticIP;
  const AddressRows esp = AddAddressRows(ESPgbIP, espip, 3, "ESP");
  ESPIpAddressEdit = esp.IpAddressEdit;
  ESPSubnetmaskEdit = esp.SubnetmaskEdit;
  ESPGatewayEdit = esp.GatewayEdit;
  ESPLabelIPaddress = esp.LabelIPaddress;
  ESPLabelSubnetmask = esp.LabelSubnetmask;
  ESPLabelGateway = esp.LabelGateway;

  // CAN
  const CanGroup can = MakeCanGroup(PanelConfig);
  gbCAN = can.gbCAN;
  CANRxIDEdit = can.CANRxIDEdit;
  cbCANRxExtended = can.cbCANRxExtended;
  LabelCAN1 = can.LabelCAN1;
  CANTxIDEdit = can.CANTxIDEdit;
  cbCANTxExtended = can.cbCANTxExtended;
  LabelCAN2 = can.LabelCAN2;

  // Serial
  const SerialGroup serial = MakeSerialGroup(PanelConfig, "ESPgbSerial");
  ESPgbSerial = serial.box;
  BaudRateEdit = serial.BaudRateEdit;

  // Start condition
  ESPgbHard = Named(new QGroupBox(QStringLiteral("Start condition"), PanelConfig), "ESPgbHard");
  auto *hard = new QGridLayout(ESPgbHard);
  HardFeature24_31Edit = MakeEdit(ESPgbHard, "HardFeature24_31Edit", 2);
  hard->addWidget(MakeLabel(ESPgbHard, "LabelHard_31", "ZEB Mode/Interval (0x00 = not used, 0x7F = Phase, 1ms)"), 0, 0);
  hard->addWidget(HardFeature24_31Edit, 0, 1);
  // The window's own label and selector are moved into this group so that they show and hide with
  // it.
  LabelHardSpecial->setParent(ESPgbHard);
  cbHard->setParent(ESPgbHard);
  // Made with the window, before the panel: Tab reaches it below the edit
  // above it, not ahead of the whole panel.
  QWidget::setTabOrder(HardFeature24_31Edit, cbHard);
  hard->addWidget(LabelHardSpecial, 1, 0);
  hard->addWidget(cbHard, 1, 1);
  // GetConfig tests LabelHardSpecial's hidden state to decide whether the reference-error choice
  // is collected at all.
  LabelHardSpecial->setVisible(showRefError_);
  cbHard->setVisible(showRefError_);

  // PPI
  const PPIGroup ppi = MakePPIGroup(PanelConfig, "ESPgbPPI");
  ESPgbPPI = ppi.box;
  CbPPIuser = ppi.CbPPIuser;
  LabelPPIUser = ppi.LabelPPIUser;
  LabelPPIInterval = ppi.LabelPPIInterval;
  comboPPIInterval = ppi.comboPPIInterval;
  PPIoffsetEdit = ppi.PPIoffsetEdit;

  // The order of this list is the on-screen order, top to bottom.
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
  // clicked is emitted for user clicks and for click(), but not for setChecked. A record shown in
  // code therefore runs none of these handlers.
  connect(cbCANRxExtended, &QCheckBox::clicked, this, [this] { CheckBoxCANClick(cbCANRxExtended); });
  connect(cbCANTxExtended, &QCheckBox::clicked, this, [this] { CheckBoxCANClick(cbCANTxExtended); });
  connect(CbPPIuser, &QCheckBox::clicked, this, [this] { CheckBoxClick(); });
  // activated is emitted only for a user's choice, not for setCurrentIndex, and it fires even when
  // the same entry is picked again.
  connect(comboPPIInterval, &QComboBox::activated, this, [this] { ComboChange(comboPPIInterval); });
  connect(cbHard, &QComboBox::activated, this, [this] { ComboChange(cbHard); });
  connect(rbDynamicIP, &QRadioButton::clicked, this, [this] { RaioIPClick(rbDynamicIP); });
  connect(rbStaticIP, &QRadioButton::clicked, this, [this] { RaioIPClick(rbStaticIP); });
  // LabelClick and LabelRadioClick
  new ClickFilter(LabelCAN1, [this] { cbCANRxExtended->click(); });
  new ClickFilter(LabelCAN2, [this] { cbCANTxExtended->click(); });
  new ClickFilter(LabelPPIUser, [this] { CbPPIuser->click(); });
  // The guard skips the handler when the button is already checked and nothing would change.
  new ClickFilter(LabelDynamicIP, [this] {
    if (!rbDynamicIP->isChecked()) rbDynamicIP->click();
  });
  new ClickFilter(LabelStaticIP, [this] {
    if (!rbStaticIP->isChecked()) rbStaticIP->click();
  });
}

// The visible groups depend on the device type, the record's hardware bits and the firmware
// version. For example, firmware 110 on an ESP device shows the start-condition group but not the
// PPI group.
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
  // Every later read or restore of "the" address edits goes through these three pointers.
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

// SetConfigColor(true) clears every mark before the texts are set. DisplayUpdateConfigESP may then
// mark the host name or baud rate again, so this order matters.
void TConfigPanel::DisplayConfig(const TQX_FlashVariables &rec) {
  rec_ = rec;
  SetConfigColor(true);
  IpAddressEdit->setText(QText(rec.IPAddress));
  SubnetmaskEdit->setText(QText(rec.Subnetmask));
  GatewayEdit->setText(QText(rec.Gateway));
  CANRxIDEdit->setText(CanText(rec.CANRxID));
  // Bit 31 of the ID sets the extended box, matching the text that CanText strips.
  cbCANRxExtended->setChecked(rec.CANRxID & 0x80000000u);
  CANTxIDEdit->setText(CanText(rec.CANTxID));
  cbCANTxExtended->setChecked(rec.CANTxID & 0x80000000u);
  if (esp_)
    DisplayUpdateConfigESP();
  else
    DisplayUpdateConfigCF();
  cbHard->setCurrentIndex(static_cast<int>(rec.GetHardRefError()));
  CbPPIuser->setChecked(rec.GetPPIuserDependend());
  // An index past the list leaves no entry selected.
  comboPPIInterval->setCurrentIndex(
      rec.GetPPIintervalIndex() < kPPIIntervalCount ? static_cast<int>(rec.GetPPIintervalIndex()) : -1);
  PPIoffsetEdit->setText(QString::number(rec.GetPPIoffset()));
}

// c_str stops at the first zero byte, whereas the ESP path below takes the string's full size.
void TConfigPanel::DisplayUpdateConfigCF() { NickNameEdit->setText(QString::fromLatin1(rec_.NickName.c_str())); }

void TConfigPanel::DisplayUpdateConfigESP() {
  HostNameEdit->setText(QString::fromLatin1(rec_.NickName.data(), static_cast<qsizetype>(rec_.NickName.size())));
  // Checking a button in code runs no click handler, and the address edits
  // must follow the button whichever was checked before. The handler marks
  // nothing here: the button checked is the one the record says.
  QRadioButton *mode = rec_.IsHardESPstaticIP() ? rbStaticIP : rbDynamicIP;
  mode->setChecked(true);
  RaioIPClick(mode);
  // An empty name, or one starting with "a0123456789", is replaced by kDefaultHostName. The
  // replacement is marked red so that GetConfig collects it, and wantUpdate_ asks for a
  // configuration write.
  if (rec_.NickName.empty() || rec_.NickName.rfind("a0123456789", 0) == 0) {
    Log(logId_, "TMainForm.DisplayUpdateConfigESP old=" + DeviceTextToUtf8(rec_.NickName) + "new=" + kDefaultHostName);
    HostNameEdit->setText(QString::fromLatin1(kDefaultHostName));
    SetRed(HostNameEdit, true);
    if (wantUpdate_) wantUpdate_();
  }
  ESPgbSerial->setVisible(rec_.IsHardESPserial());
  if (rec_.IsHardESPserial()) {
    uint32_t baud = rec_.GetESPBaudRate();
    // A stored rate of 0 is shown as 115200 and marked red, so the next write stores it.
    if (baud == 0) {
      Log(logId_, "TMainForm.DisplayUpdateConfigESP BaudRate old=0 new=115200");
      baud = 115200;
      SetRed(BaudRateEdit, true);
      if (wantUpdate_) wantUpdate_();
    }
    BaudRateEdit->setText(QString::number(baud));
  }
  gbCAN->setVisible(rec_.IsHardESPCAN());
  // The start-condition byte is shown as two hex digits, e.g. 0x05 as "05".
  HardFeature24_31Edit->setText(QText(IntToHex(rec_.GetHard24_31(), 2)));
  cbHard->setCurrentIndex(static_cast<int>(rec_.GetHardRefError()));
  // The serial and CAN groups may have changed visibility just above.
  stackGroups();
}

void TConfigPanel::ClearConfigDisplay() {
  for (QLineEdit *e :
       {CFIpAddressEdit, CFSubnetmaskEdit, CFGatewayEdit, ESPIpAddressEdit, ESPSubnetmaskEdit, ESPGatewayEdit,
        HostNameEdit, NickNameEdit, CANRxIDEdit, CANTxIDEdit, BaudRateEdit, HardFeature24_31Edit, PPIoffsetEdit})
    e->clear();
  // setChecked runs no click handler, so the edits are set directly below. Dynamic mode leaves the
  // ESP address edits disabled.
  rbDynamicIP->setChecked(true);
  // Only the edits follow the button: the record of the device shown before
  // is no reason to mark the address mode changed.
  EnableAddressEdits();
  for (QCheckBox *c : {cbCANRxExtended, cbCANTxExtended, CbPPIuser}) c->setChecked(false);
  cbHard->setCurrentIndex(-1);
  comboPPIInterval->setCurrentIndex(-1);
}

// Combo boxes and check boxes are not in the list; their labels carry the mark instead.
// SetConfigColor(false) marks all of these, and true clears them.
void TConfigPanel::SetConfigColor(bool Normal) {
  for (QWidget *w : std::initializer_list<QWidget *>{
           CFIpAddressEdit,      CFSubnetmaskEdit, CFGatewayEdit,  HostNameEdit,     ESPIpAddressEdit,
           ESPSubnetmaskEdit,    ESPGatewayEdit,   LabelDynamicIP, LabelStaticIP,    CANRxIDEdit,
           CANTxIDEdit,          LabelCAN1,        LabelCAN2,      NickNameEdit,     BaudRateEdit,
           HardFeature24_31Edit, LabelHardSpecial, PPIoffsetEdit,  LabelPPIInterval, LabelPPIUser})
    SetRed(w, !Normal);
}

// A refused key beeps and is swallowed. An accepted key reaches the edit and marks it, including
// Backspace.
bool TConfigPanel::acceptKey(QLineEdit *edit, bool ok) {
  if (!ok) {
    if (beep_) beep_();
    return true;
  }
  SetRed(edit, true);
  return false;
}

// The comparison is against the shown-set pointers, so only the edits of the current device type
// get the record's text back.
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
  // Enter and keys with no character pass through unhandled and set no mark.
  if (key == 0 || key == 13) return false;  // no typed character (Ctrl+C, Ctrl+V, arrows)
  if (key == kEscape) {
    addressEscape(edit);
    return true;
  }
  // A typed comma is inserted as a dot, so a comma typed in place of a dot is not refused.
  if (key == ',') {
    edit->insert(QStringLiteral("."));
    SetRed(edit, true);
    return true;
  }
  return acceptKey(edit, IsAddressKey(key));
}

// Only the two CAN edits and HardFeature24_31Edit use this filter, so the last branch is the
// start-condition edit. For a CAN edit, its check box and label return to the record as well.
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
  return acceptKey(edit, IsHexKey(key));
}

bool TConfigPanel::HostNameEditKeyPress(char key) {
  if (key == 0 || key == 13) return false;
  if (key == kEscape) {
    HostNameEdit->setText(QString::fromLatin1(rec_.NickName.data(), static_cast<qsizetype>(rec_.NickName.size())));
    SetRed(HostNameEdit, false);
    return true;
  }
  return acceptKey(HostNameEdit, IsHostNameKey(key));
}

bool TConfigPanel::NickNameEditKeyPress(char key) {
  if (key == 0 || key == 13) return false;
  if (key == kEscape) {
    NickNameEdit->setText(QString::fromLatin1(rec_.NickName.data(), static_cast<qsizetype>(rec_.NickName.size())));
    SetRed(NickNameEdit, false);
    return true;
  }
  return acceptKey(NickNameEdit, IsNickNameKey(key));
}

bool TConfigPanel::BaudRateEditKeyPress(char key) {
  if (key == 0 || key == 13) return false;
  if (key == kEscape) {
    // Escape shows the record's stored rate, which may be 0 even though the display replaced a 0
    // with 115200.
    BaudRateEdit->setText(QString::number(rec_.GetESPBaudRate()));
    SetRed(BaudRateEdit, false);
    return true;
  }
  return acceptKey(BaudRateEdit, IsDigitKey(key));
}

void TConfigPanel::CheckBoxCANClick(QCheckBox *box) {
  const bool rx = box == cbCANRxExtended;
  const uint32_t id = rx ? rec_.CANRxID : rec_.CANTxID;
  // The label is marked only while the box differs from the record's bit 31, so a second click
  // clears the mark again.
  SetRed(rx ? LabelCAN1 : LabelCAN2, box->isChecked() != static_cast<bool>(id & 0x80000000u));
}

// The mark follows the difference from the record, as for the CAN boxes.
void TConfigPanel::CheckBoxClick() { SetRed(LabelPPIUser, CbPPIuser->isChecked() != rec_.GetPPIuserDependend()); }

void TConfigPanel::ComboChange(QComboBox *combo) {
  // The label is marked on any choice, even when the entry matches the record.
  SetRed(combo == comboPPIInterval ? LabelPPIInterval : LabelHardSpecial, true);
}

void TConfigPanel::EnableAddressEdits() {
  // The buttons belong to the ESP group: a ColdFire device's edits, which
  // share the name IpAddressEdit while it is shown, stay as they are.
  const bool enable = rbStaticIP->isChecked();
  for (QWidget *w : std::initializer_list<QWidget *>{ESPIpAddressEdit, ESPSubnetmaskEdit, ESPGatewayEdit,
                                                     ESPLabelIPaddress, ESPLabelSubnetmask, ESPLabelGateway})
    w->setEnabled(enable);
}

void TConfigPanel::RaioIPClick(QRadioButton *sender) {
  const bool recStatic = rec_.IsHardESPstaticIP();
  Log(logId_, "TMainForm.RaioIPClick Radio=" + StdText(sender->objectName()) +
                  " IsHardESPstaticIP=" + (recStatic ? "True" : "False"));
  EnableAddressEdits();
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
  // isHidden looks only at the widget's own hidden state, so these tests hold even while the
  // window itself is not shown.
  in.refErrorShown = !LabelHardSpecial->isHidden();
  in.ppiShown = !ESPgbPPI->isHidden();
  // Each edit is passed on as its text together with its red mark. Only marked edits are parsed.
  auto edit = [](const QLineEdit *e) { return PanelEdit{EditText(e), IsRed(e)}; };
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
  // Rec enters as the engine's record, so fields that were not marked keep its values.
  PanelResult res = CollectPanelConfig(in, Rec, logId_);
  ErrorText = res.ErrorText;
  Rec = res.Rec;
  QWidget *focus = nullptr;
  // Focus goes to the first field that CollectPanelConfig rejected, and None leaves it where it
  // is.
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
  if (!focus) return;
  focus->setFocus();
  // The panel may be scrolled away from it: bring it into sight.
  for (QWidget *w = focus->parentWidget(); w; w = w->parentWidget())
    if (auto *area = qobject_cast<QScrollArea *>(w)) {
      area->ensureWidgetVisible(focus);
      break;
    }
}

}  // namespace tool
