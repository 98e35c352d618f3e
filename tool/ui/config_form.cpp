/*
 * A non-modal dialog that shows one device configuration record (TQX_FlashVariables) and lets the
 * user edit it. esp_ selects the variant: the ESP form adds host-name and IP-mode radios, hardware
 * bits 8..31, serial, PPI, customer and reserved groups. SetConfig keeps the device's record in
 * FFlashVariables and shows it. Each edit is recorded in changed_, coloured red, and enables Apply
 * and Undo. Apply snapshots the controls into a tool::FormInput; the tool helpers check it and
 * build a record on top of FFlashVariables, which goes to FOnApplyConfig. Escape, Undo and the INI
 * buttons restore, reload or save values through the same controls.
 */
#include "tool/ui/config_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>

#include "core/log/log.h"
#include "core/number_text.h"
#include "tool/ui/config_groups.h"
#include "tool/ui/config_ini.h"
#include "tool/ui/config_panel.h"
#include "tool/ui/dialog_parts.h"
#include "tool/ui/info_dialogs.h"
#include "tool/ui/key_filter.h"
#include "tool/ui/qt_text.h"

using tool::DeviceQText;
using tool::EditText;
using tool::MakeButton;
using tool::MakeEdit;
using tool::MakeLabel;
using tool::Named;
using tool::QText;
using tool::StdText;

namespace {

// Character code of the Escape key; editKeyPress restores the field from the stored record when it
// arrives.
constexpr char kEscape = 27;
constexpr const char* kIniFilter = "Trelvor configuration (Trelvor_*.ini);;INI files (*.ini)";

// Entry i captions bit 1 << i. In the ESP list, bit 3 (Serial) and bit 6 (static IP) are tied to
// the baud rate and the IP radios by hardBoxClick and rbIPClick.
const char* const kHardCaptionsCF[8] = {"ZEB", "ULM (U)", "PLK (S)", "ZR40", "Bit 4", "Bit 5", "Bit 6", "Bit 7"};
const char* const kHardCaptionsESP[8] = {"ZEB", "ULM", "PLK", "Serial", "not OR", "CAN", "static IP", "Bit 7"};

// Hex text of v with the given number of digits, as a QString for the controls.
QString Hex(uint32_t v, int digits) { return QText(IntToHex(v, digits)); }
}  // namespace

// ---- Creation

TConfigForm::TConfigForm(QWidget* parent, bool esp, const char* name, const char* caption, tool::Prompt& prompt,
                         tool::ModalRunner& runner)
    : QDialog(parent, tool::kDialogFlags), esp_(esp), prompt_(prompt), runner_(runner) {
  // Name() returns this object name, and ClearBtnClick picks the ESP clear variant by comparing it
  // with "ConfigFormESP".
  setObjectName(QString::fromLatin1(name));
  setWindowTitle(QString::fromLatin1(caption));
  setModal(false);
  setAutoFillBackground(true);
  // buildGroups must come first: bindControls connects to the widgets and arrays it fills and
  // walks findChildren for every line edit.
  buildGroups();
  bindControls();
  tool::KeepWheelForFocusedControls(this);
  // FormCreate
  FFormColor = palette().color(QPalette::Window);
  FLogId = 0;
  FBaseCaption = caption;
  // Both buttons stay disabled until MarkChanged runs, so nothing can be applied or undone before
  // an edit.
  ApplyBtn->setEnabled(false);
  UndoConfigBtn->setEnabled(false);
  // ChooseIniFile is replaceable. An empty result, as from a cancelled file dialog, makes both INI
  // handlers return without doing anything.
  ChooseIniFile = [this](bool save, const std::string& dir) {
    const QString filter = QString::fromLatin1(kIniFilter);
    const QString file = save ? QFileDialog::getSaveFileName(this, QStringLiteral("Write INI"), QText(dir), filter)
                              : QFileDialog::getOpenFileName(this, QStringLiteral("Read INI"), QText(dir), filter);
    return StdText(file);
  };
}

