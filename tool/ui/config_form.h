#pragma once
// The configuration dialogs: TConfigFormCF (ColdFire) and TConfigFormESP
// (ESP) on their common base TConfigForm. Each edits a whole configuration
// record: besides the main window panel's values the serial number and
// password, every hardware-feature bit, and on ESP the customer number and
// the reserved store values. Apply hands the record to the main window
// (OnApplyConfig), which makes it the record of the next Start Update; the
// values can be exported to and imported from ".ini" files (never the
// password).
//
// Modeless, created hidden at start and hidden again at every selection.
// A value the user changed is drawn red; the mark is kept here, per control,
// and never read back from the widget. The rules are in config_form_rules.h.
#include <QColor>
#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "tool/engine/firmware_engine.h"
#include "tool/engine/flash_variables.h"
#include "tool/ui/config_form_rules.h"
#include "tool/ui/tool_seams.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class TFormSerialNumber;

class TConfigForm : public QDialog {
 public:
  using TNotifyConfig = std::function<void(QObject* Sender, const TQX_FlashVariables& configFlash)>;
  using TNotifyMessage = std::function<void(const std::string& Text, TMessageType Kind)>;

  // FormCreate. esp builds the ESP groups; name is the design name that
  // appears in the log texts ("ConfigFormCF", "ConfigFormESP").
  TConfigForm(QWidget* parent, bool esp, const char* name, const char* caption, tool::Prompt& prompt,
              tool::ModalRunner& runner);

  virtual void SetConfig(const TQX_FlashVariables& rec);
  void DisplayConfig(const TQX_FlashVariables& rec);
  // The whole record from the controls.
  void GetConfig(TQX_FlashVariables& rec);
  uint16_t CheckChanged();
  void CheckInvalidInputs(std::string& ErrorText);
  void UpdateCaption(const std::string& text);
  void DisableUI();
  void EnableUI();
  void ClearDisplay();

  void ApplyBtnClick();
  void UndoConfigBtnClick();
  void ClearBtnClick();
  void ClearHWBtnClick();
  void SetSerialBtnClick();
  void ReadIniBtnClick();
  void WriteIniBtnClick();

  // The serial-number dialog "Change" runs (none: the button does nothing).
  void SetSerialNumberForm(TFormSerialNumber* form) { FormSerialNumber = form; }
  // The initial folder of the INI file dialogs.
  void SetIniFolder(const std::string& dir) { FIniFolder = dir; }
  // The INI file dialog (save or open, initial folder); empty when
  // cancelled. Tests replace it.
  std::function<std::string(bool save, const std::string& dir)> ChooseIniFile;

  // The change mark of a control (red).
  bool IsChanged(const QWidget* w) const;
  bool IsEsp() const { return esp_; }

