#pragma once
// The hardware-feature choice (TFormHardFeature), the unique serial number
// with its password (TFormSerialNumber) and the About box (TFormAbout).
// Created once and reused; run them through a ModalRunner.
#include <QDialog>
#include <cstdint>
#include <string>

#include "tool/ui/tool_seams.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;

class TFormHardFeature : public QDialog {
 public:
  explicit TFormHardFeature(QWidget* parent = nullptr);

  // LabelVersion := text; ZEB checked, PLK unchecked.
  void Reset(const std::string& text);
  // $01 ZEB, $02 ULM, $08 ZR40, else $03; plus $04 with PLK.
  uint16_t GetHardFeature() const;
  void SetHardFeature(uint16_t Value);

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* LabelVersion = nullptr;
  QRadioButton* rbZEB = nullptr;
  QRadioButton* rbULM = nullptr;
  QRadioButton* rbZR40 = nullptr;
  QRadioButton* rbZEBULM = nullptr;
  QCheckBox* cbPLK = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnCancel = nullptr;
};

class TFormSerialNumber : public QDialog {
 public:
  explicit TFormSerialNumber(QWidget* parent = nullptr, tool::Prompt& prompt = tool::DefaultPrompt());

  // PasswordInput := the default password of the serial in NumberInput;
  // nothing when that text is no hexadecimal number.
  void CalculatePassword();
  // True when the key was swallowed (only hex digits and Backspace pass).
  bool NumberInputKeyPress(QLineEdit* edit, char Key);
  void PasswordTimerTimer();
  void cbDefaultClick();
  void OkBtnClick();
  void CancelBtnClick();

  QLineEdit* NumberInput = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QLineEdit* PasswordInput = nullptr;
  QPlainTextEdit* Memo2 = nullptr;
  QCheckBox* cbDefault = nullptr;
  QTimer* PasswordTimer = nullptr;
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;

  uint32_t FSerialNumber = 0;
  bool FDefaultPassword = true;
  uint32_t FPassword = 0;
  bool FSerialNumberChanged = false;

 private:
  tool::Prompt& prompt_;
};

class TFormAbout : public QDialog {
 public:
  explicit TFormAbout(QWidget* parent = nullptr);

  std::string Titel() const;
  void SetTitel(const std::string& Value);
  void SetVersion(const std::string& Value);
  void SetCopyrightDatum(const std::string& Value);

  QLabel* LabelTitel = nullptr;
  QLabel* LabelVersion = nullptr;
  QLabel* LabelCopyright = nullptr;
  QPushButton* okBtn = nullptr;

  std::string FCopyrightDatum;
  std::string FFirma;
  std::string FVersion;
};
