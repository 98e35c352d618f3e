/*
 * Builds device-side bytes for tests without using the program's own encoders. Legacy frames get a
 * length byte, check byte, escapes and end byte, and DecodeLegacyFrame reverses them so it can
 * serve as an oracle. CDC blocks produce their 32-byte header and a buffer with the payload at the
 * masked offset. ESP frames are first assembled with a zero check byte, and the byte sum of that
 * result yields the real check byte. EspFrameChain threads each frame's buffer pointer from the
 * previous frame's sent value count.
 */
#include "tests/support/frame_builders.h"

#include <algorithm>
#include <bit>

#include "core/byte_string.h"

namespace testsupport {

// --- Legacy frames ------------------------------------------------------------

std::string LegacyReport(uint16_t code, const std::string& body) { return WordToBytesBE(code) + body; }

// Example: payload 01 02 gives the body 04 01 02 with a sum of 7, so the check byte is F9, and the
// frame is 00 04 01 02 F9 BF. The leading escape count is outside the checksum and wraps in one
// byte.
std::string LegacyFrame(const std::string& payload) {
  std::string body(1, static_cast<char>((payload.size() + 2) & 0xFFu));
  body += payload;
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  body.push_back(static_cast<char>((256u - sum) & 0xFFu));
  std::string escaped;
  uint8_t escapes = 0;
  for (char c : body) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b >= 0xBC && b <= 0xBF) {
      escaped.push_back(static_cast<char>(0xBC));
      // A body byte of BD becomes BC C1, which keeps BC..BF out of the escaped body.
      escaped.push_back(static_cast<char>(b + 4));
      ++escapes;
    } else {
      escaped.push_back(c);
    }
  }
  return std::string(1, static_cast<char>(escapes)) + escaped + '\xBF';
}

std::string LegacyFrames(const std::vector<std::string>& reports) {
  std::string s;
  for (const auto& r : reports) s += LegacyFrame(r);
  return s;
}

// Decoding stops at the first end byte. It fails when the end byte is missing, an escape is bad or
// comes last, a bare BD or BE appears, or the escape count does not match. *used includes the end
// byte, so a caller can step through concatenated frames.
std::optional<std::string> DecodeLegacyFrame(const std::string& frame, size_t* used) {
  if (frame.empty()) return std::nullopt;
  const uint8_t escapes = static_cast<uint8_t>(frame[0]);
  std::string body;
  unsigned seen = 0;
  size_t i = 1;
  for (; i < frame.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(frame[i]);
    if (b == kLegacyEndByte) break;
    if (b == kLegacyEscapeByte) {
      if (i + 1 >= frame.size()) return std::nullopt;
      const uint8_t e = static_cast<uint8_t>(frame[++i]);
      if (e < 0xC0 || e > 0xC3) return std::nullopt;
      body.push_back(static_cast<char>(e - 4));
      ++seen;
    } else if (b == kLegacyAltEndByte || b == 0xBE) {
      return std::nullopt;  // $BD/$BE never stand unescaped in a body
    } else {
      body.push_back(static_cast<char>(b));
    }
  }
  if (i >= frame.size() || seen != escapes || body.size() < 2) return std::nullopt;
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // The length byte is compared mod 256, as LegacyFrame writes it, and a valid check byte makes
  // the whole body sum to 0.
  if (sum != 0 || static_cast<uint8_t>(body[0]) != (body.size() & 0xFFu)) return std::nullopt;
  if (used) *used = i + 1;
  return body.substr(1, body.size() - 2);
}

// --- CDC blocks -----------------------------------------------------------------

uint32_t CdcUserPointer(int userSlot, uint32_t position, CdcAddressRange range) {
  // The slot wraps into two bits, so slot 5 gives bank 0. Slot 2 at position $100 in the low range
  // gives $20100.
  const uint32_t bank = static_cast<uint32_t>(userSlot - 1) & 3u;
  if (range == CdcAddressRange::Low) return bank << 17 | (position & kCdcLowRangeMask);
  return kCdcHighRangeStart | bank << 19 | (position & kCdcHighRangeMask);
}

