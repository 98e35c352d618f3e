#pragma once
// Event filters of the edit controls: one hands every key press of a widget
// to a function, which returns true to swallow the key; one runs a function
// on a click.
#include <QKeyEvent>
#include <QObject>
#include <functional>

namespace tool {

class KeyPressFilter final : public QObject {
 public:
  KeyPressFilter(QObject* watched, std::function<bool(QKeyEvent*)> onKey);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<bool(QKeyEvent*)> onKey_;
};

// Runs a function when the watched widget (a caption label) is clicked with
// the left button.
class ClickFilter final : public QObject {
 public:
  ClickFilter(QObject* watched, std::function<void()> onClick);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> onClick_;
};

// The character a key press types: 0 when it types none (arrows, function
// keys), the control character for Backspace (8), Enter (13) and Escape (27).
char TypedChar(const QKeyEvent* event);

}  // namespace tool
