#include "tool/ui/key_filter.h"

#include <QMouseEvent>
#include <utility>

namespace tool {

KeyPressFilter::KeyPressFilter(QObject* watched, std::function<bool(QKeyEvent*)> onKey)
    : QObject(watched), onKey_(std::move(onKey)) {
  watched->installEventFilter(this);
}

bool KeyPressFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && onKey_) return onKey_(static_cast<QKeyEvent*>(event));
  return QObject::eventFilter(watched, event);
}

ClickFilter::ClickFilter(QObject* watched, std::function<void()> onClick)
    : QObject(watched), onClick_(std::move(onClick)) {
  watched->installEventFilter(this);
}

bool ClickFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    onClick_();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

char TypedChar(const QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Escape: return 27;
    default: break;
  }
  const QString t = event->text();
  if (t.size() != 1) return 0;
  const char16_t u = t.at(0).unicode();
  if (u < 0x20 || u == 0x7F) return 0;  // shortcuts and Delete are no typed characters
  // Characters beyond Latin-1 are refused like any other unexpected one.
  return u < 0x100 ? static_cast<char>(u) : '\x01';
}

}  // namespace tool
