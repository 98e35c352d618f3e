#pragma once
// The groups of controls that the main window's configuration panel and the
// configuration dialogs share: the same captions, hints, lengths and design
// names in both places.
#include <string>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QWidget;

namespace tool {

struct AddressRows {
  QLineEdit* IpAddressEdit;
  QLineEdit* SubnetmaskEdit;
  QLineEdit* GatewayEdit;
  QLabel* LabelIPaddress;
  QLabel* LabelSubnetmask;
  QLabel* LabelGateway;
};
// The three address edits (15 characters) with their labels in rows row to
// row + 2 of grid; prefix goes before every design name ("CF", "ESP", "").
AddressRows AddAddressRows(QWidget* group, QGridLayout* grid, int row, const std::string& prefix);

struct HostNameRows {
  QLabel* LabelHostname;
  QLineEdit* edit;  // preset with the default host name
  QLabel* LabelNicknameHint;
  QRadioButton* rbDynamicIP;  // checked
  QLabel* LabelDynamicIP;
  QRadioButton* rbStaticIP;
  QLabel* LabelStaticIP;
};
// The ESP host name (40 characters) and the dynamic/static choice in rows 0
// to 2 of grid.
HostNameRows AddHostNameRows(QWidget* group, QGridLayout* grid, const char* editName);

struct NickNameGroup {
  QGroupBox* box;
  QLineEdit* NickNameEdit;
};
NickNameGroup MakeNickNameGroup(QWidget* parent, const char* name);

struct CanGroup {
  QGroupBox* gbCAN;
  QLineEdit* CANRxIDEdit;
  QCheckBox* cbCANRxExtended;
  QLabel* LabelCAN1;
  QLineEdit* CANTxIDEdit;
  QCheckBox* cbCANTxExtended;
  QLabel* LabelCAN2;
};
CanGroup MakeCanGroup(QWidget* parent);

struct SerialGroup {
  QGroupBox* box;
  QLineEdit* BaudRateEdit;
};
SerialGroup MakeSerialGroup(QWidget* parent, const char* name);

struct PPIGroup {
  QGroupBox* box;
  QCheckBox* CbPPIuser;
  QLabel* LabelPPIUser;
  QLabel* LabelPPIInterval;
  QComboBox* comboPPIInterval;  // the 14 intervals, "   1 s" selected
  QLineEdit* PPIoffsetEdit;     // "0"
};
PPIGroup MakePPIGroup(QWidget* parent, const char* name);

}  // namespace tool
