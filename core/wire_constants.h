#pragma once
// Values fixed by what crosses the wire between a device and this program.
// Byte orders: CDC block header words are big-endian 32-bit; ESP frame
// fields are little-endian; a report's code is its first two bytes, high
// byte first.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// CDC blocks (ColdFire devices on a CDC port and on the network data
// connection): a 32-byte header followed by BufferSize bytes.

inline constexpr uint32_t kCdcMagic = 0xBFBFBFBFu;
inline constexpr size_t kCdcHeaderSize = 32;
// The largest buffer a USB CDC reader accepts: its block buffer holds 1024
// bytes, so a header announcing more is a bad header there.
inline constexpr uint32_t kCdcMaxBufferSize = 1024;
// The largest buffer the network data connection accepts: the size of a
// device's receive ring (1 MiB); a larger block could never be delivered.
inline constexpr uint32_t kCdcNetworkMaxBufferSize = 0x100000;

// Header Flags word.
inline constexpr uint32_t kCdcFlagDiscarded = 1u << 0;      // device dropped buffered data
inline constexpr uint32_t kCdcFlagToolsData = 1u << 1;      // payload answers a tools command
inline constexpr uint32_t kCdcFlagChannelValue = 1u << 2;   // value in bits 8-31
inline constexpr uint32_t kCdcFlagRepeatAddress = 1u << 3;  // PointerB holds the repeat address
inline constexpr uint32_t kCdcFlagMultiUser = 1u << 5;      // several users share the port
inline constexpr unsigned kCdcFlagValueShift = 8;

// PointerA below this uses the low address range (bank bits 17-18, 128 KiB
// per user), at or above it the high range (bank bits 19-20, 512 KiB).
inline constexpr uint32_t kCdcHighRangeStart = 0x70000000u;
inline constexpr uint32_t kCdcLowRangeMask = 0x1FFFFu;
inline constexpr uint32_t kCdcHighRangeMask = 0x7FFFFu;
// A block whose PointerA and PointerB are both 0 belongs to no user.
inline constexpr uint8_t kCdcNoUserSlot = 0xFF;

// ---------------------------------------------------------------------------
// Legacy frames: escape count, escaped (length byte, payload, check byte),
// end byte. Body bytes $BC..$BF travel as $BC, byte + 4.

inline constexpr uint8_t kLegacyEscapeByte = 0xBC;
inline constexpr uint8_t kLegacyEndByte = 0xBF;
// The other byte a receive ring accepts as the end of a complete frame.
inline constexpr uint8_t kLegacyAltEndByte = 0xBD;
// Whether b ends a complete frame in a receive ring.
inline constexpr bool IsLegacyEndByte(uint8_t b) { return b == kLegacyEndByte || b == kLegacyAltEndByte; }

// ---------------------------------------------------------------------------
// ESP frames: "ZEB2", 16-byte little-endian header, at most 24 8-byte values,
// byte sum 0 mod 256.

inline constexpr std::string_view kEspMagic = "ZEB2";
inline constexpr size_t kEspHeaderSize = 16;
inline constexpr size_t kEspValueSize = 8;
inline constexpr uint8_t kEspMaxValueCount = 24;
inline constexpr size_t kEspMaxFrameSize = kEspHeaderSize + kEspValueSize * kEspMaxValueCount;  // 208
// A device's buffer pointer wraps here; the next frame carries
// (ptr + (ValueCount + 2) * 2) & kEspBufferPtrWrapMask.
inline constexpr uint32_t kEspBufferPtrWrapMask = 0x1FFFFu;
// The BufferPtr field of the Control word (bits 0-17).
inline constexpr uint32_t kEspBufferPtrMask = 0x3FFFFu;
// The longest text a message frame carries: length byte + text fill 24 values.
inline constexpr size_t kEspMessageTextMax = 191;

// ---------------------------------------------------------------------------
// Report codes: the first two bytes of a report, high byte first.

inline constexpr uint16_t kReportCounter = 0x7016;          // 100 ms counter
inline constexpr uint16_t kReportFeatureWord = 0x7019;      // NVS "i" index 5 hardware-feature word
inline constexpr uint16_t kReportHeaderStatus = 0x7020;     // ESP header status below 240
inline constexpr uint16_t kReportChannelValue = 0x7021;     // channel-selection value, 3 bytes
inline constexpr uint16_t kReportDeviceDiscarded = 0x7022;  // device discarded its buffered reports
inline constexpr uint16_t kReportStatus253 = 0x7EFE;        // ESP status 253
inline constexpr uint16_t kReportBraceFrame = 0x7EFF;       // ESP "}" frame
inline constexpr uint16_t kReportUnknownFrame = 0x7F20;     // ESP frame of no other kind, as hex
inline constexpr uint16_t kReportFramesLost = 0x7F21;       // frames lost / read error text
inline constexpr uint16_t kReportTooManyUsers = 0x7FFA;     // "Too many users"
inline constexpr uint16_t kReportFhrResult = 0x7902;        // FHR result, "7902; ..."

