#pragma once
// std::string <-> QString for window texts: human text is UTF-8, device
// text one Latin-1 byte per character.
#include <QLineEdit>
#include <QString>
#include <string>

namespace tool {

inline QString QText(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string StdText(const QString& s) { return s.toStdString(); }
// An edit's text; empty for no edit.
inline std::string EditText(const QLineEdit* e) { return e ? StdText(e->text()) : std::string(); }
// Device bytes shown as they are, never read as UTF-8.
inline QString DeviceQText(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace tool
