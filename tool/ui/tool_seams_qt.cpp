#include "tool/ui/tool_seams.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>
#include <memory>

#include "tool/ui/qt_text.h"

namespace tool {

namespace {

// The notice box while it is open (deleted when closed).
QPointer<QMessageBox> noticeBox;

QMessageBox* OpenNotice() { return noticeBox && noticeBox->isVisible() ? noticeBox.data() : nullptr; }

// The window a box belongs to: the active one, but never the notice, which
// goes when the update ends.
QWidget* Parent() {
  QWidget* active = QApplication::activeWindow();
  if (active && active == OpenNotice()) return active->parentWidget();
  return active;
}

// A run of more characters than this without a blank may not fit a box's
// line: it may be broken anywhere.
constexpr qsizetype kLongRun = 32;
constexpr QChar kBreakHere(0x200B);  // zero width space

// The box's text: plain, with a break allowed after every character of a
// long run (an S-record, a hex dump), which a box otherwise cuts at its
// right edge. The texts listed and logged stay as they are.
QString BoxText(const std::string& text) {
  const QString in = QText(text);
  QString out;
  out.reserve(in.size());
  for (qsizetype i = 0; i < in.size();) {
    qsizetype end = i;
    while (end < in.size() && !in[end].isSpace()) ++end;
    const bool longRun = end - i > kLongRun;
    for (qsizetype k = i; k < end; ++k) {
      if (longRun && k > i && !in[k].isLowSurrogate()) out += kBreakHere;
      out += in[k];
    }
    if (end < in.size()) out += in[end];  // the blank after the run
    i = end + 1;
  }
  return out;
}

QMessageBox* NewBox(QMessageBox::Icon icon, const std::string& text, QMessageBox::StandardButtons buttons) {
  auto* box = new QMessageBox(icon, QApplication::applicationName(), BoxText(text), buttons, Parent());
  box->setTextFormat(Qt::PlainText);  // texts carry device and host names
  return box;
}

int RunBox(QMessageBox::Icon icon, const std::string& text, QMessageBox::StandardButtons buttons) {
  std::unique_ptr<QMessageBox> box(NewBox(icon, text, buttons));
  return box->exec();
}

}  // namespace

void QtPrompt::error(const std::string& text) { RunBox(QMessageBox::Critical, text, QMessageBox::Ok); }

void QtPrompt::plain(const std::string& text) { RunBox(QMessageBox::NoIcon, text, QMessageBox::Ok); }

void QtPrompt::notice(const std::string& text) {
  if (QMessageBox* open = OpenNotice()) {
    open->setText(BoxText(text));
    open->raise();
    open->activateWindow();
    return;
  }
  QMessageBox* box = NewBox(QMessageBox::NoIcon, text, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);  // Cancel stays at hand
  noticeBox = box;
  box->show();
}

void QtPrompt::reviseNotice(const std::string& text) {
  if (QMessageBox* open = OpenNotice()) open->setText(BoxText(text));
}

void QtPrompt::closeNotice() {
  if (QMessageBox* open = OpenNotice()) open->close();
  noticeBox = nullptr;
}

bool QtPrompt::confirmYesNo(const std::string& text) {
  return RunBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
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
