#pragma once
// What crosses the management connection of a network device: the request
// layouts, their log texts, the reading and evaluation of replies, and the
// text form of an owed disconnect. Pure functions: no socket, no state.
//
// Requests (one byte per char; only CONNECT, DISCONN and TRYBABY end with CR LF):
//   CONNECT/DISCONN/TRYBABY  keyword (7) + user char + server field + CR LF   17 bytes (10 without field)
//   CMD                      "CMD.... " + server field + " " + length byte + command   17 + n
//   BLK/BLO                  "BLK.... "/"BLO.... " + server field + " " + len LE32 + addr LE32   24
//   set port                 "PO" (reply wanted) or "P " + one byte                   3
// Server field: the data server's IPv4 address as 4 bytes in text order, ":",
// the data server port high byte first (7 bytes); empty while no server
// address is known. The field may hold CR or LF bytes: requests are never
// split into lines.
//
// Log texts show commands only through the redaction helper (core/log/redact.h):
// the login string and passwords never reach a log line or an error text.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/qx_types.h"

inline constexpr std::string_view kRequestConnect = "CONNECT";
inline constexpr std::string_view kRequestDisconnect = "DISCONN";
inline constexpr std::string_view kRequestTry = "TRYBABY";
inline constexpr std::string_view kRequestCmd = "CMD.... ";
inline constexpr std::string_view kRequestBlock = "BLK.... ";
inline constexpr std::string_view kRequestBlockCrypted = "BLO.... ";
inline constexpr size_t kServerFieldSize = 7;
inline constexpr size_t kKeywordRequestSize = 17;
inline constexpr size_t kCmdRequestHeaderSize = 17;  // before the command bytes
inline constexpr size_t kBlockRequestSize = 24;
// Longest reply line taken from a device; a reply is a few characters.
inline constexpr size_t kMaxReplyLine = 256;
// A command carries one length byte.
inline constexpr size_t kMaxCommandLength = 255;
// The largest block a block transfer may announce.
inline constexpr uint32_t kMaxBlockLength = 0x100000;
// How much of a CMD request's log text its failure texts quote.
inline constexpr size_t kCmdLogQuoteLength = 40;

// The command that asks an ESP device for its hardware-feature word.
inline const std::string kReadHardFeatureCmd("\x85" "Ei\x05", 4);
// Why a command of an ESP peer did not go (core/store_answers.h).
inline constexpr const char* kCommandHeldText =
    "command not sent: the device's answers to earlier commands are still owed";

// A built request and its log text.
struct TNetworkRequest {
  std::string Bytes;
  std::string LogText;
};

// The 7-byte server field, or "" when serverIPBytes is not 4 bytes long.
std::string ServerAddressField(const std::string& serverIPBytes, uint16_t serverPort);
// Slot 1..4 as "0".."3"; anything else (255: none) as a blank.
char UserCharOfSlot(uint8_t slot);
// "0".."3" -> 0..3; any other character -> -1.
int SlotIndexOfUserChar(char userChar);

// keyword + user char + field + CR LF; log: keyword + user char + hex(field).
TNetworkRequest BuildRequest(std::string_view keyword, char userChar, const std::string& field);
// False (request untouched) for a command longer than 255 bytes. Log:
// "CMD.... " + hex(field) + " " + hex(length byte + command), redacted.
bool BuildCmdRequest(const std::string& cmd, const std::string& field, TNetworkRequest& request);
// Log: keyword + hex(field) + " " + decimal len + " " + decimal addr.
TNetworkRequest BuildBlockRequest(uint32_t len, uint32_t addr, bool crypted, const std::string& field);
// Log: "PO" or "P " + hex of the byte.
TNetworkRequest BuildSetPortRequest(uint8_t value, bool responseNeeded);

// Hex of a command for logs and error texts (redacted).
std::string CommandHexForLog(const std::string& cmd);
// Hex of the command's first 10 bytes, + "..." when it is longer (redacted).
std::string CommandHexShort(const std::string& cmd);
// The first n characters of a log text; a redaction mask is never cut in two
// (the cut moves past it).
std::string CutLogText(const std::string& logText, size_t n);

// First byte $80 or above, except $85 and $BC..$BF: the device restarts its
// stream and reports a cleared buffer.
bool IsStreamCommand(const std::string& cmd);
// First byte $01, $80 or $81.
bool IsFirstVersionCommand(const std::string& cmd);
// The delay window a successful command opens: 20 ms for FRAM access
// ($85 "#", $85 "C", first byte $02 or $03), 30 ms for NVS access ($85 "%"),
// else 0.
uint32_t CommandDelayWindowMs(const std::string& cmd);

// --- Replies ------------------------------------------------------------------

// What has arrived of a CONNECT reply. Text: the bytes before the first
// CR LF (empty while there is none). After "ab" + CR LF the 16-byte slot
// table follows; Complete once it is there (or, for any other text, once the
// CR LF is there).
struct TConnectReply {
  bool Complete = false;
  std::string Text;
  std::string SlotTable;  // 16 bytes after "ab" + CR LF, else empty
};
TConnectReply ParseConnectReply(const std::string& received);

// How a reply ends a request. SetsCode: Code and Message are to be stored
// (in ErrorCode/ErrorMessage, or the TRY fields).
struct TReplyVerdict {
  bool Result = false;
  bool SetsCode = false;
  TQX_Result Code = QX_No_Err;
  std::string Message;
};

// CONNECT: "ok"; "" timed out; "sv" already connected (refused:
// QX_Err_RequestDenied, so a failed open never reports QX_No_Err); "ta" or
// "fe..." repeat; "ab" too many users (requestedUserID 255: "Too many users",
// else "UserID n already in use"); anything else refused.
TReplyVerdict EvaluateConnectReply(const std::string& reply, const std::string& deviceIPAndPort,
                                   uint8_t requestedUserID);
// DISCONN: "ok"; "" timed out; "fe..." repeat; else refused.
TReplyVerdict EvaluateDisconnReply(const std::string& reply, const std::string& logText);
// TRYBABY: "ok" (QX_No_Err, ""); "" timed out; "fe..." repeat; else refused.
TReplyVerdict EvaluateTryReply(const std::string& reply, const std::string& logText);
// CMD (logText already cut to its quote): "ok" (QX_No_Err, ""); "" timed out
// (" -> PingNeeded"); "bu" or "fe..." busy; else refused.
TReplyVerdict EvaluateCmdReply(const std::string& reply, const std::string& logText);
// Set port: "ok"; "" timed out; else refused.
TReplyVerdict EvaluateSetPortReply(const std::string& reply, const std::string& logText);

// --- Owed disconnects ---------------------------------------------------------

// "UserID=" + decimal slot + "Port=" + 4 upper-case hex digits.
std::string MissingDisconnectEntry(uint8_t slot, uint16_t port);
// The strict inverse: "UserID=" + 1-3 decimal digits (0..255) + "Port=" + 4
// hex digits, nothing else. False for any other text.
bool ParseMissingDisconnectEntry(const std::string& entry, uint8_t& slot, uint16_t& port);
