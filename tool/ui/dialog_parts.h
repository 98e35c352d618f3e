#pragma once
// Small building blocks shared by the tool's windows.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <algorithm>

namespace tool {

// A dialog border: title and close button, no minimise or maximise.
inline constexpr Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// Sets the design name, so tests and logs find the control by it.
template <class W>
W* Named(W* w, const char* name) {
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

// A button that does not take Enter for itself (only the default one does).
inline QPushButton* MakeButton(QWidget* parent, const char* name, const char* text) {
  auto* b = Named(new QPushButton(QString::fromLatin1(text), parent), name);
  b->setAutoDefault(false);
  return b;
}

// A one-line edit of at most maxLength characters, with its hint.
inline QLineEdit* MakeEdit(QWidget* parent, const char* name, int maxLength, const char* hint = nullptr) {
  auto* e = Named(new QLineEdit(parent), name);
  e->setMaxLength(maxLength);
  if (hint) e->setToolTip(QString::fromUtf8(hint));
  return e;
}

// A label that shows its text as plain text.
inline QLabel* MakeLabel(QWidget* parent, const char* name, const char* text) {
  auto* l = Named(new QLabel(QString::fromUtf8(text), parent), name);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// A read-only text of a few lines, shown whole: as wide and as high as its
// lines, never wrapped or scrolled.
inline QPlainTextEdit* MakeMemo(QWidget* parent, const char* name, const char* text, bool border) {
  auto* m = Named(new QPlainTextEdit(parent), name);
  m->setReadOnly(true);
  m->setFocusPolicy(Qt::NoFocus);
  if (!border) m->setFrameShape(QFrame::NoFrame);
  m->setLineWrapMode(QPlainTextEdit::NoWrap);
  m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m->setPlainText(QString::fromUtf8(text));
  const QFontMetrics fm = m->fontMetrics();
  const QStringList lines = m->toPlainText().split(QLatin1Char('\n'));
  int width = 0;
  for (const QString& line : lines) width = std::max(width, fm.horizontalAdvance(line));
  // The document's margin and the frame on both sides, and the cursor's room.
  const int edges = 2 * (static_cast<int>(m->document()->documentMargin()) + m->frameWidth());
  m->setMinimumWidth(width + edges + fm.averageCharWidth());
  m->setFixedHeight(static_cast<int>(lines.size()) * fm.lineSpacing() + edges + fm.descent());
  return m;
}

// OK (and Cancel, when given) at the right.
inline QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  if (cancel) row->addWidget(cancel);
  return row;
}

inline bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace tool
