/*
 * Records each prompt text in its vector and answers from preset fields, so window code runs
 * without blocking.
 */
#include "tests/support/tool/fake_prompt.h"

namespace testsupport {

void FakePrompt::error(const std::string& text) {
  errors.push_back(text);
  if (onError) onError(text);
}

void FakePrompt::plain(const std::string& text) { plains.push_back(text); }

bool FakePrompt::confirmYesNo(const std::string& text) {
  questions.push_back(text);
  return answer;
}

int FakeModalRunner::showModal(QDialog& dialog) {
  shown.push_back(dialog.objectName().toStdString());
  const int r = script ? script(dialog) : QDialog::Rejected;
  // Setting the result lets code that reads dialog.result() see the scripted value.
  dialog.setResult(r);
  return r;
}

}  // namespace testsupport
