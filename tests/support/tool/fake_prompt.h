#pragma once
// Scripted message boxes and modal runs for window tests: nothing blocks.
//
//   testsupport::FakePrompt prompt;            // records texts, counts beeps
//   testsupport::FakeModalRunner runner;
//   runner.script = [](QDialog& d) { ...; return QDialog::Accepted; };
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "tool/ui/tool_seams.h"

namespace testsupport {

class FakePrompt final : public tool::Prompt {
 public:
  void error(const std::string& text) override;
  void plain(const std::string& text) override;
  void notice(const std::string& text) override { notices.push_back(text); }
  bool confirmYesNo(const std::string& text) override;
  void beep() override { ++beeps; }

  std::vector<std::string> errors;
  std::vector<std::string> plains;
  std::vector<std::string> notices;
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
