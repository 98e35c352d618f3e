#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

int LastErrorNumber() { return errno; }

std::string SystemErrorText(int errorNumber) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(errorNumber, buf, sizeof buf);
  std::string s = text ? text : "";
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

}  // namespace platform
