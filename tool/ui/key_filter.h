#pragma once
// Event filters of the edit controls: one hands every key press of a widget
// to a function, which returns true to swallow the key; one runs a function
// on a click; one keeps the mouse wheel from changing a value the user is
// not editing.
#include <QKeyEvent>
#include <QObject>
#include <QWidget>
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

// A drop-down list, number box or slider takes the wheel only while it has
// the keyboard focus. Otherwise the wheel goes on to the widgets that hold
// it, so a panel scrolled past the control scrolls on and the control's
// value (and its change mark) stays as it was.
class WheelFocusFilter final : public QObject {
 public:
  explicit WheelFocusFilter(QWidget* watched);
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Puts a WheelFocusFilter on every drop-down list, number box and slider
// (scroll bars excepted) below root that has none yet, and lets none of
// them take the focus by the wheel. Call it once a window's controls exist.
void KeepWheelForFocusedControls(QWidget* root);

// The character a key press types: 0 when it types none (arrows, function
// keys), the control character for Backspace (8), Enter (13) and Escape (27).
char TypedChar(const QKeyEvent* event);

}  // namespace tool