void TConfigForm::buildGroups() {
  // Left column holds identity, IP, nick name and CAN; right column holds hardware, serial, PPI,
  // customer and reserved. The configuration buttons span both columns below.
  auto* grid = new QGridLayout(this);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  grid->addLayout(left, 0, 0);
  grid->addLayout(right, 0, 1);

  gbSerialNumber = Named(new QGroupBox(QStringLiteral("Serial number"), this), "gbSerialNumber");
  auto* sn = new QHBoxLayout(gbSerialNumber);
  LabelSerialNumber = MakeLabel(gbSerialNumber, "LabelSerialNumber", "");
  SetSerialBtn = MakeButton(gbSerialNumber, "SetSerialBtn", "Change");
  sn->addWidget(LabelSerialNumber, 1);
  sn->addWidget(SetSerialBtn);
  left->addWidget(gbSerialNumber);

  gbPassword = Named(new QGroupBox(QStringLiteral("Password"), this), "gbPassword");
  auto* pw = new QGridLayout(gbPassword);
  PasswordEdit = MakeEdit(gbPassword, "PasswordEdit", 8, "Password for remote login; 8 hex chars");
  PasswordEdit->setEchoMode(QLineEdit::Password);
  cbShowPassword = Named(new QCheckBox(QStringLiteral("Show"), gbPassword), "cbShowPassword");
  LabelPasswordHint = MakeLabel(gbPassword, "LabelPasswordHint", "(changeable via USB only)");
  pw->addWidget(PasswordEdit, 0, 0);
  pw->addWidget(cbShowPassword, 0, 1);
  pw->addWidget(LabelPasswordHint, 1, 0, 1, 2);
  left->addWidget(gbPassword);

  gbIP = Named(new QGroupBox(QStringLiteral("IP configuration"), this), "gbIP");
  auto* ip = new QGridLayout(gbIP);
  // The host-name rows and the dynamic/static radios exist only in the ESP form. valueControls and
  // the enable loops drop null entries.
  if (esp_) {
    const tool::HostNameRows host = tool::AddHostNameRows(gbIP, ip, "NickNameEdit");
    LabelHostname = host.LabelHostname;
    NickNameEdit = host.edit;
    LabelNicknameHint = host.LabelNicknameHint;
    rbDynamicIP = host.rbDynamicIP;
    LabelDynamicIP = host.LabelDynamicIP;
    rbStaticIP = host.rbStaticIP;
    LabelStaticIP = host.LabelStaticIP;
    FIPLabels[0] = LabelDynamicIP;
    FIPLabels[1] = LabelStaticIP;
    FIPRadios[0] = rbDynamicIP;
    FIPRadios[1] = rbStaticIP;
  }
  // The third argument is 3 when the host-name rows sit above the address rows, 0 when they don't.
  const tool::AddressRows addr = tool::AddAddressRows(gbIP, ip, esp_ ? 3 : 0, "");
  IpAddressEdit = addr.IpAddressEdit;
  SubnetmaskEdit = addr.SubnetmaskEdit;
  GatewayEdit = addr.GatewayEdit;
  LabelIPaddress = addr.LabelIPaddress;
  LabelSubnetmask = addr.LabelSubnetmask;
  LabelGateway = addr.LabelGateway;
  left->addWidget(gbIP);

  // The CF form takes NickNameEdit from its own group; editKeyPress then checks it with
  // IsNickNameKey instead of IsHostNameKey.
  if (!esp_) {
    const tool::NickNameGroup nick = tool::MakeNickNameGroup(this, "gbNickName");
    gbNickName = nick.box;
    NickNameEdit = nick.NickNameEdit;
    left->addWidget(gbNickName);
  }

  const tool::CanGroup can = tool::MakeCanGroup(this);
  gbCAN = can.gbCAN;
  CANRxIDEdit = can.CANRxIDEdit;
  cbCANRxExtended = can.cbCANRxExtended;
  LabelCAN1 = can.LabelCAN1;
  CANTxIDEdit = can.CANTxIDEdit;
  cbCANTxExtended = can.cbCANTxExtended;
  LabelCAN2 = can.LabelCAN2;
  // Index 0 is Rx and 1 is Tx in both arrays; bindControls, restore and showValues rely on that
  // order.
  FCANChecks[0] = cbCANRxExtended;
  FCANChecks[1] = cbCANTxExtended;
  FCANLabels[0] = LabelCAN1;
  FCANLabels[1] = LabelCAN2;
  left->addWidget(gbCAN);
  left->addStretch(1);

  gbHardFeature = Named(new QGroupBox(QStringLiteral(" Hardware Configuration: "), this), "gbHardFeature");
  auto* hard = new QGridLayout(gbHardFeature);
  const char* const* captions = esp_ ? kHardCaptionsESP : kHardCaptionsCF;
  // Box names follow the bit: i = 3 gives Cb_0x08 and LabelHard4. The layout puts bits 0..3 in
  // columns 0/1 and bits 4..7 in columns 2/3, at row i % 4; i = 5 lands in row 1, columns 2 and 3.
  for (int i = 0; i < 8; ++i) {
    const std::string box = "Cb_0x" + IntToHex(1u << i, 2);
    const std::string label = "LabelHard" + std::to_string(i + 1);
    FHardChecks[i] = Named(new QCheckBox(gbHardFeature), box.c_str());
    FHardChecks[i]->setProperty("tag", 1 << i);
    FHardLabels[i] = MakeLabel(gbHardFeature, label.c_str(), captions[i]);
    hard->addWidget(FHardChecks[i], i % 4, (i / 4) * 2);
    hard->addWidget(FHardLabels[i], i % 4, (i / 4) * 2 + 1);
  }
  hard->setColumnStretch(1, 1);
  hard->setColumnStretch(3, 1);
  ClearHWBtn = MakeButton(gbHardFeature, "ClearHWBtn", "Clear Features");
  hard->addWidget(ClearHWBtn, 4, 0, 1, 4);
  // The ESP form extends the 8 boxes with hex edits for bits 8..23 (4 digits) and 24..31 (2
  // digits).
  if (esp_) {
    auto* bits8 = Named(new QGroupBox(QStringLiteral("Bits 8..23"), gbHardFeature), "gbBits8_23");
    auto* b8 = new QGridLayout(bits8);
    HardFeature8_23Edit = MakeEdit(bits8, "HardFeature8_23Edit", 4);
    b8->addWidget(MakeLabel(bits8, "LabelHard8_23", "Bits 23..8"), 0, 0);
    b8->addWidget(HardFeature8_23Edit, 0, 1);
    b8->addWidget(MakeLabel(bits8, "LabelHardRefClock", "Bits 17,16: RefClock monitoring"), 1, 0, 1, 2);
    auto* bits24 = Named(new QGroupBox(QStringLiteral("Bits 24..31"), gbHardFeature), "gbBits24_31");
    auto* b24 = new QGridLayout(bits24);
    HardFeature24_31Edit = MakeEdit(bits24, "HardFeature24_31Edit", 2);
    auto* zeb = MakeLabel(bits24, "LabelHard_31", "ZEB Mode/Interval (0x00 = not used, 0x7F = Phase, 1ms)");
    zeb->setWordWrap(true);
    b24->addWidget(zeb, 0, 0);
    b24->addWidget(HardFeature24_31Edit, 0, 1);
    LabelHardWarning = MakeLabel(bits24, "LabelHardWarning", "Not used with versions < 1.09");
    QPalette blue = LabelHardWarning->palette();
    blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
    LabelHardWarning->setPalette(blue);
    b24->addWidget(LabelHardWarning, 1, 0, 1, 2);
    hard->addWidget(bits8, 5, 0, 1, 4);
    hard->addWidget(bits24, 6, 0, 1, 4);
  }
  right->addWidget(gbHardFeature);

  if (esp_) {
    const tool::SerialGroup serial = tool::MakeSerialGroup(this, "gbSerial");
    gbSerial = serial.box;
    BaudRateEdit = serial.BaudRateEdit;
    right->addWidget(gbSerial);

    const tool::PPIGroup ppi = tool::MakePPIGroup(this, "gbPPI");
    gbPPI = ppi.box;
    CbPPIuser = ppi.CbPPIuser;
    LabelPPIUser = ppi.LabelPPIUser;
    LabelPPIInterval = ppi.LabelPPIInterval;
    comboPPIInterval = ppi.comboPPIInterval;
    PPIoffsetEdit = ppi.PPIoffsetEdit;
    right->addWidget(gbPPI);

    gbCustomer = Named(new QGroupBox(QStringLiteral("Customer"), this), "gbCustomer");
    auto* cust = new QHBoxLayout(gbCustomer);
    CustomerEdit = MakeEdit(gbCustomer, "CustomerEdit", 8);
    cust->addWidget(CustomerEdit);
    right->addWidget(gbCustomer);

    gbReserved = Named(new QGroupBox(QStringLiteral("Reserved: defined but unused"), this), "gbReserved");
    auto* res = new QGridLayout(gbReserved);
    NVSInt9Edit = MakeEdit(gbReserved, "NVSInt9Edit", 8);
    NVSString1Edit = MakeEdit(gbReserved, "NVSString1Edit", 40);
    res->addWidget(MakeLabel(gbReserved, "LabelNVSInt9", "NVS-Int9"), 0, 0);
    res->addWidget(NVSInt9Edit, 0, 1);
    res->addWidget(MakeLabel(gbReserved, "LabelNVSString1", "NVS-String1"), 1, 0);
    res->addWidget(NVSString1Edit, 1, 1);
    right->addWidget(gbReserved);
  }
  right->addStretch(1);

  gbConfig = Named(new QGroupBox(QStringLiteral("Configuration"), this), "gbConfig");
  auto* cfg = new QGridLayout(gbConfig);
  ClearBtn = MakeButton(gbConfig, "ClearBtn", "Clear configuration");
  ClearBtn->setToolTip(QStringLiteral("Set all configuration values to $FF"));
  UndoConfigBtn = MakeButton(gbConfig, "UndoConfigBtn", "Undo changes");
  UndoConfigBtn->setToolTip(QStringLiteral("Undo configuration changes"));
  ApplyBtn = MakeButton(gbConfig, "ApplyBtn", "Apply changes");
  ReadIniBtn = MakeButton(gbConfig, "ReadIniBtn", "Read INI...");
  ReadIniBtn->setToolTip(QStringLiteral("Read IP configuration from INI file"));
  WriteIniBtn = MakeButton(gbConfig, "WriteIniBtn", "Write INI...");
  WriteIniBtn->setToolTip(QStringLiteral("Write IP configuration into INI file"));
  cfg->addWidget(ClearBtn, 0, 0);
  cfg->addWidget(UndoConfigBtn, 0, 1);
  cfg->addWidget(ApplyBtn, 0, 2);
  cfg->addWidget(ReadIniBtn, 1, 0);
  cfg->addWidget(WriteIniBtn, 1, 1);
  grid->addWidget(gbConfig, 1, 0, 1, 2);
}

