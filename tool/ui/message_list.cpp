/*
 * Turns a message kind into a styled list entry and paints it. MakeMessageItem stores the kind in
 * kMessageKindRole and turns MessageStyle's colour and weight into the item's foreground and font.
 * The delegate reads those roles back through initStyleOption and paints with ListBoxDrawItem.
 * TMessageList adds the frame round its viewport when it has the focus but no current entry, and
 * repaints on each focus change so that frame comes and goes.
 */
#include "tool/ui/message_list.h"

#include <QListWidgetItem>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <algorithm>

namespace tool {

namespace {

// The focus frame: a line of the highlight colour round rect, nothing
// drawn over the entries' white.
void DrawFocusFrame(QPainter* painter, const QPalette& palette, const QRect& rect) {
  painter->save();
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(palette.color(QPalette::Active, QPalette::Highlight), 1));
  // A 1-pixel pen outlines one pixel past the rectangle's width and height, so shrinking it by one
  // keeps the whole frame inside rect.
  painter->drawRect(rect.adjusted(0, 0, -1, -1));
  painter->restore();
}

}  // namespace

TMessageStyle MessageStyle(TMessageType kind) {
  TMessageStyle s;
  switch (kind) {
    case mtErr:
    case mtErrInfo:
      s.hasColour = true;
      s.colour = QColor(255, 0, 0);
      break;
    case mtWarning:
      s.hasColour = true;
      s.colour = QColor(0, 0, 255);
      break;
    case mtInfo:
    case mtOk: break;
  }
  // mtErrInfo shares the error red but stays regular weight; mtInfo gets neither colour nor bold.
  s.bold = kind == mtOk || kind == mtErr || kind == mtWarning;
  return s;
}

QListWidgetItem* MakeMessageItem(const QString& line, TMessageType kind, const QFont& listFont) {
  auto* item = new QListWidgetItem(line);
  item->setData(kMessageKindRole, static_cast<int>(kind));
  const TMessageStyle s = MessageStyle(kind);
  if (s.hasColour) item->setForeground(s.colour);
  QFont f = listFont;
  f.setBold(s.bold);
  item->setFont(f);
  return item;
}

void TMessageListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  // This fills opt.text, opt.font and opt.state from the item's roles; the bold set by
  // MakeMessageItem arrives here through the font.
  initStyleOption(&opt, index);
  ListBoxDrawItem(painter, opt, index);
}

void ListBoxDrawItem(QPainter* painter, const QStyleOptionViewItem& opt, const QModelIndex& index) {
  painter->save();
  // The white fill replaces the style's selection highlight, so a selected entry keeps its kind's
  // colour.
  painter->fillRect(opt.rect, Qt::white);
  const QVariant fg = index.data(Qt::ForegroundRole);
  // Info and ok entries carry no foreground role, so they fall back to the palette's text colour.
  painter->setPen(fg.isValid() ? fg.value<QBrush>().color() : opt.palette.color(QPalette::Text));
  painter->setFont(opt.font);
  painter->drawText(opt.rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, opt.text);
  if (opt.state & QStyle::State_HasFocus) DrawFocusFrame(painter, opt.palette, opt.rect);
  painter->restore();
}

QSize TMessageListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  // One text line; never less than the design's 13 pixels.
  return QSize(opt.fontMetrics.horizontalAdvance(opt.text) + 4, std::max(13, opt.fontMetrics.height()));
}

void TMessageList::paintEvent(QPaintEvent* event) {
  QListWidget::paintEvent(event);
  // With entries, the current one carries the frame.
  if (!hasFocus() || currentIndex().isValid()) return;
  QPainter painter(viewport());
  DrawFocusFrame(&painter, palette(), viewport()->rect());
}

void TMessageList::focusInEvent(QFocusEvent* event) {
  QListWidget::focusInEvent(event);
  // The frame depends on the focus, so the viewport is repainted on both focus in and focus out;
  // otherwise the frame would stay or be missing until some other repaint.
  viewport()->update();
}

void TMessageList::focusOutEvent(QFocusEvent* event) {
  QListWidget::focusOutEvent(event);
  viewport()->update();
}

}  // namespace tool
