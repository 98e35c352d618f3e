#include "tool/ui/message_list.h"

#include <QListWidgetItem>
#include <QPainter>
#include <algorithm>

namespace tool {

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
  initStyleOption(&opt, index);
  ListBoxDrawItem(painter, opt, index);
}

void ListBoxDrawItem(QPainter* painter, const QStyleOptionViewItem& opt, const QModelIndex& index) {
  painter->save();
  painter->fillRect(opt.rect, Qt::white);
  const QVariant fg = index.data(Qt::ForegroundRole);
  painter->setPen(fg.isValid() ? fg.value<QBrush>().color() : opt.palette.color(QPalette::Text));
  painter->setFont(opt.font);
  painter->drawText(opt.rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, opt.text);
  painter->restore();
}

QSize TMessageListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  // One text line; never less than the design's 13 pixels.
  return QSize(opt.fontMetrics.horizontalAdvance(opt.text) + 4, std::max(13, opt.fontMetrics.height()));
}

}  // namespace tool
