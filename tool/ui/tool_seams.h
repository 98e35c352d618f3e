#pragma once
// The windows' seams to what blocks or makes noise: message boxes, the
// system beep, modal dialog runs and pending-event processing. The program
// uses the Qt versions; tests put in fakes, so no nested loop ever runs in a
// tested path.
#include <cstdint>
#include <functional>
#include <string>

class QDialog;

namespace tool {

class Prompt {
 public:
  virtual ~Prompt() = default;
  // An error box with an OK button.
  virtual void error(const std::string& text) = 0;
  // A plain message box (OK).
  virtual void plain(const std::string& text) = 0;
  // A plain message box that does not wait for its OK, so that work which
  // processes events meanwhile goes on; one at a time.
  virtual void notice(const std::string& text) = 0;
  // The notice still open says text instead (it is not raised); none is
  // shown when the user has closed it.
  virtual void reviseNotice(const std::string& text) = 0;
  // Closes the notice if it is open.
  virtual void closeNotice() = 0;
  // A Yes/No question; true for Yes.
  virtual bool confirmYesNo(const std::string& text) = 0;
  virtual void beep() = 0;
};

// Runs a dialog modally and gives its result (QDialog::Accepted or Rejected).
class ModalRunner {
 public:
  virtual ~ModalRunner() = default;
  virtual int showModal(QDialog& dialog) = 0;
};

// QMessageBox and QApplication::beep. A run of characters too long for a
// box's line (an S-record) is broken where the line ends.
class QtPrompt final : public Prompt {
 public:
  void error(const std::string& text) override;
  void plain(const std::string& text) override;
  void notice(const std::string& text) override;
  void reviseNotice(const std::string& text) override;
  void closeNotice() override;
  bool confirmYesNo(const std::string& text) override;
  void beep() override;
};

// QDialog::exec.
class QtModalRunner final : public ModalRunner {
 public:
  int showModal(QDialog& dialog) override;
};

// The program's seams (Qt); tests replace them per object.
Prompt& DefaultPrompt();
ModalRunner& DefaultModalRunner();

// A random number below $7FFFFFFF from the system's generator.
uint32_t SystemRandomBelow7FFFFFFF();

}  // namespace tool
