#pragma once
// The operating system's error number and its text.
#include <string>

namespace platform {

// errno of the calling thread.
int LastErrorNumber();
// The system's text for an error number, on one line.
std::string SystemErrorText(int errorNumber);

}  // namespace platform
