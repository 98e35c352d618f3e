#pragma once
// UTF-8 std::string <-> QString for window texts (human text is UTF-8).
#include <QString>
#include <string>

namespace tool {

inline QString QText(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string StdText(const QString& s) { return s.toStdString(); }

}  // namespace tool
