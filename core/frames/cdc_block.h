#pragma once
// The CDC block in which a ColdFire device sends its reports, over a CDC
// port and over the network data connection:
//
//   offset  0  Magic       $BFBFBFBF
//           4  BufferSize  size of the buffer after the header
//           8  ByteCount   payload bytes in the buffer
//          12  Offset      payload position; only Offset & (BufferSize - 1) counts
//          16  Flags       bit 0 discarded, 1 tools data, 2 channel value
//                          (value in bits 8-31), 3 repeat address in PointerB,
//                          5 multi-user device
//          20  PointerA    the device's write position for this user (with bank bits)
//          24  PointerB    the device's read position / repeat address
//          28  (reserved)
//          32  buffer      BufferSize bytes, payload at Offset, filler elsewhere
//
// Header words are big-endian 32-bit on the wire. A header is valid when the
// magic matches, BufferSize is at most what the reading transport can hold
// (kCdcMaxBufferSize on USB, kCdcNetworkMaxBufferSize on the network),
// ByteCount <= BufferSize and masked Offset + ByteCount <= BufferSize. All
// length arithmetic is 64-bit, so no header from a device or peer can make a
// reader index outside its block.
//
// The same file holds IsToolsCommand: the answer to a tools command comes
// back in a block with the tools-data flag.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/wire_constants.h"

// The eight header words in host order.
struct TCDCHeader {
  uint32_t Magic = 0;
  uint32_t BufferSize = 0;
  uint32_t ByteCount = 0;
  uint32_t Offset = 0;
  uint32_t Flags = 0;
  uint32_t PointerA = 0;
  uint32_t PointerB = 0;
  uint32_t Reserved = 0;
};

// h := zeros; fewer than 32 bytes: 1. Otherwise h := the first 32 bytes as
// eight big-endian words (also when invalid, for logging); 0 when valid
// (CDCHeaderValid with maxBufferSize), -1 when not.
int CDCParseHeader(std::string_view data, TCDCHeader& h, uint32_t maxBufferSize);
// The validity rule above.
bool CDCHeaderValid(const TCDCHeader& h, uint32_t maxBufferSize);
// The parse result when not 0; 1 when fewer than 32 + BufferSize bytes are
// present; else 0.
int CDCBlockIncomplete(std::string_view data, uint32_t maxBufferSize);
// When data starts with a valid header and holds the whole block: block :=
// the ByteCount payload bytes, and the block (32 + BufferSize bytes) is
// removed from the front of data. Otherwise block := empty, data unchanged.
void CDCExtractBlockData(std::string& data, std::string& block, uint32_t maxBufferSize);

// 32 + BufferSize, without 32-bit wrap.
uint64_t CDCBlockSize(const TCDCHeader& h);

uint32_t CDCBufferSize(const TCDCHeader& h);
uint32_t CDCByteCount(const TCDCHeader& h);
// Offset & (BufferSize - 1).
uint32_t CDCOffset(const TCDCHeader& h);
uint32_t CDCFlags(const TCDCHeader& h);
uint32_t CDCPointerA(const TCDCHeader& h);
uint32_t CDCPointerB(const TCDCHeader& h);

bool CDCFlagBit0(const TCDCHeader& h);     // device discarded buffered data
bool CDCIsToolsData(const TCDCHeader& h);  // bit 1
bool CDCFlagBit3(const TCDCHeader& h);     // PointerB is the repeat address
bool CDCFlagBit5(const TCDCHeader& h);     // multi-user device
// Bit 2: a channel-selection value is present; value := Flags >> 8.
// value is left alone when the bit is clear.
bool CDCFlagValue(const TCDCHeader& h, uint32_t& value);

// Bytes between PointerB and PointerA in the user's buffer, modulo the
// buffer size: (a - b) & mask, mask $1FFFF below $70000000, else $7FFFF.
uint32_t CDCPointerDistance(const TCDCHeader& h);
// PointerB & $300FFFFF.
uint32_t CDCPointerBAddress(const TCDCHeader& h);
// The user slot 1..4 from PointerA's bank bits (17-18 below $70000000,
// else 19-20).
int CDCBankNumber(const TCDCHeader& h);
// kCdcNoUserSlot when PointerA and PointerB are both 0, else CDCBankNumber.
int CDCUserSlot(const TCDCHeader& h);
// The low 16 bits of CDCPointerBAddress - CDCOffset - ByteCount are 0: the
// device restarted its buffer (false: a restarted transfer).
bool CDCBlockAligned(const TCDCHeader& h);

// "CDC ByteCount=100, Offset=412, Flags=000123.06 ToolsData" (Offset masked;
// " ToolsData" only with flag bit 1).
std::string CDCHeaderText(const TCDCHeader& h);
// The eight words as 8 hex digits each, joined by ", " (78 characters).
std::string CDCHeaderWordsText(const TCDCHeader& h);

// cmd has at least 2 bytes, the first is $85, the second one of $38-$3E,
// $40-$42 or $44: its answer arrives as tools data.
bool IsToolsCommand(const std::string& cmd);
