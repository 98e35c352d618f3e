#pragma once
// The connection dialogs of the network devices: the address or host-name
// input (TFormIpInput), the choice among a host's addresses
// (TFormSelectIPFromHost) and the password of a remote login (TFormLogin).
// Created once and reused; run them through a ModalRunner.
#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool/ui/tool_seams.h"

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TFormSelectIPFromHost : public QDialog {
 public:
  explicit TFormSelectIPFromHost(QWidget* parent = nullptr);

  void SetHost(const std::string& Host);
  // One radio button per address, in list order, none checked; OK disabled.
  void SetIPs(const std::vector<std::string>& List);
  // The checked address; empty when none is checked.
  void GetIP(std::string& IP) const;
  void rgIPsClick();

  QLabel* Label1 = nullptr;
  QGroupBox* rgIPs = nullptr;
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;

 private:
  QButtonGroup* group_ = nullptr;
};

class TFormIpInput : public QDialog {
 public:
  explicit TFormIpInput(QWidget* parent = nullptr, tool::Prompt& prompt = tool::DefaultPrompt(),
                        tool::ModalRunner& runner = tool::DefaultModalRunner());

  // The address choice for a host with several addresses (made later at
  // start-up); without it such a host counts as not selected.
  void SetSelectIPForm(TFormSelectIPFromHost* form) { select_ = form; }

  void SetIpInput(const std::string& text);
  std::string GetIpInput() const;
  // Fills FDeviceHost, FDeviceIP and FRemoteIPError; false for an empty or
  // unusable input.
  bool CheckRemoteIP(const std::string& Text);
  // The edit's key handler: true when the key was swallowed (or replaced by
  // the character it stands for).
  bool RemoteIPKeyPress(char Key);
  void btn_okClick();
  void btn_cancelClick();
  // Escape and Cancel restore the last accepted or preset input.
  void reject() override;

  QLabel* Label1 = nullptr;
  QLabel* LabelRemoteIPError = nullptr;
  QLineEdit* RemoteIP = nullptr;
  QPushButton* btn_ok = nullptr;
  QPushButton* btn_cancel = nullptr;

  int FLogId = -1;
  std::string FSaveInput;
  std::string FDeviceHost;
  std::string FDeviceIP;
  std::string FRemoteIPError;

 private:
  void setInputRed(bool red);

  TFormSelectIPFromHost* select_ = nullptr;
  tool::Prompt& prompt_;
  tool::ModalRunner& runner_;
};

class TFormLogin : public QDialog {
 public:
  explicit TFormLogin(QWidget* parent = nullptr, tool::Prompt& prompt = tool::DefaultPrompt());

  // True when the key was swallowed (only hex digits and Backspace pass).
  bool NumberInputKeyPress(char Key);
  void okBtnClick();
  // The 8-byte login string made from FPassword.
  void GetCryptPassword(std::string& Result) const;

  QLineEdit* NumberInput = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* okBtn = nullptr;
  QPushButton* cancelBtn = nullptr;

  uint32_t FPassword = 0;
  // Source of the random half of the login string (below $7FFFFFFF).
  std::function<uint32_t()> FRandom;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  tool::Prompt& prompt_;
};
