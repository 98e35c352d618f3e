/*
 * Reads the 32-byte big-endian header that precedes each CDC block, checks it against a
 * transport's buffer limit and cuts complete blocks from the front of a receive buffer; the other
 * functions decode header fields and format them for logs. Validation runs on every parse, so
 * CDCBlockIncomplete and CDCExtractBlockData only index data after the checks have passed.
 */
#include "core/frames/cdc_block.h"

#include "core/byte_string.h"
#include "core/number_text.h"

namespace {

uint32_t pointerMask(const TCDCHeader& h) {
  // Addresses below kCdcHighRangeStart use the smaller ring mask; CDCBankNumber splits on the same
  // bound.
  return h.PointerA < kCdcHighRangeStart ? kCdcLowRangeMask : kCdcHighRangeMask;
}

}  // namespace

int CDCParseHeader(std::string_view data, TCDCHeader& h, uint32_t maxBufferSize) {
  h = TCDCHeader{};
  // Too few bytes returns 1, meaning wait for more, with h left zeroed.
  if (data.size() < kCdcHeaderSize) return 1;
  h.Magic = Be32At(data, 0);
  h.BufferSize = Be32At(data, 4);
  h.ByteCount = Be32At(data, 8);
  h.Offset = Be32At(data, 12);
  h.Flags = Be32At(data, 16);
  h.PointerA = Be32At(data, 20);
  h.PointerB = Be32At(data, 24);
  h.Reserved = Be32At(data, 28);
  return CDCHeaderValid(h, maxBufferSize) ? 0 : -1;
}

bool CDCHeaderValid(const TCDCHeader& h, uint32_t maxBufferSize) {
  if (h.Magic != kCdcMagic) return false;
  if (h.BufferSize > maxBufferSize) return false;
  if (h.ByteCount > h.BufferSize) return false;
  // The sum is 64-bit so a huge Offset plus ByteCount cannot wrap below BufferSize.
  return uint64_t{CDCOffset(h)} + uint64_t{h.ByteCount} <= uint64_t{h.BufferSize};
}

int CDCBlockIncomplete(std::string_view data, uint32_t maxBufferSize) {
  TCDCHeader h;
  const int r = CDCParseHeader(data, h, maxBufferSize);
  if (r != 0) return r;
  return data.size() < CDCBlockSize(h) ? 1 : 0;
}

void CDCExtractBlockData(std::string& data, std::string& block, uint32_t maxBufferSize) {
  block.clear();
  if (CDCBlockIncomplete(data, maxBufferSize) != 0) return;
  TCDCHeader h;
  // The block was just found valid, so the result need not be checked again; substr stays inside
  // data because masked Offset + ByteCount <= BufferSize and data holds 32 + BufferSize bytes.
  CDCParseHeader(data, h, maxBufferSize);
  block = data.substr(kCdcHeaderSize + CDCOffset(h), h.ByteCount);
  data.erase(0, static_cast<size_t>(CDCBlockSize(h)));
}

uint64_t CDCBlockSize(const TCDCHeader& h) { return uint64_t{kCdcHeaderSize} + h.BufferSize; }

uint32_t CDCBufferSize(const TCDCHeader& h) { return h.BufferSize; }
uint32_t CDCByteCount(const TCDCHeader& h) { return h.ByteCount; }
// A true modulo only when BufferSize is a power of two: BufferSize 1024 and Offset 1536 give 512.
uint32_t CDCOffset(const TCDCHeader& h) { return h.Offset & (h.BufferSize - 1u); }
uint32_t CDCFlags(const TCDCHeader& h) { return h.Flags; }
uint32_t CDCPointerA(const TCDCHeader& h) { return h.PointerA; }
uint32_t CDCPointerB(const TCDCHeader& h) { return h.PointerB; }

bool CDCFlagBit0(const TCDCHeader& h) { return (h.Flags & kCdcFlagDiscarded) != 0; }
bool CDCIsToolsData(const TCDCHeader& h) { return (h.Flags & kCdcFlagToolsData) != 0; }
bool CDCFlagBit3(const TCDCHeader& h) { return (h.Flags & kCdcFlagRepeatAddress) != 0; }
bool CDCFlagBit5(const TCDCHeader& h) { return (h.Flags & kCdcFlagMultiUser) != 0; }

bool CDCFlagValue(const TCDCHeader& h, uint32_t& value) {
  if ((h.Flags & kCdcFlagChannelValue) == 0) return false;
  value = h.Flags >> kCdcFlagValueShift;
  return true;
}

uint32_t CDCPointerDistance(const TCDCHeader& h) {
  // Modulo the buffer size, so consecutive write positions never give the
  // same distance across the wrap.
  const uint32_t mask = pointerMask(h);
  // With a mask of $FFFF, A = $0010 and B = $FFF0 give $0020 rather than a huge wrapped value.
  return ((h.PointerA & mask) - (h.PointerB & mask)) & mask;
}

uint32_t CDCPointerBAddress(const TCDCHeader& h) { return h.PointerB & 0x300FFFFFu; }

int CDCBankNumber(const TCDCHeader& h) {
  // Two bank bits give slots 1 to 4: bits 17-18 in the low range, bits 19-20 above it.
  if (h.PointerA < kCdcHighRangeStart) return 1 + static_cast<int>((h.PointerA & 0x60000u) >> 17);
  return 1 + static_cast<int>((h.PointerA & 0x180000u) >> 19);
}

int CDCUserSlot(const TCDCHeader& h) {
  if (h.PointerA == 0 && h.PointerB == 0) return kCdcNoUserSlot;
  return CDCBankNumber(h);
}

bool CDCBlockAligned(const TCDCHeader& h) {
  // The subtraction may wrap; only the low 16 bits of the difference are compared with zero.
  return ((CDCPointerBAddress(h) - CDCOffset(h) - h.ByteCount) & 0xFFFFu) == 0;
}

std::string CDCHeaderText(const TCDCHeader& h) {
  std::string s = "CDC ByteCount=" + std::to_string(h.ByteCount) + ", Offset=" + std::to_string(CDCOffset(h)) +
                  ", Flags=" + IntToHex(h.Flags >> 8, 6) + "." + IntToHex(h.Flags & 0xFFu, 2);
  if (CDCIsToolsData(h)) s += " ToolsData";
  return s;
}

std::string CDCHeaderWordsText(const TCDCHeader& h) {
  const uint32_t words[] = {h.Magic, h.BufferSize, h.ByteCount, h.Offset, h.Flags, h.PointerA, h.PointerB, h.Reserved};
  std::string s;
  for (uint32_t w : words) {
    if (!s.empty()) s += ", ";
    s += IntToHex(w, 8);
  }
  return s;
}

bool IsToolsCommand(const std::string& cmd) {
  if (cmd.size() < 2 || static_cast<uint8_t>(cmd[0]) != 0x85) return false;
  const uint8_t b = static_cast<uint8_t>(cmd[1]);
  return (b >= 0x38 && b <= 0x3E) || (b >= 0x40 && b <= 0x42) || b == 0x44;
}
