#pragma once
// The message list's look (ListBoxDrawItem): every entry on a white
// background, also when selected, so the colour of its kind stays readable;
// red for errors, blue for warnings, the list's own colour otherwise; bold
// for ok, error and warning entries. The kind sits in the item's user role.
// With the keyboard focus the list draws a frame of the highlight colour
// round its current entry, or round its inside while it has none: a Tab
// stop on it shows, and so does where Up, Down and the page keys went.
#include <QListWidget>
#include <QStyledItemDelegate>

#include "tool/engine/firmware_engine.h"

class QListWidgetItem;

namespace tool {

// The role that holds an entry's TMessageType.
constexpr int kMessageKindRole = Qt::UserRole;

// Colour and weight of an entry of this kind; no colour for the list's own.
struct TMessageStyle {
  bool hasColour = false;
  QColor colour;
  bool bold = false;
};
TMessageStyle MessageStyle(TMessageType kind);

// A list entry of this kind, styled (the text must hold no line break).
QListWidgetItem* MakeMessageItem(const QString& line, TMessageType kind, const QFont& listFont);

// Draws one entry: white background, the entry's colour and weight, the
// text at its left and top; the focus frame on the current entry of a list
// that has the focus.
void ListBoxDrawItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index);

class TMessageListDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // ListBoxDrawItem, with the item's roles filled in.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The message list: a list that shows its focus also when it is empty.
class TMessageList final : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace tool
