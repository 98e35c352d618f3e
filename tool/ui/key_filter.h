#pragma once
// An event filter that hands every key press of one widget to a function;
// the function returns true to swallow the key.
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

// The character a key press types: 0 when it types none (arrows, function
// keys), the control character for Backspace (8), Enter (13) and Escape (27).
char TypedChar(const QKeyEvent* event);

}  // namespace tool