void TConfigForm::bindControls() {
  // Only user edits fire textEdited, so showing a record with setText marks nothing.
  // NVSString1Edit gets the mark but no key filter, so its characters pass unchecked.
  for (QLineEdit* e : findChildren<QLineEdit*>()) {
    // EditChange: text the user modified, typed or pasted, is red.
    connect(e, &QLineEdit::textEdited, this, [this, e] { MarkChanged(e); });
    if (e != NVSString1Edit)
      new tool::KeyPressFilter(e, [this, e](QKeyEvent* k) { return editKeyPress(e, tool::TypedChar(k)); });
  }
  connect(cbShowPassword, &QCheckBox::toggled, this, [this](bool show) {
    PasswordEdit->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
  });
  for (int i = 0; i < 2; ++i) {
    QCheckBox* box = FCANChecks[i];
    // The label turns red only while the box differs from bit 31 of the stored ID, so a second
    // click clears the mark. Apply and Undo stay enabled either way.
    connect(box, &QCheckBox::clicked, this, [this, i] {
      const uint32_t id = i == 0 ? FFlashVariables.CANRxID : FFlashVariables.CANTxID;
      SetRed(FCANLabels[i], FCANChecks[i]->isChecked() != static_cast<bool>(id & 0x80000000u));
      MarkChanged(nullptr);
    });
    // Clicking the label acts as a click on its box, including the mark.
    new tool::ClickFilter(FCANLabels[i], [box] { box->click(); });
  }
  for (int i = 0; i < 8; ++i) {
    connect(FHardChecks[i], &QCheckBox::clicked, this, [this, i] { hardBoxClick(i); });
    QCheckBox* box = FHardChecks[i];
    new tool::ClickFilter(FHardLabels[i], [box] { box->click(); });
  }
  if (esp_) {
    for (int i = 0; i < 2; ++i) {
      QRadioButton* radio = FIPRadios[i];
      connect(radio, &QRadioButton::clicked, this, [this] { rbIPClick(); });
      // Clicking the label of the mode already selected does nothing.
      new tool::ClickFilter(FIPLabels[i], [radio] {
        if (!radio->isChecked()) radio->click();
      });
    }
    // Same rule as CAN: red only while the box differs from the stored PPI user flag.
    connect(CbPPIuser, &QCheckBox::clicked, this, [this] {
      SetRed(LabelPPIUser, CbPPIuser->isChecked() != FFlashVariables.GetPPIuserDependend());
      MarkChanged(nullptr);
    });
    new tool::ClickFilter(LabelPPIUser, [this] { CbPPIuser->click(); });
    connect(comboPPIInterval, &QComboBox::activated, this, [this] { MarkChanged(LabelPPIInterval); });
  }
  connect(SetSerialBtn, &QPushButton::clicked, this, [this] { SetSerialBtnClick(); });
  connect(ClearHWBtn, &QPushButton::clicked, this, [this] { ClearHWBtnClick(); });
  connect(ClearBtn, &QPushButton::clicked, this, [this] { ClearBtnClick(); });
  connect(UndoConfigBtn, &QPushButton::clicked, this, [this] { UndoConfigBtnClick(); });
  connect(ApplyBtn, &QPushButton::clicked, this, [this] { ApplyBtnClick(); });
  connect(ReadIniBtn, &QPushButton::clicked, this, [this] { ReadIniBtnClick(); });
  connect(WriteIniBtn, &QPushButton::clicked, this, [this] { WriteIniBtnClick(); });
}

