#pragma once
// Builders for what a device sends: CDC blocks (ColdFire devices on a CDC
// port or the network data connection), legacy frames inside their payloads,
// and ESP frames. Device emulators and byte-table tests build their bytes
// from values with these, so every check byte, escape and pointer is right
// unless a test asks for it to be wrong.
//
// CDC block of two reports for user slot 2, write position $100:
//
//   testsupport::CdcBlock b(512, testsupport::LegacyFrames({report1, report2}));
//   b.forUser(2, 0x100);                 // PointerA with bank bits
//   b.setChannelValue(0x123);            // flag bit 2, value in bits 8-31
//   std::string wire = b.bytes();        // 32-byte header + 512-byte buffer
//
// ESP frames of one device, with consecutive buffer pointers:
//
//   testsupport::EspFrameChain chain(/*userSlot=*/1);
//   std::string wire = chain.appendAll({testsupport::EspDataFrame(0x16, {1.5, 2.5}),
//                                       testsupport::EspCounterFrame(42)});
//   wire += chain.append(testsupport::EspDiscardedFrame());  // one call per statement:
//                                                            // the order matters
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frames/esp_frame.h"
#include "core/wire_constants.h"

namespace testsupport {

// --- Legacy frames ------------------------------------------------------------

// The report: code (high byte first) followed by body.
std::string LegacyReport(uint16_t code, const std::string& body);
// One legacy frame carrying payload, built here from the frame's layout and
// not with the program's own builder, so that the two check each other:
// escape count, length byte ((size + 2) & $FF), payload and check byte with
// $BC..$BF escaped as $BC, byte + 4, then $BF.
std::string LegacyFrame(const std::string& payload);
// LegacyFrame of each report, concatenated (a CDC payload).
std::string LegacyFrames(const std::vector<std::string>& reports);
// Test oracle: undoes one legacy frame at the start of frame. Returns the
// payload when the escape count, length byte, check byte and end byte all
// agree; nothing otherwise. *used (optional) gets the frame's length.
std::optional<std::string> DecodeLegacyFrame(const std::string& frame, size_t* used = nullptr);

// --- CDC blocks -----------------------------------------------------------------

// Which PointerA range a device uses: below $70000000 the user's bank is in
// bits 17-18 (128 KiB per user), at or above it in bits 19-20 (512 KiB).
enum class CdcAddressRange { Low, High };

// PointerA (or PointerB) for user slot 1..4 at position `position` within the
// user's buffer (masked to the buffer). Low range: (slot - 1) << 17 |
// position; high range: $70000000 | (slot - 1) << 19 | position.
uint32_t CdcUserPointer(int userSlot, uint32_t position, CdcAddressRange range = CdcAddressRange::Low);

// One CDC block. Every field is sent as given (big-endian words), so a test
// can also build damaged headers; byteCount defaults to payload.size().
struct CdcBlock {
  CdcBlock() = default;
  CdcBlock(uint32_t bufferSize_, std::string payload_, uint32_t offset_ = 0)
      : bufferSize(bufferSize_), offset(offset_), payload(std::move(payload_)) {}

  uint32_t magic = kCdcMagic;
  uint32_t bufferSize = kCdcMaxBufferSize;
  std::optional<uint32_t> byteCount;  // default: payload.size()
  uint32_t offset = 0;                // Offset word; the payload lands at offset & (bufferSize - 1)
  uint32_t flags = 0;
  uint32_t pointerA = 0;
  uint32_t pointerB = 0;
  uint32_t reserved = 0;
  std::string payload;
  char filler = '\0';  // buffer bytes outside the payload

  // The 32 header bytes.
  std::string header() const;
  // Header + bufferSize buffer bytes with the payload at the masked offset
  // (cut where it would run past the buffer). Allocates bufferSize bytes: use
  // header() alone for headers announcing huge buffers.
  std::string bytes() const;
  // ByteCount as sent.
  uint32_t sentByteCount() const;

