#pragma once
// Texts of the binary messages a simulated device sends. A message is a byte
// string whose bytes 5-6 (1-based) hold a 16-bit code, high byte first, and
// whose byte 7 starts the payload description.
//
// Only the bytes present are decoded: what a short message lacks is left
// out, and an incomplete value is shown as the hex of the bytes there are.
// A message too short to hold its code is shown as plain hex.
#include <string>

// Code as 4 hex digits; byte 7 is a count n of little-endian IEEE doubles
// that follow from byte 8, each appended as "; " + its shortest decimal text
// (process default number format). When fewer than n complete doubles are
// present, "; " + the hex of the incomplete rest ends the text.
std::string DecodeValueMessage(const std::string& s);

// Code as 4 hex digits; the payload is everything after byte 7.
//   $7001: the payload appended as text (no separator);
//   $7015: "; " + the first 4 payload bytes as signed 32-bit, high byte first;
//   $7020: "; " + the first 2 payload bytes, high byte first, as 4 hex digits;
//   other: "; " + the payload in hex.
// A $7015 or $7020 payload too short for its number falls back to the hex.
std::string DecodeCodeMessage(const std::string& s);