std::string TConfigForm::Name() const { return StdText(objectName()); }

// ---- Change marks

void TConfigForm::SetRed(QWidget* w, bool red) {
  // A null widget only skips the mark, which is how MarkChanged(nullptr) just enables the buttons.
  if (!w) return;
  // input() reads change state from this map, not from the colour.
  changed_[w] = red;
  tool::TConfigPanel::SetRed(w, red);
}

void TConfigForm::MarkChanged(QWidget* w) {
  SetRed(w, true);
  UndoConfigBtn->setEnabled(true);
  ApplyBtn->setEnabled(true);
}

bool TConfigForm::IsChanged(const QWidget* w) const {
  // A widget that was never marked counts as unchanged.
  const auto it = changed_.find(w);
  return it != changed_.end() && it->second;
}

std::vector<QWidget*> TConfigForm::valueControls() const {
  // Labels stand in for controls without text: LabelCAN1/2 for the extended boxes,
  // LabelPPIInterval and LabelPPIUser for the PPI controls, the radio labels for the IP mode. Null
  // entries are removed below.
  std::vector<QWidget*> v{LabelSerialNumber, PasswordEdit, IpAddressEdit, SubnetmaskEdit, GatewayEdit,
                          NickNameEdit,      CANRxIDEdit,  LabelCAN1,     CANTxIDEdit,    LabelCAN2,
                          HardFeature8_23Edit, HardFeature24_31Edit, BaudRateEdit, CustomerEdit, NVSInt9Edit,
                          NVSString1Edit,    PPIoffsetEdit, LabelPPIInterval, LabelPPIUser, LabelDynamicIP,
                          LabelStaticIP};
  for (QLabel* l : FHardLabels) v.push_back(l);
  std::erase(v, nullptr);
  return v;
}

void TConfigForm::setConfigColor(bool normal) {
  // normal = false marks every value red (after Clear); true clears every mark.
  for (QWidget* w : valueControls()) SetRed(w, !normal);
}

void TConfigForm::SetFormColor(const QColor& c) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, c);
  setPalette(pal);
}

// ---- Key handling

void TConfigForm::restore(QLineEdit* e) {
  // Puts back the stored value of this one edit and clears its mark; Apply and Undo keep their
  // state.
  const TQX_FlashVariables& r = FFlashVariables;
  if (e == IpAddressEdit) e->setText(QText(r.IPAddress));
  else if (e == SubnetmaskEdit) e->setText(QText(r.Subnetmask));
  else if (e == GatewayEdit) e->setText(QText(r.Gateway));
  else if (e == NickNameEdit) e->setText(DeviceQText(r.NickName));
  else if (e == PasswordEdit) e->setText(r.PasswordEnabled ? Hex(r.Password, 8) : QString());
  else if (e == CustomerEdit) e->setText(Hex(r.Customer, 8));
  else if (e == NVSInt9Edit) e->setText(Hex(r.ReservedInt9, 8));
  else if (e == HardFeature8_23Edit) e->setText(Hex(r.GetHard8_23(), 4));
  else if (e == HardFeature24_31Edit) e->setText(Hex(r.GetHard24_31(), 2));
  else if (e == BaudRateEdit) e->setText(QString::number(r.GetESPBaudRate()));
  else if (e == PPIoffsetEdit) e->setText(QString::number(r.GetPPIoffset()));
  // A CAN edit also resets its extended box from bit 31 and clears its label. The edit shows bits
  // 0..30 only: 0x80000123 gives 00000123 with the box checked.
  for (int i = 0; i < 2; ++i) {
    if (e != (i == 0 ? CANRxIDEdit : CANTxIDEdit)) continue;
    const uint32_t id = i == 0 ? r.CANRxID : r.CANTxID;
    e->setText(Hex(id & 0x7FFFFFFFu, 8));
    FCANChecks[i]->setChecked(id & 0x80000000u);
    SetRed(FCANLabels[i], false);
  }
  SetRed(e, false);
}

