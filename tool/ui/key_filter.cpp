#include "tool/ui/key_filter.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>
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

namespace {
// The filter's name, by which a control shows it has one (the class has no
// meta-object of its own to look it up by).
const QString kWheelFilterName = QStringLiteral("WheelFocusFilter");
}  // namespace

WheelFocusFilter::WheelFocusFilter(QWidget* watched) : QObject(watched) {
  setObjectName(kWheelFilterName);
  // A wheel would otherwise give the control the focus before this filter
  // sees it.
  if (watched->focusPolicy() == Qt::WheelFocus) watched->setFocusPolicy(Qt::StrongFocus);
  watched->installEventFilter(this);
}

bool WheelFocusFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Wheel) return QObject::eventFilter(watched, event);
  auto* control = static_cast<QWidget*>(watched);
  if (control->hasFocus()) return false;
  // Handed up here, not left to Qt: Qt passes on only the wheel of the
  // window system, and a wheel the control ignored could reach it again.
  const auto* wheel = static_cast<const QWheelEvent*>(event);
  QPointF pos = wheel->position();
  for (QWidget* w = control; !w->isWindow() && w->parentWidget();) {
    pos = w->mapToParent(pos);
    w = w->parentWidget();
    QWheelEvent up(pos, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                   wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source());
    QCoreApplication::sendEvent(w, &up);
    if (up.isAccepted()) break;
  }
  event->accept();  // taken here: Qt passes it no further
  return true;
}

void KeepWheelForFocusedControls(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const bool valueControl = qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                              (qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w));
    if (valueControl && !w->findChild<QObject*>(kWheelFilterName, Qt::FindDirectChildrenOnly))
      new WheelFocusFilter(w);
  }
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
