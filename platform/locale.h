#pragma once
// The user's number-format separators, read once without touching the
// process locale (setlocale never changes any output of this program).
namespace platform {

struct NumberSeparators {
  char decimal = '.';
  char thousands = ',';
};

NumberSeparators UserNumberSeparators();

}  // namespace platform
