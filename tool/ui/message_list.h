#pragma once
// The message list's look (ListBoxDrawItem): every entry on a white
// background, also when selected, so the colour of its kind stays readable;
// red for errors, blue for warnings, the list's own colour otherwise; bold
// for ok, error and warning entries. The kind sits in the item's user role.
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
// text at its left and top.
void ListBoxDrawItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index);

class TMessageListDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // ListBoxDrawItem, with the item's roles filled in.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace tool