bool TConfigForm::editKeyPress(QLineEdit* e, char key) {
  // Returning true swallows the key. An address field disabled by dynamic IP takes none.
  if (!e->isEnabled()) return true;         // a dynamic address takes no input
  // Returning false lets the key through without a mark.
  if (key == 0 || key == 13) return false;  // no typed character (Ctrl+C, Ctrl+V, arrows)
  if (key == kEscape) {
    restore(e);
    return true;
  }
  bool ok;
  if (e == IpAddressEdit || e == SubnetmaskEdit || e == GatewayEdit) {
    // A comma is typed as a dot, so "192,168" comes out as "192.168"; the comma itself is
    // swallowed.
    if (key == ',') {
      e->insert(QStringLiteral("."));
      MarkChanged(e);
      return true;
    }
    ok = tool::IsAddressKey(key);
  } else if (e == NickNameEdit) {
    ok = esp_ ? tool::IsHostNameKey(key) : tool::IsNickNameKey(key);
  } else if (e == BaudRateEdit || e == PPIoffsetEdit) {
    ok = tool::IsDigitKey(key);
  } else {
    ok = tool::IsHexKey(key);
  }
  // A rejected character beeps and is dropped.
  if (!ok) {
    prompt_.beep();
    return true;
  }
  // The mark is set before the QLineEdit inserts the accepted key, which returning false allows.
  MarkChanged(e);
  return false;
}

void TConfigForm::hardBoxClick(int i) {
  // The bit of box i: i = 6 gives 0x40.
  const uint16_t tag = static_cast<uint16_t>(1u << i);
  QCheckBox* box = FHardChecks[i];
  SetRed(FHardLabels[i], box->isChecked() != static_cast<bool>(FFlashVariables.HardFeature & tag));
  MarkChanged(nullptr);
  if (!esp_) return;
  // Ticking Serial (0x08) while the baud edit is empty fills in the stored rate, or 115200 when
  // the stored rate is 0, and marks it.
  if (tag == 0x08 && box->isChecked() && BaudRateEdit->text().isEmpty()) {
    const uint32_t baud = FFlashVariables.GetESPBaudRate();
    BaudRateEdit->setText(QString::number(baud == 0 ? 115200 : baud));
    SetRed(BaudRateEdit, true);
  }
  // The static IP bit drives the radios; rbIPClick then sets box 6 to match and enables or
  // disables the address rows.
  if (tag == 0x40) {
    (box->isChecked() ? rbStaticIP : rbDynamicIP)->setChecked(true);
    rbIPClick();
  }
}

void TConfigForm::rbIPClick() {
  // The radios and box 6 are kept in step in both directions through this method and hardBoxClick.
  const bool isStatic = rbStaticIP->isChecked();
  QCheckBox* box = FHardChecks[6];
  box->setChecked(isStatic);
  for (QWidget* w : std::initializer_list<QWidget*>{IpAddressEdit, SubnetmaskEdit, GatewayEdit, LabelIPaddress,
                                                    LabelSubnetmask, LabelGateway})
    w->setEnabled(isStatic);
  // All three labels are red while the mode differs from the stored static-IP flag. Switching back
  // clears them but leaves the buttons enabled.
  const bool red = isStatic != FFlashVariables.IsHardESPstaticIP();
  SetRed(FHardLabels[6], red);
  SetRed(LabelDynamicIP, red);
  SetRed(LabelStaticIP, red);
  if (red) MarkChanged(nullptr);
}

// ---- Showing a record

