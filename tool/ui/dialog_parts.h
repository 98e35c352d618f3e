#pragma once
// Small building blocks shared by the tool's windows.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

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
