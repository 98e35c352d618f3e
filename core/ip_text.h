#pragma once
// IPv4 addresses as text. Every piece of user IPv4 text goes through these
// functions: the parts are decimal ("010" is 10), never octal or hex.
//
// An address as uint32_t holds the first number of its dotted text in its
// lowest byte (memory order of the four bytes equals text order).
#include <cstdint>
#include <string>

// The four bytes in decimal, lowest byte first, joined by ".".
std::string IPToStr(uint32_t ip);
std::string IPToStr2(uint32_t ip);

// Parts 1-4 of the dotted text into bytes 0-3. Each part must be 1 or more
// decimal digits with a value of at most 255; fewer than four parts, a bad
// part or more than four parts raise EConvertError
// ("'<s>' is not a valid IP address").
uint32_t StrToIP(const std::string& s);
// With at least four dot-separated parts: the low byte of each of the first
// four numbers; fewer parts give $FFFFFFFF; a part that is no number raises
// EConvertError.
uint32_t StrToIPDef(const std::string& s);
// The four numbers (low bytes) as 4 bytes in text order; fewer than four
// parts give an empty string; a part that is no number raises EConvertError.
std::string IPStrToBytes(const std::string& s);
// A 4-byte string as dotted decimal text; any other length gives "".
std::string IPBytesToStr(const std::string& s);

// The text is a decimal number in 0..255 / 0..65535 (integer syntax of
// StrToInt); anything else is false.
bool IsByteValue(const std::string& s);
bool IsWordValue(const std::string& s);
// Trimmed text of digits and dots only, exactly three dots, no empty part,
// each part a byte value. Leading zeros are decimal.
bool IsValidIPAddress(const std::string& s);
