#pragma once
// The legacy frame: the escaped, check-summed frame in which ColdFire devices
// send their reports (inside CDC block payloads and HID reports). Transports
// build such frames themselves to put a message of their own into a receive
// ring, so the report reader de-frames it like a device frame.
//
//   escape count (1 byte) | escaped body | $BF
//   body = length byte ((payload length + 2) & $FF), payload, check byte
//
// The check byte makes length byte + payload + check byte sum to 0 mod 256.
// Every body byte $BC..$BF is sent as $BC, byte + 4; the escape count and the
// end byte are never escaped. A payload starts with its report code (high
// byte first), so a frame carries one report.
#include <cstdint>
#include <string>
#include <string_view>

// The frame of one report. The format has one length byte: a payload longer
// than 253 bytes wraps it (and the escape count) and cannot be de-framed.
std::string BuildLegacyFrame(const std::string& payload);
// Report $7021 with the low 24 bits of value, most significant byte first:
// the channel-selection value of CDC flag bit 2.
std::string BuildValueFrame(uint32_t value);
// Report $7F21 "Read error on USB. USB frames lost": put into the receive ring
// when the USB port thread lost frames.
std::string BuildFramesLostFrame();
// The frame's length without its end byte, from its first two bytes (escape
// count and length byte; length bytes 0-3 stand for 256-259).
uint32_t LegacyFrameLength(const char* head);

// What bytes that begin at a frame's escape count hold, judged as strictly
// as where a frame may have been cut (after a link outage, when the bytes
// after the cut may be another frame's):
//   Whole       its first LegacyFrameLength bytes are a good frame (check sum
//               right, a report code, as many escapes as its escape count
//               says) and its end byte follows; Size counts the end byte.
//   EndMissing  the same, but another byte stands where its end byte is due;
//               Size is the frame without it, NextBy that byte's offset.
//   Broken      an end byte or $BE stands inside it (its escape count and
//               length byte too), or its check sum or its escape count is
//               wrong. Bytes of another frame begin at or before NextBy
//               (before the end byte or $BE; at the latest at the check
//               byte).
//   EndDue      a good frame whose end byte has not come yet; Size is the
//               frame without it.
//   Open        fewer bytes than it needs, nothing wrong so far.
enum class TLegacyFrameCheck : uint8_t { Open, Whole, EndDue, EndMissing, Broken };
struct TLegacyFrameJudgement {
  TLegacyFrameCheck Check = TLegacyFrameCheck::Open;
  uint32_t Size = 0;
  uint32_t NextBy = 0;
};
TLegacyFrameJudgement CheckLegacyFrame(std::string_view bytes);