void TConfigForm::showValues(const TQX_FlashVariables& r, bool identity) {
  // identity = false, as for an INI read, leaves the serial number and password as they are.
  if (identity) {
    LabelSerialNumber->setText(Hex(r.SerialNumber, 8));
    PasswordEdit->setEnabled(r.PasswordEnabled);
    // Without password support the edit is empty and disabled, and the hint is shown.
    PasswordEdit->setText(r.PasswordEnabled ? Hex(r.Password, 8) : QString());
    LabelPasswordHint->setVisible(!r.PasswordEnabled);
  }
  IpAddressEdit->setText(QText(r.IPAddress));
  SubnetmaskEdit->setText(QText(r.Subnetmask));
  GatewayEdit->setText(QText(r.Gateway));
  const uint32_t ids[2] = {r.CANRxID, r.CANTxID};
  QLineEdit* canEdits[2] = {CANRxIDEdit, CANTxIDEdit};
  for (int i = 0; i < 2; ++i) {
    canEdits[i]->setText(Hex(ids[i] & 0x7FFFFFFFu, 8));
    FCANChecks[i]->setChecked(ids[i] & 0x80000000u);
  }
  NickNameEdit->setText(DeviceQText(r.NickName));
  // A low byte of 0xFF counts as no features and clears every box; 0x48 ticks boxes 3 and 6.
  const bool noFeatures = (r.HardFeature & 0xFF) == 0xFF;
  for (int i = 0; i < 8; ++i) FHardChecks[i]->setChecked(!noFeatures && (r.HardFeature & (1u << i)));
  if (!esp_) return;
  // The IP mode is taken from box 6 as just set, not from the record directly.
  const bool isStatic = FHardChecks[6]->isChecked();
  (isStatic ? rbStaticIP : rbDynamicIP)->setChecked(true);
  for (QWidget* w : std::initializer_list<QWidget*>{IpAddressEdit, SubnetmaskEdit, GatewayEdit, LabelIPaddress,
                                                    LabelSubnetmask, LabelGateway})
    w->setEnabled(isStatic);
  HardFeature8_23Edit->setText(Hex(r.GetHard8_23(), 4));
  HardFeature24_31Edit->setText(Hex(r.GetHard24_31(), 2));
  // The baud rate is shown only with the serial bit set and the feature byte valid; otherwise the
  // edit is empty.
  BaudRateEdit->setText(r.IsHardESPserial() && !noFeatures ? QString::number(r.GetESPBaudRate()) : QString());
  CustomerEdit->setText(Hex(r.Customer, 8));
  NVSInt9Edit->setText(Hex(r.ReservedInt9, 8));
  NVSString1Edit->setText(DeviceQText(r.ReservedString1));
  CbPPIuser->setChecked(r.GetPPIuserDependend());
  const uint32_t index = r.GetPPIintervalIndex();
  // An index beyond the list shows no selection (-1).
  comboPPIInterval->setCurrentIndex(index < tool::kPPIIntervalCount ? static_cast<int>(index) : -1);
  PPIoffsetEdit->setText(QString::number(r.GetPPIoffset()));
}

void TConfigForm::DisplayConfig(const TQX_FlashVariables& rec) {
  showValues(rec, true);
  // Marks are cleared and the groups enabled only for an updated record; otherwise the current
  // marks and enable state stay. The cleared flag is reset either way.
  if (rec.updated) {
    setConfigColor(true);
    EnableUI();
  }
  FFlashVariablesCleared = false;
}

void TConfigForm::SetConfig(const TQX_FlashVariables& rec) {
  Log(FLogId, Name() + ".SetConfig");
  // The record is stored before it is shown, so later comparisons and Undo use the new values.
  FFlashVariables = rec;
  DisplayConfig(rec);
  SetFormColor(FFormColor);
}

void TConfigForm::ClearDisplay() {
  // Disables every group; only EnableUI turns them back on. changed_ is left as it is.
  for (QLineEdit* e : findChildren<QLineEdit*>()) e->clear();
  LabelSerialNumber->clear();
  for (QCheckBox* c : FCANChecks) c->setChecked(false);
  for (QCheckBox* c : FHardChecks) c->setChecked(false);
  for (QGroupBox* g : {gbSerialNumber, gbPassword, gbIP, gbCAN, gbSerial, gbNickName, gbHardFeature, gbCustomer,
                       gbReserved, gbConfig})
    if (g) g->setEnabled(false);
}

void TConfigForm::UpdateCaption(const std::string& text) {
  // For example "ZEB Configuration: " followed by text.
  setWindowTitle(QText(FBaseCaption + ": " + text));
  Log(FLogId, Name() + ".UpdateCaption " + text);
}

void TConfigForm::DisableUI() {
  Log(FLogId, Name() + ".DisableUI");
  for (QGroupBox* g : {gbSerialNumber, gbPassword, gbIP, gbCAN, gbSerial, gbNickName, gbHardFeature, gbCustomer,
                       gbReserved, gbConfig})
    if (g) g->setEnabled(false);
}

void TConfigForm::EnableUI() {
  Log(FLogId, Name() + ".EnableUI");
  for (QGroupBox* g : {gbSerialNumber, gbPassword, gbIP, gbCAN, gbSerial, gbNickName, gbHardFeature, gbCustomer,
                       gbReserved, gbConfig})
    if (g) g->setEnabled(true);
}

// ---- Reading the controls

