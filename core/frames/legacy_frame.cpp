#include "core/frames/legacy_frame.h"

#include "core/wire_constants.h"

std::string BuildLegacyFrame(const std::string& payload) {
  std::string body;
  body.reserve(payload.size() + 2);
  body.push_back(static_cast<char>((payload.size() + 2) & 0xFFu));
  body += payload;
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  body.push_back(static_cast<char>((256u - sum) & 0xFFu));

  std::string escaped;
  escaped.reserve(body.size() * 2 + 2);
  uint8_t count = 0;
  for (char c : body) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b >= kLegacyEscapeByte && b <= kLegacyEndByte) {
      escaped.push_back(static_cast<char>(kLegacyEscapeByte));
      escaped.push_back(static_cast<char>(b + 4));
      ++count;
    } else {
      escaped.push_back(c);
    }
  }
  // A body of at most 255 bytes (payload up to 253) keeps the count in its byte.
  std::string frame;
  frame.reserve(escaped.size() + 2);
  frame.push_back(static_cast<char>(count));
  frame += escaped;
  frame.push_back(static_cast<char>(kLegacyEndByte));
  return frame;
}

std::string BuildValueFrame(uint32_t value) {
  std::string payload = "p!";
  payload.push_back(static_cast<char>((value >> 16) & 0xFFu));
  payload.push_back(static_cast<char>((value >> 8) & 0xFFu));
  payload.push_back(static_cast<char>(value & 0xFFu));
  return BuildLegacyFrame(payload);
}

std::string BuildFramesLostFrame() {
  return BuildLegacyFrame(std::string(1, '\x7F') + "!Read error on USB. USB frames lost");
}

uint32_t LegacyFrameLength(const char* head) {
  uint32_t L = static_cast<uint8_t>(head[1]);
  if (L <= 3) L += 256;
  return L + static_cast<uint8_t>(head[0]) + 1;
}

TLegacyFrameJudgement CheckLegacyFrame(std::string_view bytes) {
  using enum TLegacyFrameCheck;
  // An end byte or $BE begins no frame, not even as its escape count or
  // length byte.
  for (size_t i = 0; i < 2 && i < bytes.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b > kLegacyEscapeByte && b <= kLegacyEndByte) return {Broken, 0, 0};
  }
  if (bytes.size() < 2) return {};
  const uint32_t frameLen = LegacyFrameLength(bytes.data());
  // The sum starts with the length byte's own value.
  uint8_t sum = static_cast<uint8_t>(bytes[1]);
  uint8_t offset = 0, first = 0, b = 0;
  uint32_t decoded = 0, escapes = 0;
  for (uint32_t i = 2; i < frameLen; ++i) {
    if (i >= bytes.size()) return {};
    b = static_cast<uint8_t>(bytes[i]);
    if (b == kLegacyEscapeByte) {
      offset = 4;
      ++escapes;
      continue;
    }
    // An end byte or $BE belongs to a frame of its own: it began before.
    if (b > kLegacyEscapeByte && b <= kLegacyEndByte) return {Broken, 0, i - 1};
    const uint8_t v = static_cast<uint8_t>(b - offset);
    offset = 0;
    if (decoded++ == 0) first = v;
    sum = static_cast<uint8_t>(sum + v);
  }
  // A first payload byte with bit 7 set asks only the low 7 bits of the sum.
  const uint8_t test = (first & 0x80) != 0 ? (sum & 0x7F) : sum;
  const bool good = b != kLegacyEscapeByte && test == 0 && decoded >= 3 && escapes == static_cast<uint8_t>(bytes[0]);
  if (!good) return {Broken, 0, frameLen - 1};
  if (bytes.size() == frameLen) return {EndDue, frameLen, frameLen};
  if (IsLegacyEndByte(static_cast<uint8_t>(bytes[frameLen]))) return {Whole, frameLen + 1, frameLen};
  return {EndMissing, frameLen, frameLen};
}