// Bit 15 of a report code: the device lost data before this report.
inline constexpr uint16_t kReportLostDataBit = 0x8000;
// Codes at or above this (bit 15 ignored) are device messages.
inline constexpr uint16_t kReportDeviceMessageMin = 0x7000;

// The code of a report: its first two bytes, high byte first; nothing for a
// report shorter than 2 bytes.
inline std::optional<uint16_t> ReportCode(const std::string& report) {
  if (report.size() < 2) return std::nullopt;
  return static_cast<uint16_t>(static_cast<uint8_t>(report[0]) << 8 | static_cast<uint8_t>(report[1]));
}
inline constexpr bool ReportCodeLostData(uint16_t code) { return (code & kReportLostDataBit) != 0; }
inline constexpr bool ReportCodeIsDeviceMessage(uint16_t code) {
  return (code & 0x7FFFu) >= kReportDeviceMessageMin;
}

// ---------------------------------------------------------------------------
// Added with the parts that own them: the AUTH line, mode numbers, data-server
// limits, CAN and serial parameters, serial-number counter bases.

// ---------------------------------------------------------------------------
// Measuring intervals: index (bits 8-11 of a measurement report's code, the
// "$2r" interval command) to milliseconds. Indexes 14 and 15 name none.

inline constexpr int kMeasuringIntervalMs[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
inline constexpr unsigned kMeasuringIntervalCount = 14;

// ---------------------------------------------------------------------------
// Serial numbers of devices without hardware: each kind counts up from its
// base, the first device getting base + 1.

inline constexpr uint32_t kSimulSerialNumberBase = 0x10000000u;  // simulated devices
inline constexpr uint32_t kFileSerialNumberBase = 0x11000000u;   // file-replay devices

// Serial devices (a ColdFire or ESP controller on a serial port).

inline constexpr uint32_t kSerialDefaultBaud = 115200;
// Driver buffers asked for at open (in and out).
inline constexpr uint32_t kSerialDriverBufferSize = 1024;
// With BlockingIO a read waits this long in total; without, it returns at once.
inline constexpr uint32_t kSerialBlockingReadTimeoutMs = 600;
// With BlockingIO a write may take this long per byte; without, no deadline.
inline constexpr uint32_t kSerialWriteMsPerByte = 20;
// After a lost link the port is opened again after this pause.
inline constexpr uint32_t kSerialReopenPauseMs = 500;
// A device that sends no report this long after opening has no measurement hardware.
inline constexpr uint32_t kSerialDataWatchMs = 1000;
// First bytes a peer is told apart by: a ColdFire end byte, or an ESP frame header.
inline constexpr size_t kSerialPeerProbeSize = kEspHeaderSize;

// TCP data server and its receivers.

// The first line on every data connection: "AUTH=" and 13 fixed characters.
// It names the protocol so a receiver can tell a data server from any other
// peer; it is no secret and authenticates nothing.
inline constexpr std::string_view kTcpDataAuthLine = "AUTH=TrelvorStream";
static_assert(kTcpDataAuthLine.size() == 18);

// Data-client modes: every report line; log lines of type 0..7 (mode =
// type + 16); archive records.
inline constexpr uint8_t kTcpModeAllReports = 7;
inline constexpr uint8_t kTcpModeFirstLog = 16;
inline constexpr uint8_t kTcpModeLastLog = 23;
inline constexpr uint8_t kTcpModeArchive = 255;
inline constexpr int kTcpLogTypeCount = 8;

// Request commands are exactly this long ("CONNECT", "GETDATA", ...).
inline constexpr size_t kTcpRequestCommandLength = 7;
// At most this many application strings wait to be taken; one more is refused.
inline constexpr size_t kTcpAppDataMaxStrings = 101;
// The send time-out of a data connection: a receiver that stops reading
// fails the write instead of stalling the sender.
inline constexpr uint32_t kTcpDataSendTimeoutMs = 500;
// Bytes one data client may hold waiting for its receiver (default): its
// lines and records as they go onto the connection, and the bookkeeping of
// each. A client that would hold more is cut, as one whose receiver takes
// nothing for the send time-out is. A receiver that keeps up on average
// stays well below it. The largest burst the feeder makes is a full
// receive ring (1 MiB) drained at once: of the shortest reports (about 12
// bytes each in the ring) some 87,000 lines, about 9 MB with time stamps
// and bookkeeping. A receiver that takes nothing for the 2 s a write may
// wait adds 2 MB at 1,000 lines of 1 kB a second. That is 11 MB, two
// thirds of the bound, before the socket buffers take any of it.
inline constexpr size_t kTcpDataClientMaxQueueBytes = 16u << 20;
// An hour of archive goes onto its data connection in pieces of at most
// this size, read from the file as the connection takes them.
inline constexpr size_t kTcpArchivePieceBytes = 65536;
// A sender thread looks at its queue at least this often.
inline constexpr uint32_t kTcpSenderWakeMs = 1000;
// Longest request line on a management connection; a longer one closes it.
inline constexpr size_t kTcpRequestMaxLineLength = 16384;
// Management connections served at once (default); one more is answered
// with an "ERR" line and closed, so a flood of idle peers cannot take every
// thread and descriptor of the process.
inline constexpr size_t kTcpMaxManagementConnections = 128;
// A request line must be complete this long after the connection opened
// (the first) or after its first byte (the later ones); the connection is
// closed otherwise. Between whole lines a peer may pause up to the idle time.
inline constexpr uint32_t kTcpRequestTimeoutMs = 30000;
// A management connection that has sent no request line for this long
// after its last one is closed: devices and receivers send one request per
// connection, so a peer that holds one open idle only takes a place.
inline constexpr uint32_t kTcpIdleTimeoutMs = 60000;
// Management connections one peer address may hold at once (default): half
// the total, so no single host takes every place while a burst of local
// receivers still fits.
inline constexpr size_t kTcpMaxConnectionsPerPeer = kTcpMaxManagementConnections / 2;

// Archive records (minute and hour files, archive data connections): start,
// end (little-endian doubles of the floating date-time), data length
// (little-endian signed 32-bit), then the data.
inline constexpr size_t kStoreRecordHeaderSize = 20;

// CAN (Corva devices behind a PCAN-USB adapter). All frames carry 29-bit
// identifiers; a command travels as length byte + command bytes, cut into
// frames of at most 8 bytes on the device's command identifier.

inline constexpr uint16_t kPcanUsbChannel = 0x51;     // first PCAN-USB channel, the only one used
inline constexpr uint16_t kPcanBaudrate125k = 0x031C;  // 125 kbit/s
inline constexpr uint8_t kPcanMessageExtended = 0x02;  // message type of every frame written
inline constexpr uint8_t kPcanMessageStatus = 0x80;    // message-type bit of a status message
inline constexpr uint8_t kPcanModeStandard = 0x00;     // filter mode, 11-bit identifiers
inline constexpr uint8_t kPcanModeExtended = 0x02;     // filter mode, 29-bit identifiers
inline constexpr uint8_t kPcanReceiveEvent = 3;        // parameter: receive event
inline constexpr uint8_t kPcanBusOffAutoReset = 7;     // parameter: reset after bus-off
inline constexpr uint8_t kPcanChannelCondition = 13;   // parameter: whether the channel can be used
inline constexpr uint8_t kPcanMaxDataLength = 8;

// Statuses of the adapter library.
inline constexpr uint32_t kPcanErrOk = 0;
inline constexpr uint32_t kPcanErrBusLight = 0x04;
inline constexpr uint32_t kPcanErrBusHeavy = 0x08;
inline constexpr uint32_t kPcanErrBusOff = 0x10;
inline constexpr uint32_t kPcanErrQueueEmpty = 0x20;
inline constexpr uint32_t kPcanErrNoDriver = 0x200;
inline constexpr uint32_t kPcanErrIllegalHardware = 0x1400;
inline constexpr uint32_t kPcanErrIllegalNet = 0x1800;
inline constexpr uint32_t kPcanErrIllegalClient = 0x1C00;
inline constexpr uint32_t kPcanErrNotInitialized = 0x4000000;
// Statuses that are bus states (or queue empty): the reader goes on.
inline constexpr uint32_t kPcanBusStateBits = kPcanErrBusLight | kPcanErrBusHeavy | kPcanErrBusOff | kPcanErrQueueEmpty;

// Values of the channel-condition parameter.
inline constexpr uint32_t kPcanChannelUnavailable = 0;
inline constexpr uint32_t kPcanChannelAvailable = 1;
inline constexpr uint32_t kPcanChannelOccupied = 2;

// A Corva device's identifiers from its type byte T, node N (0-15) and
// channel C (0-3).
inline constexpr uint32_t CanCommandId(uint8_t T, uint8_t N, uint8_t C) {
  return (uint32_t{T} << 16) | 0x03000FC0u | (uint32_t{N} << 12) | C;
}
inline constexpr uint32_t CanReceiveId(uint8_t T, uint8_t N, uint8_t C) {
  return (uint32_t{T} << 16) | 0x0B000FC0u | (uint32_t{N} << 12) | C;
}
inline constexpr uint32_t CanHeartbeatId(uint8_t T, uint8_t N) {
  return (uint32_t{T} << 16) | 0x09000010u | (uint32_t{N} << 12);
}
inline constexpr uint8_t kCanMaxNode = 15;
inline constexpr uint8_t kCanMaxChannel = 3;
inline constexpr uint8_t kCanDefaultType = 0x20;

// What a Corva device sends on its receive identifier besides data: eight
// "AllInUse" bytes refuse the user; eight zero bytes from a ColdFire peer
// mean its stream was interrupted.
inline constexpr std::string_view kCanAllInUse = "AllInUse";
// Start ($BE [+ user slot - 1]) and stop ($85 $60) commands.
inline constexpr uint8_t kCanStartCommand = 0xBE;
inline constexpr std::string_view kCanStopCommand = "\x85\x60";
// Hardware-feature read of an ESP peer: $85 "E" "i" index 5.
inline constexpr std::string_view kCanReadHardFeature = "\x85\x45\x69\x05";
