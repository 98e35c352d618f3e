#pragma once
// The ESP report frame: how a device with an ESP controller sends its
// reports. Little-endian on the wire:
//
//   offset 0  Magic       "ZEB2"
//          4  Type        kind of frame (data $00-$6F, "p" message, "q"/"v"
//                         tools answers, "r" counter, "s" status, "t", "w",
//                         "x" NVS entry, "}", "~")
//          5  ValueCount  0..24
//          6  Code        16 bits: message/status code, NVS id (low) and
//                         index (high), FPGA time in ms for data frames
//          8  Flags       32 bits: 100 ms counter or flags
//         12  Control     32 bits: bits 0-17 BufferPtr, 18-19 scrambler
//                         index, 20-23 user slot - 1, 24-31 check byte
//         16  Values      8 bytes each
//
// The byte sum of the whole frame is 0 mod 256. Transports cut frames out of
// their byte stream with ESPFrameFromAnsi, follow the device's buffer
// position with ESPFrameBufferPtr/ESPFrameNextBufferPtr (never with masks of
// their own), and convert frames into ColdFire report strings with
// ESPFrameToLegacyReport. All functions are pure; bounds are checked, so a
// frame taken from a device or peer cannot make them read past its values.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/wire_constants.h"

// One frame; header fields in host order, values as the 8 bytes received.
struct TESPFrame {
  std::array<char, 4> Magic{};
  uint8_t Type = 0;
  uint8_t ValueCount = 0;
  uint16_t Code = 0;
  uint32_t Flags = 0;
  uint32_t Control = 0;
  std::array<std::array<uint8_t, kEspValueSize>, kEspMaxValueCount> Values{};
};

// Frame types (the byte at offset 4). Types below $70 are data frames.
inline constexpr uint8_t kEspTypeMessage = 'p';
inline constexpr uint8_t kEspTypeToolsText = 'q';
inline constexpr uint8_t kEspTypeCounter = 'r';
inline constexpr uint8_t kEspTypeStatus = 's';
inline constexpr uint8_t kEspTypeT = 't';
inline constexpr uint8_t kEspTypeToolsRaw = 'v';
inline constexpr uint8_t kEspTypeW = 'w';
inline constexpr uint8_t kEspTypeNVS = 'x';
inline constexpr uint8_t kEspTypeBrace = '}';
inline constexpr uint8_t kEspTypeTilde = '~';
// NVS ids (low byte of Code).
inline constexpr uint8_t kEspNvsIdB = 'b';
inline constexpr uint8_t kEspNvsIdI = 'i';
// Status codes.
inline constexpr uint16_t kEspStatusHeaderLimit = 240;  // below: a header status
inline constexpr uint16_t kEspStatus253 = 253;
inline constexpr uint16_t kEspStatusTooManyUsers = 254;
inline constexpr uint16_t kEspStatusDiscarded = 255;

// --- Cutting and building ---------------------------------------------------

// Fewer than 16 bytes: false, Frame untouched. Otherwise the header is copied
// into Frame (values zeroed); the frame is valid when the magic matches and
// ValueCount <= 24. Unless HeaderOnly, the 8 x ValueCount value bytes must
// follow the header in Data (else false) and are copied. Bytes after the
// frame are ignored.
bool ESPFrameFromAnsi(TESPFrame& Frame, std::string_view Data, bool HeaderOnly);
// The frame's 16 + 8 x ValueCount bytes (ValueCount capped at 24).
std::string ESPFrameToAnsi(const TESPFrame& Frame);
bool HasESPMagic(const TESPFrame& Frame);
// The first four bytes.
std::string ESPFrameMagic(const TESPFrame& Frame);
// Data has at least 16 bytes and the magic starts at offset 8.
bool HasESPMagicAt8(const std::string& Data);
// 1-based number of the first value that starts with the magic (a frame that
// swallowed the start of the next one); 0 when none.
int FindMagicInValues(const TESPFrame& Frame);
// A "p" frame with code $7F21 carrying Text (cut to 191 bytes) as length
// byte + text, zero-padded to whole values; Flags and Control 0.
void BuildESPMessageFrame(TESPFrame& Frame, const std::string& Text);
// "p", $16, counter most significant byte first (report $7016, 6 bytes).
std::string BuildCounterReport(uint32_t counter);
std::string BuildCounterReportString(uint32_t counter);

// The value at 0-based index, assembled little-endian; 0 outside ValueCount.
uint64_t ESPFrameValue(const TESPFrame& Frame, int index);

// --- Header values ------------------------------------------------------------

constexpr int ESPFrameHeaderSize() { return static_cast<int>(kEspHeaderSize); }
constexpr int ESPFrameMaxSize() { return static_cast<int>(kEspMaxFrameSize); }
// 16 + 8 x ValueCount (as received, also above 24).
int ESPFrameSize(const TESPFrame& Frame);
int ESPFramePayloadSize(const TESPFrame& Frame);
// The size of the frame whose header (kEspHeaderSize bytes) head points to,
// or 0 for a value count above kEspMaxValueCount.
uint32_t ESPFrameSizeFromHeader(const char* head);
// The same for a header that begins with the magic; 0 for any other bytes.
uint32_t ESPFrameSizeFromValidHeader(const char* head);

