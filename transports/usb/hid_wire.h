#pragma once
// What crosses the HID link to one of the maker's devices (always a ColdFire)
// as pure functions over fixed-size reports: cutting a command into output
// reports, taking a message apart from one or more input reports, and the
// summary text of a report. Nothing here touches a device; every function is
// tested with byte tables.
//
// Byte 0 of every report is the report id (0 in every output report).
//
// Output: a command travels as its length byte followed by the command, cut
// into pieces of HIDOutputReportByteLength bytes (the output report length
// less the id byte); each piece goes out after a report id 0, and only the
// last one is padded with zeros.
//
// Input report of n bytes:
//   0           report id
//   1           count: payload length + 8
//   2 .. n-10   payload area (n - 11 bytes); its first count - 8 bytes are the payload
//   n-9 .. n-6  the device's write pointer, most significant byte first
//   n-5 .. n-2  the device's read pointer, most significant byte first
//   n-1         last byte
// A report is full when count = n - 3. A larger count announces a message
// that continues in the following reports: bytes 1 .. n-2 of each report are
// message bytes, and the message ends with the 8 pointer bytes. A message
// whose payload is empty or all zero means the device interrupted its stream.
#include <cstdint>
#include <string>
#include <vector>

// The shortest reports the link can use: an input report must hold the id,
// the count, one payload byte, the two pointers and the last byte; an output
// report the id, a length byte and one command byte.
inline constexpr uint32_t kHidMinInputReportLength = 12;
inline constexpr uint32_t kHidMinOutputReportLength = 3;
// The shortest input report whose layout can be read at all (count and pointers).
inline constexpr uint32_t kHidMinReadableReport = 11;

// One output piece (without the report id) and what the logs show of it.
struct THidOutputPiece {
  std::string data;    // pieceLength bytes
  std::string logHex;  // hex of data; for a command with a secret see HidCommandPieces
  bool first = false;  // the piece that starts the command (its byte 1 is the command byte)
};

// Length byte + command cut into pieces of pieceLength bytes, the last padded
// with zeros. A command holding a secret (login, password; see usb_wire.h
// RedactedCommandHex) shows, on its first piece, the masked hex of the whole
// command and on every further piece only the mask, so no piece shows a
// secret byte. Empty for a command over 255 bytes or a pieceLength of 0.
std::vector<THidOutputPiece> HidCommandPieces(const std::string& command, uint32_t pieceLength);

// The report-id byte 0 followed by the piece.
std::string HidOutputReport(const std::string& piece);

// Fields of an input report (0 where the report is too short to hold them).
uint8_t HidReportCount(const std::string& report);
uint32_t HidReportWritePointer(const std::string& report);
uint32_t HidReportReadPointer(const std::string& report);

// The summary text of a report: n + "   " + id + " " + count (2 hex digits
// each) + " " + the payload area in hex (all of it below 60 bytes, else the
// first 16 bytes, " ...... " and the last 16) + " " + write pointer + " " +
// read pointer + " " + last byte. payloadHidden shows the mask in place of
// the payload area. A report too short for the layout: n + "   " + its hex.
std::string HidReportSummary(const std::string& report, bool payloadHidden = false);

// One message being collected from input reports.
//   THidMessage m;
//   m.Start(first);
//   while (m.NeedsMore()) m.Add(next);   // stop when a read fails
//   std::string data = m.Data();         // Chr(payload length) + payload area
struct THidMessage {
  uint8_t count = 0;
  bool continued = false;  // count > n - 3
  std::string collected;   // count byte + payload area, or bytes 1 .. n-2 of each report
  std::string last;        // the last report taken

  // Takes the first report (at least kHidMinReadableReport bytes).
  void Start(const std::string& report);
  bool NeedsMore() const;
  // Appends bytes 1 .. n-2 of a following report; false when it adds nothing.
  bool Add(const std::string& report);
  // Chr(payload length) + payload area: the pointer bytes of a continued
  // message removed; the payload length is (count - 8) & $FF bounded to
  // what was collected, so a count byte below 8 gives the whole payload area and a
  // message that came up short never reaches past the bytes read.
  std::string Data() const;
  // Read pointer of the last report; its low 16 bits are checked against the
  // one before (rp + 8 - count).
  uint32_t ReadPointer() const { return HidReportReadPointer(last); }
  uint32_t WritePointer() const { return HidReportWritePointer(last); }
  bool Full() const { return count == last.size() - 3; }
};

// The payload of message data (bytes 2 .. 1 + first byte, bounded).
std::string HidMessagePayload(const std::string& data);
// Empty, or every byte zero: the device interrupted its stream.
bool HidPayloadIsCleared(const std::string& payload);