  // Controls, named as the design names them; those of the other dialog's
  // groups are null.
  QGroupBox* gbSerialNumber = nullptr;
  QLabel* LabelSerialNumber = nullptr;
  QPushButton* SetSerialBtn = nullptr;
  QGroupBox* gbPassword = nullptr;
  QLineEdit* PasswordEdit = nullptr;
  QCheckBox* cbShowPassword = nullptr;
  QLabel* LabelPasswordHint = nullptr;
  QGroupBox* gbIP = nullptr;
  QLineEdit* IpAddressEdit = nullptr;
  QLineEdit* SubnetmaskEdit = nullptr;
  QLineEdit* GatewayEdit = nullptr;
  QLabel* LabelIPaddress = nullptr;
  QLabel* LabelSubnetmask = nullptr;
  QLabel* LabelGateway = nullptr;
  QLabel* LabelHostname = nullptr;
  QLabel* LabelNicknameHint = nullptr;
  QRadioButton* rbDynamicIP = nullptr;
  QLabel* LabelDynamicIP = nullptr;
  QRadioButton* rbStaticIP = nullptr;
  QLabel* LabelStaticIP = nullptr;
  QGroupBox* gbNickName = nullptr;
  QLineEdit* NickNameEdit = nullptr;  // ESP: the host name, in gbIP
  QGroupBox* gbCAN = nullptr;
  QLineEdit* CANRxIDEdit = nullptr;
  QCheckBox* cbCANRxExtended = nullptr;
  QLabel* LabelCAN1 = nullptr;
  QLineEdit* CANTxIDEdit = nullptr;
  QCheckBox* cbCANTxExtended = nullptr;
  QLabel* LabelCAN2 = nullptr;
  QGroupBox* gbHardFeature = nullptr;
  QPushButton* ClearHWBtn = nullptr;
  QLineEdit* HardFeature8_23Edit = nullptr;
  QLineEdit* HardFeature24_31Edit = nullptr;
  QLabel* LabelHardWarning = nullptr;
  QGroupBox* gbSerial = nullptr;
  QLineEdit* BaudRateEdit = nullptr;
  QGroupBox* gbPPI = nullptr;
  QCheckBox* CbPPIuser = nullptr;
  QLabel* LabelPPIUser = nullptr;
  QLabel* LabelPPIInterval = nullptr;
  QComboBox* comboPPIInterval = nullptr;
  QLineEdit* PPIoffsetEdit = nullptr;
  QGroupBox* gbCustomer = nullptr;
  QLineEdit* CustomerEdit = nullptr;
  QGroupBox* gbReserved = nullptr;
  QLineEdit* NVSInt9Edit = nullptr;
  QLineEdit* NVSString1Edit = nullptr;
  QGroupBox* gbConfig = nullptr;
  QPushButton* ClearBtn = nullptr;
  QPushButton* UndoConfigBtn = nullptr;
  QPushButton* ApplyBtn = nullptr;
  QPushButton* ReadIniBtn = nullptr;
  QPushButton* WriteIniBtn = nullptr;

  // Fields.
  TQX_FlashVariables FFlashVariables;
  bool FFlashVariablesCleared = false;
  QCheckBox* FCANChecks[2] = {};
  QLabel* FCANLabels[2] = {};
  QColor FFormColor;
  int FLogId = 0;
  std::string FBaseCaption;
  TNotifyConfig FOnApplyConfig;
  TNotifyMessage FOnMessage;
  QCheckBox* FHardChecks[8] = {};
  QLabel* FHardLabels[8] = {};
  QLabel* FIPLabels[2] = {};
  QRadioButton* FIPRadios[2] = {};

 protected:
  // Marks a control red (or normal); a change by the user also enables Undo
  // and Apply.
  void SetRed(QWidget* w, bool red);
  void MarkChanged(QWidget* w);
  void SetFormColor(const QColor& c);
  std::string Name() const;

  TFormSerialNumber* FormSerialNumber = nullptr;
  std::string FIniFolder;

 private:
  void buildGroups();
  void bindControls();
  // The record's values into the controls; identity adds serial number and
  // password (an INI file holds neither).
  void showValues(const TQX_FlashVariables& rec, bool identity);
  void setConfigColor(bool normal);
  tool::FormInput input() const;
  void focusField(tool::FormField field);
  // Key handlers: true swallows the key.
  bool editKeyPress(QLineEdit* edit, char key);
  void restore(QLineEdit* edit);
  void hardBoxClick(int index);
  void rbIPClick();
  void notify(const std::string& text, TMessageType kind);
  // The value controls (edits, change labels, the serial-number label).
  std::vector<QWidget*> valueControls() const;

  bool esp_;
  tool::Prompt& prompt_;
  tool::ModalRunner& runner_;
  std::unordered_map<const QWidget*, bool> changed_;
};

class TConfigFormCF final : public TConfigForm {
 public:
  explicit TConfigFormCF(QWidget* parent = nullptr, tool::Prompt& prompt = tool::DefaultPrompt(),
                         tool::ModalRunner& runner = tool::DefaultModalRunner());
};

class TConfigFormESP final : public TConfigForm {
 public:
  explicit TConfigFormESP(QWidget* parent = nullptr, tool::Prompt& prompt = tool::DefaultPrompt(),
                          tool::ModalRunner& runner = tool::DefaultModalRunner());
  // Also fills in the default host name and the baud rate.
  void SetConfig(const TQX_FlashVariables& rec) override;
};