tool::FormInput TConfigForm::input() const {
  // A snapshot of the control texts with their change marks. The tool helpers do all checking and
  // record building from this, so the form itself parses nothing.
  tool::FormInput in;
  in.name = Name();
  in.esp = esp_;
  in.cleared = FFlashVariablesCleared;
  // A null edit counts as unchanged.
  auto edit = [this](const QLineEdit* e) { return tool::PanelEdit{EditText(e), e && IsChanged(e)}; };
  in.serialNumber = {StdText(LabelSerialNumber->text()), IsChanged(LabelSerialNumber)};
  in.passwordShown = !gbPassword->isHidden();
  in.passwordEnabled = PasswordEdit->isEnabled();
  in.password = edit(PasswordEdit);
  in.ip = edit(IpAddressEdit);
  in.mask = edit(SubnetmaskEdit);
  in.gateway = edit(GatewayEdit);
  in.nickName = edit(NickNameEdit);
  in.canRx = edit(CANRxIDEdit);
  in.canTx = edit(CANTxIDEdit);
  in.canRxLabelChanged = IsChanged(LabelCAN1);
  in.canRxExtended = cbCANRxExtended->isChecked();
  in.canTxLabelChanged = IsChanged(LabelCAN2);
  in.canTxExtended = cbCANTxExtended->isChecked();
  for (int i = 0; i < 8; ++i) {
    // Bit i of hardBoxes is box i: boxes 3 and 6 give 0x48. One changed label sets
    // hardLabelChanged for all eight.
    if (FHardChecks[i]->isChecked()) in.hardBoxes = static_cast<uint8_t>(in.hardBoxes | (1u << i));
    if (IsChanged(FHardLabels[i])) in.hardLabelChanged = true;
  }
  // The ESP-only fields keep their defaults for the CF form.
  if (esp_) {
    in.hard8_23 = edit(HardFeature8_23Edit);
    in.hard24_31 = edit(HardFeature24_31Edit);
    in.baud = edit(BaudRateEdit);
    in.customer = edit(CustomerEdit);
    in.nvsInt9 = edit(NVSInt9Edit);
    in.nvsString1 = edit(NVSString1Edit);
    in.ppiOffset = edit(PPIoffsetEdit);
    in.ppiUserChanged = IsChanged(LabelPPIUser);
    in.ppiUser = CbPPIuser->isChecked();
    in.ppiIntervalChanged = IsChanged(LabelPPIInterval);
    in.ppiIntervalIndex = comboPPIInterval->currentIndex();
  }
  return in;
}

uint16_t TConfigForm::CheckChanged() { return tool::FormChangedFlags(input(), FLogId); }

// The record is built on top of the stored device record.
void TConfigForm::GetConfig(TQX_FlashVariables& rec) { rec = tool::BuildFormRecord(input(), FFlashVariables, FLogId); }

void TConfigForm::focusField(tool::FormField field) {
  using tool::FormField;
  QWidget* w = nullptr;
  switch (field) {
    // The serial number has no edit, so its Change button takes the focus.
    case FormField::SerialNumber: w = SetSerialBtn; break;
    case FormField::Password: w = PasswordEdit; break;
    case FormField::IPAddress: w = IpAddressEdit; break;
    case FormField::Subnetmask: w = SubnetmaskEdit; break;
    case FormField::Gateway: w = GatewayEdit; break;
    case FormField::NickName: w = NickNameEdit; break;
    case FormField::CANRx: w = CANRxIDEdit; break;
    case FormField::CANTx: w = CANTxIDEdit; break;
    case FormField::HardFeature8_23: w = HardFeature8_23Edit; break;
    case FormField::HardFeature24_31: w = HardFeature24_31Edit; break;
    case FormField::BaudRate: w = BaudRateEdit; break;
    case FormField::Customer: w = CustomerEdit; break;
    case FormField::NVSInt9: w = NVSInt9Edit; break;
    case FormField::PPIoffset: w = PPIoffsetEdit; break;
    case FormField::None: break;
  }
  if (w) w->setFocus();
}

void TConfigForm::CheckInvalidInputs(std::string& ErrorText) {
  const tool::FormCheck c = tool::CheckFormInputs(input(), FLogId);
  // ErrorText is empty when every input is valid; FirstInvalid then is None and focus stays.
  ErrorText = c.ErrorText;
  focusField(c.FirstInvalid);
}

// ---- Buttons

void TConfigForm::notify(const std::string& text, TMessageType kind) {
  if (FOnMessage) FOnMessage(text, kind);
}

void TConfigForm::ApplyBtnClick() {
  Log(FLogId, Name() + ".ApplyBtnClick");
  // Apply is disabled first, so after a failed check it stays off until the next edit calls
  // MarkChanged.
  ApplyBtn->setEnabled(false);
  TQX_FlashVariables rec;
  GetConfig(rec);
  std::string errorText;
  CheckInvalidInputs(errorText);
  if (!errorText.empty()) {
    notify(errorText, mtErr);
    return;
  }
  // A record with changes tints the form until SetConfig or Undo restores FFormColor.
  // FOnApplyConfig is called even without changes.
  SetFormColor(rec.ChangedFlags != 0 ? palette().color(QPalette::ToolTipBase) : FFormColor);
  if (FOnApplyConfig) FOnApplyConfig(this, rec);
  if (rec.ChangedFlags == 0) notify("Configuration already set; remain unchanged", mtOk);
}

void TConfigForm::UndoConfigBtnClick() {
  Log(FLogId, Name() + ".UndoConfigBtnClick");
  // DisplayConfig clears marks only for an updated record, hence the explicit setConfigColor(true)
  // next.
  DisplayConfig(FFlashVariables);
  setConfigColor(true);
  UndoConfigBtn->setEnabled(false);
  ApplyBtn->setEnabled(false);
  SetFormColor(FFormColor);
  // Undo also hands the stored record to FOnApplyConfig.
  if (FOnApplyConfig) FOnApplyConfig(this, FFlashVariables);
}

void TConfigForm::ClearBtnClick() {
  Log(FLogId, Name() + ".ClearBtnClick");
  // The device's record stays for Undo; only the controls show the cleared one.
  TQX_FlashVariables cleared;
  if (Name() == "ConfigFormESP")
    cleared.ClearESP();
  else
    cleared.Clear();
  // Keeps the password support of the device, so showValues enables or disables the edit as
  // before.
  cleared.PasswordEnabled = FFlashVariables.PasswordEnabled;
  showValues(cleared, true);
  setConfigColor(false);
  MarkChanged(nullptr);
  FFlashVariablesCleared = true;
}