// Where the next frame begins in bytes that are out of step: bytes is what
// the receive ring holds from its head on (complete) or the first part of
// it. found: a frame the bytes vouch for begins at `at` and is whole in
// bytes. Else nothing before `at` can begin one: look again from `at` with
// more bytes. The rule is a table in esp_frame.cpp.
struct TESPFrameSearch {
  bool found = false;
  size_t at = 0;
};
TESPFrameSearch ESPFindNextFrame(std::string_view bytes, bool complete);
// Control & $3FFFF.
uint32_t ESPFrameBufferPtr(const TESPFrame& Frame);
// (BufferPtr + (ValueCount + 2) x 2) & $1FFFF: what the device's next frame
// must carry.
uint32_t ESPFrameNextBufferPtr(const TESPFrame& Frame);
// Bits 20-23 of Control + 1: the user slot 1..16.
int ESPFrameUserID(const TESPFrame& Frame);
// Control >> 24.
uint8_t ESPFrameChecksum(const TESPFrame& Frame);
// With opt7019: Flags & 3; else bits 18-19 of Control.
int ESPFrameScramblerIndex(const TESPFrame& Frame, bool opt7019);
// (Flags & 12) >> 2.
int ESPFrameFlagBits23(const TESPFrame& Frame);
// Data frames: the gate time selected by the low four bits of Type (0 -> 1 ms
// ... 13 -> 20000 ms; 14 and 15 select none: -1); other frames: -1.
int ESPFrameGateTimeMs(const TESPFrame& Frame);
// Code of a message frame, else 0.
int ESPFrameMessageCode(const TESPFrame& Frame);
// NVS frames: low / high byte of Code; other frames: -1.
int ESPFrameNVSId(const TESPFrame& Frame);
int ESPFrameNVSIndexByte(const TESPFrame& Frame);
// NVS frame with id "b": its index; else -1.
int ESPFrameNVSIndexB(const TESPFrame& Frame);

// --- Type tests -----------------------------------------------------------------

bool IsDataFrame(const TESPFrame& Frame);     // Type < $70
bool IsMessageFrame(const TESPFrame& Frame);  // "p"
bool IsFrameQ(const TESPFrame& Frame);
bool IsFrameQorV(const TESPFrame& Frame);
bool IsCounterFrame(const TESPFrame& Frame);  // "r"
bool IsStatusFrame(const TESPFrame& Frame);   // "s"
bool IsFrameT(const TESPFrame& Frame);
bool IsFrameV(const TESPFrame& Frame);
bool IsFrameW(const TESPFrame& Frame);
bool IsNVSFrame(const TESPFrame& Frame);  // "x"
bool IsFrameBrace(const TESPFrame& Frame);
bool IsFrameTilde(const TESPFrame& Frame);
bool IsNVSFrameB(const TESPFrame& Frame);          // NVS id "b"
bool IsNVSFrameI5(const TESPFrame& Frame);         // NVS id "i", index 5: hardware-feature word
bool IsStatusHeader(const TESPFrame& Frame);       // status below 240
bool IsStatus253(const TESPFrame& Frame);
bool IsTooManyUsersFrame(const TESPFrame& Frame);  // status 254
bool IsStatusFrameFF(const TESPFrame& Frame);      // status 255: device discarded its reports

// --- Texts for logs ---------------------------------------------------------------

// Empty when the byte sum is 0, else "CheckSum: CC Sum: SS".
std::string ESPFrameChecksumText(const TESPFrame& Frame);
// "Magic: ZEB2 Type: 0x16 ValueCount: 1 FPGAtime: 500 100msCounter: 291
// CheckSum: 0xC4 UserID: 0x1 Scrambler: 0x2 BufferPtr: 0x00100"; the code
// field reads " Message: 0x....", " Header: 0x....", " Status: 0x....", or
// " NVS i 5" by frame kind, the flags field " Flags: 0x........" unless a
// counter frame or a data frame without opt7019.
std::string ESPFrameHeaderText(const TESPFrame& Frame, bool opt7019);
// " Values: 0x...; 0x...": "t", "~" and "}" values as 64-bit numbers, others
// as their 8 bytes in received order.
std::string ESPFrameValuesText(const TESPFrame& Frame);
// Header text + values text.
std::string ESPFrameText(const TESPFrame& Frame, bool opt7019);
// One compact line for the raw-data log; a frame without the magic is given
// whole as hex.
std::string ESPFrameLine(const TESPFrame& Frame);
// The same for received bytes: a whole frame at the start of Data gives its
// line; anything else (no magic, damaged or cut header) is given whole as hex.
std::string ESPFrameLine(const std::string& Data);
// The text a frame carries: empty for data and "w" frames; the raw payload
// for "v" and "}" frames; for all others the text after the payload's first
// byte (its length), cut to the payload.
std::string ESPFramePayloadText(const TESPFrame& Frame);

// --- Conversion to report strings -------------------------------------------------

// The ColdFire report for the frame (first matching kind decides):
//   data          Type, scrambler << 4 (| FlagBits23 << 6 with opt7019), payload
//   "w"           "y" $00 payload
//   "r" counter   BuildCounterReport(Flags) (values are not carried)
//   "p" message   Code high, Code low, payload text
//   NVS "b" 0     "y" $01 payload text;  NVS "b" 1-4  "y" $02 payload text
//   NVS "i" 5     "p" $19 payload text
//   status < 240  "p" " " Code low, Code high
//   "t"           "q" $00 then " " + low 32 bits (8 hex) per value
//   status 255    "p" '"';   status 254  $7F $FA "Too many users"
//   status 253    "~" $FE
//   "}"           "~" $FF then ";" low 32 (8 hex) ";" high 32 (8 hex) per value
//   other         $7F " " then the hex of the frame from its Type byte on
std::string ESPFrameToLegacyReport(const TESPFrame& Frame, bool opt7019);
// The same into Report, whose storage is reused (a reader converts a frame
// per report).
void ESPFrameToLegacyReport(const TESPFrame& Frame, bool opt7019, std::string& Report);
std::string ESPFrameToLegacyReportString(const TESPFrame& Frame, bool opt7019);
