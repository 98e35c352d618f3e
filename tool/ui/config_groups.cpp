/*
 * Builds the control groups that the configuration panel and dialogs share. Each function creates
 * named controls as children of the given widget and returns raw pointers in a struct. The Add
 * functions fill rows of a grid the caller owns, while the Make functions create their own group
 * box and layout. The parent owns every control through Qt parenting. Preset values (host name,
 * dynamic IP, PPI interval and offset) are set here and stay on screen until a record is
 * displayed.
 */
#include "tool/ui/config_groups.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include "tool/ui/config_panel_rules.h"
#include "tool/ui/dialog_parts.h"

namespace tool {

AddressRows AddAddressRows(QWidget* group, QGridLayout* grid, int row, const std::string& prefix) {
  // The prefix goes in front of each design name; for example, prefix "CF" gives
  // "CFIpAddressEdit".
  auto name = [&prefix](const char* n) { return prefix + n; };
  AddressRows r{};
  // Fifteen characters fit the longest dotted address, such as 255.255.255.255.
  r.IpAddressEdit = MakeEdit(group, name("IpAddressEdit").c_str(), 15);
  r.SubnetmaskEdit = MakeEdit(group, name("SubnetmaskEdit").c_str(), 15);
  r.GatewayEdit = MakeEdit(group, name("GatewayEdit").c_str(), 15);
  r.LabelIPaddress = MakeLabel(group, name("LabelIPaddress").c_str(), "IP address");
  r.LabelSubnetmask = MakeLabel(group, name("LabelSubnetmask").c_str(), "Subnetmask");
  r.LabelGateway = MakeLabel(group, name("LabelGateway").c_str(), "Standard gateway");
  // Labels go in column 0 and edits in column 1, one address per row, starting at row.
  grid->addWidget(r.LabelIPaddress, row, 0);
  grid->addWidget(r.IpAddressEdit, row, 1);
  grid->addWidget(r.LabelSubnetmask, row + 1, 0);
  grid->addWidget(r.SubnetmaskEdit, row + 1, 1);
  grid->addWidget(r.LabelGateway, row + 2, 0);
  grid->addWidget(r.GatewayEdit, row + 2, 1);
  return r;
}

HostNameRows AddHostNameRows(QWidget* group, QGridLayout* grid, const char* editName) {
  HostNameRows r{};
  r.LabelHostname = MakeLabel(group, "LabelHostname", "ZEB2 host name");
  r.edit = MakeEdit(group, editName, 40, "Host name of Q+X ZEB2 device, permitted characters: a..z, A..Z, 0..9, -");
  // The edit starts with the default host name, so a freshly built group never shows it empty.
  r.edit->setText(QString::fromLatin1(kDefaultHostName));
  r.LabelNicknameHint = MakeLabel(group, "LabelNicknameHint", "english letters, digits and - ");
  r.rbDynamicIP = Named(new QRadioButton(group), "rbDynamicIP");
  // Dynamic starts checked; both radio buttons share the parent group, so Qt's auto-exclusivity
  // unchecks one when the other is checked.
  r.rbDynamicIP->setChecked(true);
  r.LabelDynamicIP = MakeLabel(group, "LabelDynamicIP", "dynamic IP address (DHCP)");
  r.rbStaticIP = Named(new QRadioButton(group), "rbStaticIP");
  r.LabelStaticIP = MakeLabel(group, "LabelStaticIP", "static IP address");
  // The rows 0 to 2 are fixed, so a caller that puts both blocks in one grid must place the
  // address rows at row 3 or later, or they overlap.
  grid->addWidget(r.LabelHostname, 0, 0);
  grid->addWidget(r.edit, 0, 1);
  grid->addWidget(r.LabelNicknameHint, 0, 2);
  // Each radio button is right-aligned in column 0, so it sits next to its text label in column 1.
  grid->addWidget(r.rbDynamicIP, 1, 0, Qt::AlignRight);
  grid->addWidget(r.LabelDynamicIP, 1, 1);
  grid->addWidget(r.rbStaticIP, 2, 0, Qt::AlignRight);
  grid->addWidget(r.LabelStaticIP, 2, 1);
  return r;
}

NickNameGroup MakeNickNameGroup(QWidget* parent, const char* name) {
  NickNameGroup g{};
  // The box's design name comes from the caller, while the inner controls always get the fixed
  // names "LabelNickName" and "NickNameEdit".
  g.box = Named(new QGroupBox(QStringLiteral("Nick name"), parent), name);
  auto* nick = new QVBoxLayout(g.box);
  nick->addWidget(MakeLabel(g.box, "LabelNickName", "up to 40 chars without comma, dot, and colon (,.:)"));
  g.NickNameEdit = MakeEdit(g.box, "NickNameEdit", 40, "Nickname of Q+X device; part of USB serial number");
  nick->addWidget(g.NickNameEdit);
  return g;
}

CanGroup MakeCanGroup(QWidget* parent) {
  CanGroup g{};
  // Unlike the other Make functions, the CAN box always gets the fixed design name "gbCAN".
  g.gbCAN = Named(new QGroupBox(QStringLiteral("CAN"), parent), "gbCAN");
  auto* can = new QGridLayout(g.gbCAN);
  g.CANRxIDEdit =
      MakeEdit(g.gbCAN, "CANRxIDEdit", 8, "Q+X device receives CAN frames with this CAN ID; up to 8 hex chars");
  // The Extended checkboxes have no text of their own; the label in column 3 carries it.
  g.cbCANRxExtended = Named(new QCheckBox(g.gbCAN), "cbCANRxExtended");
  g.cbCANRxExtended->setToolTip(QStringLiteral("CAN receive ID is in extended format"));
  g.LabelCAN1 = MakeLabel(g.gbCAN, "LabelCAN1", "Extended Format");
  g.CANTxIDEdit =
      MakeEdit(g.gbCAN, "CANTxIDEdit", 8, "Q+X device transmits CAN frames with this CAN ID; up to 8 hex chars");
  g.cbCANTxExtended = Named(new QCheckBox(g.gbCAN), "cbCANTxExtended");
  g.cbCANTxExtended->setToolTip(QStringLiteral("CAN transmit ID is in extended format"));
  g.LabelCAN2 = MakeLabel(g.gbCAN, "LabelCAN2", "Extended Format");
  can->addWidget(MakeLabel(g.gbCAN, "LabelCANRx", "CAN Receive ID"), 0, 0);
  can->addWidget(g.CANRxIDEdit, 0, 1);
  can->addWidget(g.cbCANRxExtended, 0, 2);
  can->addWidget(g.LabelCAN1, 0, 3);
  can->addWidget(MakeLabel(g.gbCAN, "LabelCANTx", "CAN Transmit ID"), 1, 0);
  can->addWidget(g.CANTxIDEdit, 1, 1);
  can->addWidget(g.cbCANTxExtended, 1, 2);
  can->addWidget(g.LabelCAN2, 1, 3);
  return g;
}

SerialGroup MakeSerialGroup(QWidget* parent, const char* name) {
  SerialGroup g{};
  g.box = Named(new QGroupBox(QStringLiteral("Serial"), parent), name);
  auto* serial = new QHBoxLayout(g.box);
  // The edit allows 12 characters; its hint asks for a multiple of 100, which ParseBaudRate
  // enforces when the rules check or read the value.
  g.BaudRateEdit = MakeEdit(g.box, "BaudRateEdit", 12, "must be a multiple of 100");
  serial->addWidget(MakeLabel(g.box, "LabelBaudRate", "Baud rate"));
  serial->addWidget(g.BaudRateEdit, 1);
  return g;
}

PPIGroup MakePPIGroup(QWidget* parent, const char* name) {
  PPIGroup g{};
  g.box = Named(new QGroupBox(QStringLiteral("PPI"), parent), name);
  auto* ppi = new QGridLayout(g.box);
  g.CbPPIuser = Named(new QCheckBox(g.box), "CbPPIuser");
  g.LabelPPIUser = MakeLabel(g.box, "LabelPPIUser", "User dependend");
  g.LabelPPIInterval = MakeLabel(g.box, "LabelPPIInterval", "Interval");
  g.comboPPIInterval = Named(new QComboBox(g.box), "comboPPIInterval");
  // Items are added in kPPIIntervalTexts order, so a combo index is the interval index that
  // BuildFormRecord stores with SetPPIintervalIndex.
  for (const char* t : kPPIIntervalTexts) g.comboPPIInterval->addItem(QString::fromLatin1(t));
  // Index 9 is the start selection, the "   1 s" entry named in the header.
  g.comboPPIInterval->setCurrentIndex(9);
  g.PPIoffsetEdit = MakeEdit(g.box, "PPIoffsetEdit", 10);
  // The offset edit starts as "0" rather than empty.
  g.PPIoffsetEdit->setText(QStringLiteral("0"));
  ppi->addWidget(g.CbPPIuser, 0, 0);
  ppi->addWidget(g.LabelPPIUser, 0, 1);
  ppi->addWidget(g.LabelPPIInterval, 1, 0);
  ppi->addWidget(g.comboPPIInterval, 1, 1);
  ppi->addWidget(MakeLabel(g.box, "LabelPPIoffset", "Offset [ms]"), 2, 0);
  ppi->addWidget(g.PPIoffsetEdit, 2, 1);
  return g;
}

}  // namespace tool
