/*
 * Encodes commands into fixed-length output pieces and decodes input reports, whose count byte and
 * trailing pointer fields locate the payload. THidMessage collects one message across reports, and
 * HidMessagePayload then cuts the payload out of Data()'s result.
 */
#include "transports/usb/hid_wire.h"

#include <algorithm>

#include "core/byte_string.h"
#include "core/log/redact.h"
#include "core/number_text.h"
#include "transports/usb/usb_wire.h"

std::vector<THidOutputPiece> HidCommandPieces(const std::string& command, uint32_t pieceLength) {
  std::vector<THidOutputPiece> pieces;
  std::string framed, error;
  if (pieceLength == 0 || !UsbFrameCommand(command, framed, error)) return pieces;
  const std::string masked = RedactedCommandHex(framed, 1);
  const bool secret = masked != AnsiToHex(framed);
  for (size_t at = 0; at < framed.size(); at += pieceLength) {
    THidOutputPiece p;
    p.data = framed.substr(at, pieceLength);
    // Pads every piece to pieceLength, so only the last can be short. For example, a framed
    // command of 5 bytes (length byte + 4) with pieceLength 4 gives a piece of 4 bytes and a piece
    // of 1 byte plus 3 zeros.
    p.data.resize(pieceLength, '\0');
    p.first = at == 0;
    if (!secret)
      p.logHex = AnsiToHex(p.data);
    else
      p.logHex = p.first ? masked : std::string(kRedactionMask);
    pieces.push_back(std::move(p));
  }
  return pieces;
}

std::string HidOutputReport(const std::string& piece) { return std::string(1, '\0') + piece; }

uint8_t HidReportCount(const std::string& report) { return ByteAt(report, 1); }

uint32_t HidReportWritePointer(const std::string& report) {
  // The write pointer sits 9 bytes from the end: bytes 55..58 of a 64-byte report.
  return report.size() >= kHidMinReadableReport ? Be32At(report, report.size() - 9) : 0;
}

uint32_t HidReportReadPointer(const std::string& report) {
  return report.size() >= kHidMinReadableReport ? Be32At(report, report.size() - 5) : 0;
}

std::string HidReportSummary(const std::string& report, bool payloadHidden) {
  const size_t n = report.size();
  std::string s = std::to_string(n) + "   ";
  if (n < kHidMinReadableReport) return s + AnsiToHex(report);
  const std::string area = report.substr(2, n - 11);
  std::string shown;
  if (payloadHidden)
    shown = kRedactionMask;
  else if (area.size() < 60)
    shown = AnsiToHex(area);
  else
    shown = AnsiToHex(area.substr(0, 16)) + " ...... " + AnsiToHex(area.substr(area.size() - 16));
  return s + Hex2(ByteAt(report, 0)) + " " + Hex2(ByteAt(report, 1)) + " " + shown + " " +
         AnsiToHex(report.substr(n - 9, 4)) + " " + AnsiToHex(report.substr(n - 5, 4)) + " " +
         Hex2(ByteAt(report, n - 1));
}

void THidMessage::Start(const std::string& report) {
  last = report;
  const size_t n = report.size();
  count = HidReportCount(report);
  // A count above n - 3 marks a message that continues into later reports. With n = 64, count 70
  // sets continued and count 61 does not. n - 3 is only computed for n of 3 or more.
  continued = n >= 3 && count > n - 3;
  if (n < kHidMinReadableReport)
    collected.clear();
  else if (continued)
    collected = report.substr(1, n - 2);
  else
    collected = report.substr(1, n - 10);
}

bool THidMessage::NeedsMore() const { return continued && collected.size() < count; }

bool THidMessage::Add(const std::string& report) {
  if (report.size() < 3) return false;
  last = report;
  collected += report.substr(1, report.size() - 2);
  return true;
}

std::string THidMessage::Data() const {
  std::string data = collected;
  // The last 8 collected bytes of a continued message are its two pointers, so they are dropped.
  if (continued) data.resize(data.size() >= 8 ? data.size() - 8 : 0);
  if (data.empty()) return std::string(1, '\0');
  // Like any other count, one below 8 wraps within the byte and is bounded
  // by what arrived: a malformed count never reads as "buffer cleared".
  const size_t announced = static_cast<uint8_t>(count - 8u);
  // Byte 0, the count byte, becomes the payload length. With 53 area bytes, count 12 gives 4,
  // while count 3 wraps to 251 and is bounded to 53.
  data[0] = static_cast<char>(std::min(announced, data.size() - 1));
  return data;
}

std::string HidMessagePayload(const std::string& data) {
  if (data.empty()) return {};
  // Bounds the announced length by the bytes present: data 05 AA BB gives AA BB.
  const size_t len = std::min<size_t>(static_cast<uint8_t>(data[0]), data.size() - 1);
  return data.substr(1, len);
}

bool HidPayloadIsCleared(const std::string& payload) {
  return std::all_of(payload.begin(), payload.end(), [](char c) { return c == '\0'; });
}