  // Flag builders (each returns *this).
  CdcBlock& setDiscarded();                       // bit 0: device dropped buffered data
  CdcBlock& setToolsData();                       // bit 1: answer to a tools command
  CdcBlock& setChannelValue(uint32_t value);      // bit 2, value in bits 8-31
  CdcBlock& setRepeatAddress(uint32_t address);   // bit 3, PointerB := address
  CdcBlock& setMultiUser();                       // bit 5
  // PointerA := CdcUserPointer(userSlot, writePosition, range).
  CdcBlock& forUser(int userSlot, uint32_t writePosition, CdcAddressRange range = CdcAddressRange::Low);
};

// --- ESP frames -------------------------------------------------------------------

// One ESP frame from values. The check byte is computed so the frame's byte
// sum is 0 mod 256 unless checkByte overrides it; ValueCount is the padded
// payload size / 8 unless valueCount overrides it.
struct EspFrame {
  std::string magic = std::string(kEspMagic);
  uint8_t type = 0x06;  // a data frame, 100 ms gate
  uint16_t code = 0;
  uint32_t flags = 0;
  uint32_t bufferPtr = 0;  // 18 bits
  uint8_t scrambler = 0;   // 2 bits
  int userSlot = 1;        // 1..16
  std::string payload;     // value bytes; zero-padded to whole values
  std::optional<uint8_t> valueCount;
  std::optional<uint8_t> checkByte;

  // The 16 + 8 x n bytes.
  std::string bytes() const;
  // The Control word as sent (check byte included).
  uint32_t control() const;

  // payload := the doubles / 64-bit numbers, little-endian.
  EspFrame& setValues(const std::vector<double>& values);
  EspFrame& setValuesU64(const std::vector<uint64_t>& values);
  // payload := length byte + text (text cut to 255 bytes).
  EspFrame& setText(const std::string& text);
};

// Data frame (type below $70; low four bits select the gate time) with
// doubles, the FPGA time in Code and the 100 ms counter in Flags.
EspFrame EspDataFrame(uint8_t type, const std::vector<double>& values, uint16_t fpgaTimeMs = 0, uint32_t counter = 0);
// "p" message frame: code + length byte + text.
EspFrame EspMessageFrame(uint16_t code, const std::string& text);
// "q" tools answer: length byte + text.
EspFrame EspToolsTextFrame(const std::string& text);
// "v" tools answer: raw payload.
EspFrame EspToolsRawFrame(const std::string& raw);
// "r" counter frame: Flags is the 100 ms counter.
EspFrame EspCounterFrame(uint32_t counter100ms);
// "s" status frame; below 240 a header status.
EspFrame EspStatusFrame(uint16_t status);
EspFrame EspTooManyUsersFrame();  // status 254
EspFrame EspDiscardedFrame();     // status 255: the device dropped its reports
// "x" NVS frame: id in the low byte of Code, index in the high byte, payload
// length byte + text.
EspFrame EspNvsFrame(uint8_t id, uint8_t index, const std::string& text);
// NVS "i" index 5: the 32-bit hardware-feature word, least significant first.
EspFrame EspHardFeatureFrame(uint32_t featureWord);

// The BufferPtr a device gives the frame after one with this BufferPtr and
// ValueCount: (bufferPtr + (valueCount + 2) * 2) & $1FFFF. Computed here,
// apart from the program's ESPFrameNextBufferPtr, which the tests check
// against it.
uint32_t EspNextBufferPtr(uint32_t bufferPtr, uint8_t valueCount);

// The frames of one device user: each appended frame gets the user slot and
// the buffer pointer that follows the previous frame (EspNextBufferPtr), as
// a device sends them.
class EspFrameChain {
 public:
  explicit EspFrameChain(int userSlot = 1, uint32_t firstBufferPtr = 0)
      : userSlot_(userSlot), nextPtr_(firstBufferPtr) {}
  // The frame's bytes with slot and pointer set; advances the pointer.
  std::string append(EspFrame frame);
  // Concatenation of append() for each frame.
  std::string appendAll(const std::vector<EspFrame>& frames);
  // The pointer the next frame will carry.
  uint32_t nextBufferPtr() const { return nextPtr_; }

 private:
  int userSlot_;
  uint32_t nextPtr_;
};

}  // namespace testsupport