uint32_t CdcBlock::sentByteCount() const {
  return byteCount ? *byteCount : static_cast<uint32_t>(payload.size());
}

std::string CdcBlock::header() const {
  std::string h;
  // Eight words in a fixed order make the 32 header bytes, with byteCount defaulting to the
  // payload size.
  for (uint32_t w : {magic, bufferSize, sentByteCount(), offset, flags, pointerA, pointerB, reserved})
    h += CardinalToBytesBE(w);
  return h;
}

std::string CdcBlock::bytes() const {
  std::string buffer(bufferSize, filler);
  // The payload is cut at the buffer's end. With bufferSize 512, offset $300 and a 300-byte
  // payload, it lands at $100 and only 256 bytes are copied.
  const size_t at = offset & (bufferSize - 1u);
  if (at < buffer.size()) {
    const size_t n = std::min(payload.size(), buffer.size() - at);
    buffer.replace(at, n, payload, 0, n);
  }
  return header() + buffer;
}

CdcBlock& CdcBlock::setDiscarded() {
  flags |= kCdcFlagDiscarded;
  return *this;
}
CdcBlock& CdcBlock::setToolsData() {
  flags |= kCdcFlagToolsData;
  return *this;
}
CdcBlock& CdcBlock::setChannelValue(uint32_t value) {
  // Keeps the low flag byte, sets the channel-value bit and replaces everything above it with the
  // shifted value.
  flags = (flags & 0xFFu) | kCdcFlagChannelValue | value << kCdcFlagValueShift;
  return *this;
}
CdcBlock& CdcBlock::setRepeatAddress(uint32_t address) {
  flags |= kCdcFlagRepeatAddress;
  pointerB = address;
  return *this;
}
CdcBlock& CdcBlock::setMultiUser() {
  flags |= kCdcFlagMultiUser;
  return *this;
}
CdcBlock& CdcBlock::forUser(int userSlot, uint32_t writePosition, CdcAddressRange range) {
  pointerA = CdcUserPointer(userSlot, writePosition, range);
  return *this;
}

// --- ESP frames -------------------------------------------------------------------

namespace {

void appendLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

std::string padded(const std::string& payload) {
  std::string p = payload;
  // Rounds up to whole values with zero bytes; with 8-byte values, 10 bytes become 16.
  p.resize((p.size() + kEspValueSize - 1) / kEspValueSize * kEspValueSize, '\0');
  return p;
}

uint32_t controlWithoutCheck(const EspFrame& f) {
  // bufferPtr is masked, the scrambler goes in bits 18-19 and slot - 1 in bits 20-23, so slot 1
  // contributes 0. The top byte stays zero for the check byte.
  return (f.bufferPtr & kEspBufferPtrMask) | (uint32_t{f.scrambler} & 3u) << 18 |
         (static_cast<uint32_t>(f.userSlot - 1) & 0xFu) << 20;
}

std::string assemble(const EspFrame& f, uint32_t control) {
  const std::string values = padded(f.payload);
  std::string s = f.magic;
  s.push_back(static_cast<char>(f.type));
  // An explicit valueCount is sent as given, even if it disagrees with the payload.
  s.push_back(static_cast<char>(f.valueCount ? *f.valueCount : values.size() / kEspValueSize));
  appendLE(s, f.code, 2);
  appendLE(s, f.flags, 4);
  appendLE(s, control, 4);
  return s + values;
}

}  // namespace

uint32_t EspFrame::control() const {
  const uint32_t base = controlWithoutCheck(*this);
  if (checkByte) return base | uint32_t{*checkByte} << 24;
  uint8_t sum = 0;
  // The sum is taken over the frame with a zero check byte, so placing 256 - sum in that byte
  // brings the total to 0 mod 256. An explicit checkByte is used unchanged.
  for (char c : assemble(*this, base)) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return base | ((256u - sum) & 0xFFu) << 24;
}