void TConfigForm::ClearHWBtnClick() {
  Log(FLogId, Name() + ".ClearHWBtnClick");
  for (int i = 0; i < 8; ++i) {
    FHardChecks[i]->setChecked(false);
    // After clearing, the labels of bits the stored record had set turn red.
    SetRed(FHardLabels[i], FFlashVariables.HardFeature & (1u << i));
  }
  for (QLineEdit* e : {HardFeature8_23Edit, HardFeature24_31Edit}) {
    // The CF form has neither edit.
    if (!e) continue;
    e->clear();
    SetRed(e, true);
  }
  if (esp_) {
    // With no features the IP mode falls back to dynamic; rbIPClick syncs box 6 and marks the
    // change.
    rbDynamicIP->setChecked(true);
    rbIPClick();
  }
  MarkChanged(nullptr);
}

void TConfigForm::SetSerialBtnClick() {
  Log(FLogId, Name() + ".SetSerialBtnClick");
  TFormSerialNumber* f = FormSerialNumber;
  if (!f) return;
  f->NumberInput->setText(LabelSerialNumber->text());
  // If cbDefault is ticked, the dialog computes the password; otherwise the current password is
  // carried over.
  if (f->cbDefault->isChecked())
    f->CalculatePassword();
  else if (!PasswordEdit->text().isEmpty())
    f->PasswordInput->setText(PasswordEdit->text());
  // A cancelled dialog changes nothing.
  if (runner_.showModal(*f) != QDialog::Accepted) return;
  LabelSerialNumber->setText(Hex(f->FSerialNumber, 8));
  PasswordEdit->setText(Hex(f->FPassword, 8));
  MarkChanged(LabelSerialNumber);
  MarkChanged(PasswordEdit);
}

void TConfigForm::ReadIniBtnClick() {
  Log(FLogId, Name() + ".ReadIniBtnClick");
  const std::string file = ChooseIniFile ? ChooseIniFile(false, FIniFolder) : std::string();
  if (file.empty()) return;
  // Every key is read first: a bad file changes nothing.
  TQX_FlashVariables rec = FFlashVariables;
  std::string errorText;
  if (!tool::ReadConfigIni(file, rec, errorText)) {
    LogError(FLogId, Name() + ".ReadIniBtnClick " + errorText);
    notify(errorText, mtErr);
    return;
  }
  Log(FLogId, Name() + ".ReadIniBtnClick " + file);
  // identity = false keeps the serial number and password, so they alone stay unmarked below.
  showValues(rec, false);
  for (QWidget* w : valueControls())
    if (w != LabelSerialNumber && w != PasswordEdit) SetRed(w, true);
  MarkChanged(nullptr);
}

void TConfigForm::WriteIniBtnClick() {
  Log(FLogId, Name() + ".WriteIniBtnClick");
  std::string file = ChooseIniFile ? ChooseIniFile(true, FIniFolder) : std::string();
  if (file.empty()) return;
  // "conf" becomes "conf.ini"; "a.txt" is kept as it is.
  if (std::filesystem::path(file).extension().empty()) file += ".ini";
  TQX_FlashVariables rec;
  // The file gets the current controls, not the stored record.
  GetConfig(rec);
  try {
    tool::WriteConfigIni(file, rec);
    Log(FLogId, Name() + ".WriteIniBtnClick " + file);
  } catch (const std::exception& e) {
    // A write failure is logged and reported; no exception leaves the handler.
    LogException(FLogId, Name() + ".WriteIniBtnClick", e);
    notify(std::string("Writing ") + file + " failed: " + e.what(), mtErr);
  }
}

// ---- The two dialogs

TConfigFormCF::TConfigFormCF(QWidget* parent, tool::Prompt& prompt, tool::ModalRunner& runner)
    : TConfigForm(parent, false, "ConfigFormCF", "ZEB Configuration", prompt, runner) {
  // At least 520 x 422, larger when the contents need it.
  resize(std::max(520, sizeHint().width()), std::max(422, sizeHint().height()));
}

TConfigFormESP::TConfigFormESP(QWidget* parent, tool::Prompt& prompt, tool::ModalRunner& runner)
    : TConfigForm(parent, true, "ConfigFormESP", "ZEB2 Configuration", prompt, runner) {
  setMinimumSize(520, 627);
  resize(std::max(520, sizeHint().width()), std::max(627, sizeHint().height()));
}

void TConfigFormESP::SetConfig(const TQX_FlashVariables& rec) {
  TConfigForm::SetConfig(rec);
  const std::string& name = rec.NickName;
  // An empty nick name, or one starting with "a0123456789", is replaced by the default host name
  // and marked, so Apply will write it.
  if (name.empty() || name.rfind("a0123456789", 0) == 0) {
    Log(FLogId, Name() + ".SetConfig NickName" + "old=" + DeviceTextToUtf8(name) + "new=" + tool::kDefaultHostName);
    NickNameEdit->setText(QString::fromLatin1(tool::kDefaultHostName));
    MarkChanged(NickNameEdit);
  }
  // With the serial bit set, a valid feature byte and a stored rate of 0, the edit gets 115200 and
  // is marked.
  if (rec.IsHardESPserial() && (rec.HardFeature & 0xFF) != 0xFF) {
    if (rec.GetESPBaudRate() == 0) {
      Log(FLogId, Name() + ".SetConfig BaudRate " + "old=0 new=115200");
      BaudRateEdit->setText(QStringLiteral("115200"));
      MarkChanged(BaudRateEdit);
    }
  }
}
