#pragma once
// The main window's configuration panel: the groups of PanelConfig that show
// the engine's configuration record for a ColdFire or an ESP device, mark
// every value the user changes in red, and collect the red values into a
// record for the configuration write (GetConfig). The rules themselves are
// in config_panel_rules.h; this class holds the widgets.
#include <QObject>
#include <functional>
#include <string>

#include "tool/engine/flash_variables.h"
#include "tool/ui/config_panel_rules.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QWidget;

namespace tool {

class TConfigPanel final : public QObject {
 public:
  // Builds the groups into panelConfig (which must have no layout yet) and
  // takes the window's reference-error selector into the start-condition
  // group. beep sounds for a refused key; wantUpdate checks "Update
  // Configuration" when the panel replaced a value the device must get.
  TConfigPanel(QWidget* panelConfig, QLabel* labelHardSpecial, QComboBox* cbHard, bool showRefError, int logId,
               std::function<void()> beep, std::function<void()> wantUpdate);

  // Shows the groups for the device (layout steps 1-3).
  void Layout(bool esp, int firmwareVersion, const TQX_FlashVariables& rec);
  void DisplayConfig(const TQX_FlashVariables& rec);
  void ClearConfigDisplay();
  void SetConfigColor(bool Normal);
  // The panel into Rec, which holds the engine's record on entry; the focus
  // goes to the first invalid control.
  void GetConfig(std::string& ErrorText, TQX_FlashVariables& Rec);
  bool IsEsp() const { return esp_; }

  // Red text is the change mark.
  static void SetRed(QWidget* w, bool red);
  static bool IsRed(const QWidget* w);

  // Controls, named as the design names them.
  QWidget* PanelConfig;
  QGroupBox* CFgbIP = nullptr;
  QLineEdit* CFIpAddressEdit = nullptr;
  QLineEdit* CFSubnetmaskEdit = nullptr;
  QLineEdit* CFGatewayEdit = nullptr;
  QGroupBox* CFgbNickName = nullptr;
  QLineEdit* NickNameEdit = nullptr;
  QGroupBox* ESPgbIP = nullptr;
  QLabel* LabelHostname = nullptr;
  QLineEdit* HostNameEdit = nullptr;
  QLabel* LabelNicknameHint = nullptr;
  QRadioButton* rbDynamicIP = nullptr;
  QLabel* LabelDynamicIP = nullptr;
  QRadioButton* rbStaticIP = nullptr;
  QLabel* LabelStaticIP = nullptr;
  QLineEdit* ESPIpAddressEdit = nullptr;
  QLineEdit* ESPSubnetmaskEdit = nullptr;
  QLineEdit* ESPGatewayEdit = nullptr;
  QLabel* ESPLabelIPaddress = nullptr;
  QLabel* ESPLabelSubnetmask = nullptr;
  QLabel* ESPLabelGateway = nullptr;
  QGroupBox* gbCAN = nullptr;
  QLineEdit* CANRxIDEdit = nullptr;
  QCheckBox* cbCANRxExtended = nullptr;
  QLabel* LabelCAN1 = nullptr;
  QLineEdit* CANTxIDEdit = nullptr;
  QCheckBox* cbCANTxExtended = nullptr;
  QLabel* LabelCAN2 = nullptr;
  QGroupBox* ESPgbSerial = nullptr;
  QLineEdit* BaudRateEdit = nullptr;
  QGroupBox* ESPgbHard = nullptr;
  QLineEdit* HardFeature24_31Edit = nullptr;
  QLabel* LabelHardSpecial;
  QComboBox* cbHard;
  QGroupBox* ESPgbPPI = nullptr;
  QCheckBox* CbPPIuser = nullptr;
  QLabel* LabelPPIUser = nullptr;
  QLabel* LabelPPIInterval = nullptr;
  QComboBox* comboPPIInterval = nullptr;
  QLineEdit* PPIoffsetEdit = nullptr;
  // The address edits of the shown set.
  QLineEdit* IpAddressEdit = nullptr;
  QLineEdit* SubnetmaskEdit = nullptr;
  QLineEdit* GatewayEdit = nullptr;

 private:
  void buildGroups();
  void stackGroups();
  void DisplayUpdateConfigCF();
  void DisplayUpdateConfigESP();
  // Key handlers: true swallows the key.
  bool IpEditKeyPress(QLineEdit* edit, char key);
  bool HEXEditKeyPress(QLineEdit* edit, char key);
  bool HostNameEditKeyPress(char key);
  bool NickNameEditKeyPress(char key);
  bool BaudRateEditKeyPress(char key);
  // Accepts (marks red) or refuses (beep) a typed key.
  bool acceptKey(QLineEdit* edit, bool ok);
  void CheckBoxCANClick(QCheckBox* box);
  void CheckBoxClick();
  void ComboChange(QComboBox* combo);
  void RaioIPClick(QRadioButton* sender);
  // The ESP address edits and their labels are enabled exactly while
  // rbStaticIP is checked.
  void EnableAddressEdits();
  void hexEscape(QLineEdit* edit);
  void addressEscape(QLineEdit* edit);

  int logId_;
  bool showRefError_;
  std::function<void()> beep_;
  std::function<void()> wantUpdate_;
  bool esp_ = false;
  TQX_FlashVariables rec_;  // the record shown
};

}  // namespace tool
