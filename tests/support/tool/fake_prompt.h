#pragma once
// Scripted message boxes and modal runs for window tests: nothing blocks.
//
//   testsupport::FakePrompt prompt;            // records texts, counts beeps
//   testsupport::FakeModalRunner runner;
//   runner.script = [](QDialog& d) { ...; return QDialog::Accepted; };
#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tool/ui/tool_seams.h"

namespace testsupport {

class FakePrompt final : public tool::Prompt {
 public:
  void error(const std::string& text) override;
  void plain(const std::string& text) override;
  // The notice box: shown (or its text replaced) by notice, its text
  // replaced by reviseNotice while it is open, gone after closeNotice or
  // the user's OK (a test empties openNotice).
  void notice(const std::string& text) override {
    notices.push_back(text);
    openNotice = text;
  }
  void reviseNotice(const std::string& text) override {
    if (openNotice) openNotice = text;
  }
  void closeNotice() override { openNotice.reset(); }
  bool confirmYesNo(const std::string& text) override;
  void beep() override { ++beeps; }

  std::vector<std::string> errors;
  std::vector<std::string> plains;
  std::vector<std::string> notices;
  std::optional<std::string> openNotice;  // the text of the notice box shown
  std::vector<std::string> questions;
  bool answer = false;  // the answer of every question
  int beeps = 0;
  // Runs while an error box would be open (a nested event loop).
  std::function<void(const std::string&)> onError;
};

class FakeModalRunner final : public tool::ModalRunner {
 public:
  int showModal(QDialog& dialog) override;

  // Decides the result; unset: Rejected. Runs with the dialog's state as the
  // caller left it.
  std::function<int(QDialog&)> script;
  // objectName of every dialog shown, in order.
  std::vector<std::string> shown;
};

}  // namespace testsupport
