#include "tool/ui/tool_seams.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>

#include "tool/ui/qt_text.h"

namespace tool {

namespace {
QWidget* Parent() { return QApplication::activeWindow(); }
}  // namespace

void QtPrompt::error(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), QText(text), QMessageBox::Ok, Parent());
  box.setTextFormat(Qt::PlainText);  // texts carry device and host names
  box.exec();
}

void QtPrompt::plain(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), QText(text), QMessageBox::Ok, Parent());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void QtPrompt::notice(const std::string& text) {
  static QPointer<QMessageBox> shown;  // deleted when closed
  if (shown) {
    shown->setText(QText(text));
    shown->raise();
    shown->activateWindow();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::NoIcon, QApplication::applicationName(), QText(text), QMessageBox::Ok,
                              Parent());
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);  // Cancel stays at hand
  shown = box;
  box->show();
}

bool QtPrompt::confirmYesNo(const std::string& text) {
  QMessageBox box(QMessageBox::Question, QApplication::applicationName(), QText(text),
                  QMessageBox::Yes | QMessageBox::No, Parent());
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

void QtPrompt::beep() { QApplication::beep(); }

int QtModalRunner::showModal(QDialog& dialog) { return dialog.exec(); }

Prompt& DefaultPrompt() {
  static QtPrompt prompt;
  return prompt;
}

ModalRunner& DefaultModalRunner() {
  static QtModalRunner runner;
  return runner;
}

uint32_t SystemRandomBelow7FFFFFFF() { return QRandomGenerator::system()->bounded(0x7FFFFFFFu); }

}  // namespace tool