std::string EspFrame::bytes() const { return assemble(*this, control()); }

EspFrame& EspFrame::setValues(const std::vector<double>& values) {
  payload.clear();
  // Each double is sent as its IEEE bit pattern, least significant byte first.
  for (double v : values) appendLE(payload, std::bit_cast<uint64_t>(v), 8);
  return *this;
}

EspFrame& EspFrame::setValuesU64(const std::vector<uint64_t>& values) {
  payload.clear();
  for (uint64_t v : values) appendLE(payload, v, 8);
  return *this;
}

EspFrame& EspFrame::setText(const std::string& text) {
  // The cut keeps the length within its single byte.
  const std::string t = text.substr(0, 255);
  payload = std::string(1, static_cast<char>(t.size())) + t;
  return *this;
}

EspFrame EspDataFrame(uint8_t type, const std::vector<double>& values, uint16_t fpgaTimeMs, uint32_t counter) {
  EspFrame f;
  f.type = type;
  f.code = fpgaTimeMs;
  f.flags = counter;
  f.setValues(values);
  return f;
}

EspFrame EspMessageFrame(uint16_t code, const std::string& text) {
  EspFrame f;
  f.type = kEspTypeMessage;
  f.code = code;
  f.setText(text);
  return f;
}

EspFrame EspToolsTextFrame(const std::string& text) {
  EspFrame f;
  f.type = kEspTypeToolsText;
  f.setText(text);
  return f;
}

EspFrame EspToolsRawFrame(const std::string& raw) {
  EspFrame f;
  f.type = kEspTypeToolsRaw;
  f.payload = raw;
  return f;
}

EspFrame EspCounterFrame(uint32_t counter100ms) {
  EspFrame f;
  f.type = kEspTypeCounter;
  f.flags = counter100ms;
  return f;
}

EspFrame EspStatusFrame(uint16_t status) {
  EspFrame f;
  f.type = kEspTypeStatus;
  f.code = status;
  return f;
}

EspFrame EspTooManyUsersFrame() { return EspStatusFrame(kEspStatusTooManyUsers); }
EspFrame EspDiscardedFrame() { return EspStatusFrame(kEspStatusDiscarded); }

EspFrame EspNvsFrame(uint8_t id, uint8_t index, const std::string& text) {
  EspFrame f;
  f.type = kEspTypeNVS;
  f.code = static_cast<uint16_t>(id | index << 8);
  f.setText(text);
  return f;
}

EspFrame EspHardFeatureFrame(uint32_t featureWord) {
  std::string word;
  appendLE(word, featureWord, 4);
  // The four-byte word travels as text, so the payload is length 4 followed by the word.
  return EspNvsFrame(kEspNvsIdI, 5, word);
}

uint32_t EspNextBufferPtr(uint32_t bufferPtr, uint8_t valueCount) {
  // Example: pointer $1FFFC with count 2 advances by 8 to $20004, which masks to 4.
  return (bufferPtr + (uint32_t{valueCount} + 2u) * 2u) & 0x1FFFFu;
}

std::string EspFrameChain::append(EspFrame frame) {
  frame.userSlot = userSlot_;
  frame.bufferPtr = nextPtr_;
  const std::string wire = frame.bytes();
  // Reading the sent byte means an overridden valueCount also moves the next pointer.
  nextPtr_ = EspNextBufferPtr(frame.bufferPtr, static_cast<uint8_t>(wire[5]));  // ValueCount as sent
  return wire;
}

std::string EspFrameChain::appendAll(const std::vector<EspFrame>& frames) {
  std::string s;
  // Frames are appended in vector order, each one advancing the pointer for the next.
  for (const auto& f : frames) s += append(f);
  return s;
}

}  // namespace testsupport
