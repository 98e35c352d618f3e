/*
 * Builds the wire bytes and redacted log texts of management requests, judges the device's reply
 * lines, sorts commands by their first byte, and writes and reads back the text form of an owed
 * disconnect. Each function works only on its arguments. A caller builds a request, sends its
 * Bytes and logs its LogText. It then passes the reply to the matching Evaluate function, whose
 * SetsCode says whether Code and Message are to be stored.
 */
#include "transports/network/network_wire.h"

#include <cstdio>

#include "core/byte_string.h"
#include "core/log/redact.h"

namespace {

// An empty command yields 0, which matches none of the byte classes tested below.
uint8_t firstByte(const std::string& cmd) { return cmd.empty() ? 0 : static_cast<uint8_t>(cmd[0]); }

}  // namespace

std::string ServerAddressField(const std::string& serverIPBytes, uint16_t serverPort) {
  // Example: address bytes 10,0,0,1 and port 0x1F90 give the four raw bytes, ':' and then 0x1F and
  // 0x90, seven bytes in all.
  if (serverIPBytes.size() != 4) return {};
  return serverIPBytes + ":" + WordToBytesBE(serverPort);
}

char UserCharOfSlot(uint8_t slot) {
  // Slot 1 maps to '0' and slot 4 to '3'; 0, 255 and anything above 4 give a blank.
  if (slot >= 1 && slot <= 4) return static_cast<char>('0' + slot - 1);
  return ' ';
}

int SlotIndexOfUserChar(char userChar) {
  if (userChar >= '0' && userChar <= '3') return userChar - '0';
  return -1;
}

TNetworkRequest BuildRequest(std::string_view keyword, char userChar, const std::string& field) {
  TNetworkRequest r;
  r.Bytes.assign(keyword);
  r.Bytes.push_back(userChar);
  r.Bytes += field;
  r.Bytes += "\r\n";
  r.LogText.assign(keyword);
  r.LogText.push_back(userChar);
  // The log shows the field as hex because its raw address bytes may include CR, LF or other
  // unprintable bytes.
  r.LogText += StringToHex(field);
  return r;
}

bool BuildCmdRequest(const std::string& cmd, const std::string& field, TNetworkRequest& request) {
  if (cmd.size() > kMaxCommandLength) return false;
  // Example: a 4-byte command becomes length byte 0x04 followed by the command, after "CMD.... ",
  // the field and a blank.
  const std::string lengthAndCmd = std::string(1, static_cast<char>(cmd.size())) + cmd;
  request.Bytes = std::string(kRequestCmd) + field + " " + lengthAndCmd;
  request.LogText = std::string(kRequestCmd) + StringToHex(field) + " " + RedactedCommandHex(lengthAndCmd, 1);
  return true;
}

TNetworkRequest BuildBlockRequest(uint32_t len, uint32_t addr, bool crypted, const std::string& field) {
  TNetworkRequest r;
  const std::string_view keyword = crypted ? kRequestBlockCrypted : kRequestBlock;
  r.Bytes = std::string(keyword) + field + " ";
  // Length and then address, each as four little-endian bytes: 8 + 7 + 1 + 8 = 24 bytes with a
  // full field.
  AppendBytesLE(r.Bytes, len, 4);
  AppendBytesLE(r.Bytes, addr, 4);
  r.LogText = std::string(keyword) + StringToHex(field) + " " + std::to_string(len) + " " + std::to_string(addr);
  return r;
}

TNetworkRequest BuildSetPortRequest(uint8_t value, bool responseNeeded) {
  TNetworkRequest r;
  const std::string prefix = responseNeeded ? "PO" : "P ";
  r.Bytes = prefix + std::string(1, static_cast<char>(value));
  r.LogText = prefix + StringToHex(std::string(1, static_cast<char>(value)));
  return r;
}

std::string CommandHexForLog(const std::string& cmd) { return RedactedCommandHex(cmd); }

std::string CommandHexShort(const std::string& cmd) {
  // Commands of up to 10 bytes are shown whole and get no "...".
  if (cmd.size() <= 10) return RedactedCommandHex(cmd);
  return RedactedCommandHex(cmd.substr(0, 10)) + "...";
}

std::string CutLogText(const std::string& logText, size_t n) {
  if (logText.size() <= n) return logText;
  const std::string mask = kRedactionMask;
  // A mask that starts before the cut and ends after it is kept whole.
  size_t pos = logText.find(mask);
  while (pos != std::string::npos && pos < n) {
    // Example: with n = 10 and a mask starting at 8, the result runs to the mask's end, so it can
    // be longer than n. A mask starting at or after n is cut away with the rest.
    if (pos + mask.size() > n) return logText.substr(0, pos + mask.size());
    pos = logText.find(mask, pos + mask.size());
  }
  return logText.substr(0, n);
}

bool IsStreamCommand(const std::string& cmd) {
  const uint8_t c = firstByte(cmd);
  // Bytes below 0x80 are ordinary commands and never restart the stream.
  if (cmd.empty() || c < 0x80) return false;
  // Example: 0xBB is a stream command, 0xBC..0xBF are not, and 0xC0 is one again.
  return c != 0x85 && (c < 0xBC || c > 0xBF);
}

bool IsFirstVersionCommand(const std::string& cmd) {
  const uint8_t c = firstByte(cmd);
  return !cmd.empty() && (c == 0x01 || c == 0x80 || c == 0x81);
}

uint32_t CommandDelayWindowMs(const std::string& cmd) {
  if (cmd.empty()) return 0;
  const uint8_t c = firstByte(cmd);
  // For 0x85 the second byte decides; a bare one-byte 0x85 gets 0.
  if (c == 0x02 || c == 0x03) return 20;
  if (c == 0x85 && cmd.size() >= 2) {
    if (cmd[1] == '#' || cmd[1] == 'C') return 20;
    if (cmd[1] == '%') return 30;
  }
  return 0;
}

TConnectReply ParseConnectReply(const std::string& received) {
  TConnectReply r;
  const size_t crlf = received.find("\r\n");
  // Without CR LF nothing is complete yet; the caller reads on and calls again with everything
  // received so far.
  if (crlf == std::string::npos) return r;
  r.Text = received.substr(0, crlf);
  if (r.Text == "ab") {
    // With fewer than 16 bytes after the CR LF, Text is already "ab" but Complete stays false.
    if (received.size() >= crlf + 2 + 16) {
      r.SlotTable = received.substr(crlf + 2, 16);
      r.Complete = true;
    }
    return r;
  }
  r.Complete = true;
  return r;
}

TReplyVerdict EvaluateConnectReply(const std::string& reply, const std::string& deviceIPAndPort,
                                   uint8_t requestedUserID) {
  // SetsCode is false here, so an "ok" stores nothing and leaves the stored code as it was.
  if (reply == "ok") return {true, false, QX_No_Err, {}};
  if (reply.empty()) return {false, true, QX_Err_RequestTimeout, "CONNECT-Request timed out"};
  if (reply == "sv")
    return {false, true, QX_Err_RequestDenied,
            "CONNECT-Request to " + deviceIPAndPort + " failed: already connected"};
  // "ta" or any reply beginning with "fe" asks for a repeat rather than refusing.
  if (reply == "ta" || reply.starts_with("fe"))
    return {false, true, QX_Err_RepeatRequest, "Please repeat CONNECT-Request(" + reply + ")"};
  if (reply == "ab") {
    const std::string t = requestedUserID == 255 ? std::string("Too many users")
                                                 : "UserID " + std::to_string(requestedUserID) + " already in use";
    return {false, true, QX_TooManyUser, "CONNECT-Request to " + deviceIPAndPort + " failed: " + t};
  }
  return {false, true, QX_Err_RequestDenied, "CONNECT-Request to " + deviceIPAndPort + " failed: " + reply};
}

TReplyVerdict EvaluateDisconnReply(const std::string& reply, const std::string& logText) {
  if (reply == "ok") return {true, false, QX_No_Err, {}};
  if (reply.empty()) return {false, true, QX_Err_RequestTimeout, "Request " + logText + " timed out"};
  if (reply.starts_with("fe")) return {false, true, QX_Err_RepeatRequest, "repeat DISCONN-Request(" + reply + ")"};
  return {false, true, QX_Err_RequestDenied, "Request " + logText + " failed: " + reply};
}

TReplyVerdict EvaluateTryReply(const std::string& reply, const std::string& logText) {
  // Unlike CONNECT, an "ok" here stores QX_No_Err and an empty message.
  if (reply == "ok") return {true, true, QX_No_Err, {}};
  if (reply.empty()) return {false, true, QX_Err_RequestTimeout, "Request " + logText + " timed out"};
  if (reply.starts_with("fe")) return {false, true, QX_Err_RepeatRequest, "repeat TRYBABY-Request(" + reply + ")"};
  return {false, true, QX_Err_RequestDenied, "Request " + logText + " failed: " + reply};
}

TReplyVerdict EvaluateCmdReply(const std::string& reply, const std::string& logText) {
  if (reply == "ok") return {true, true, QX_No_Err, {}};
  if (reply.empty())
    return {false, true, QX_Err_RequestTimeout, "Request " + logText + " timed out -> PingNeeded"};
  // A busy device ("bu") is answered like "fe...", as a request to repeat.
  if (reply == "bu" || reply.starts_with("fe"))
    return {false, true, QX_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD"};
  return {false, true, QX_Err_RequestDenied, "Request " + logText + " failed: " + reply};
}

TReplyVerdict EvaluateSetPortReply(const std::string& reply, const std::string& logText) {
  if (reply == "ok") return {true, false, QX_No_Err, {}};
  if (reply.empty()) return {false, true, QX_Err_RequestTimeout, "Request " + logText + " timed out"};
  return {false, true, QX_Err_RequestDenied, "Request " + logText + " failed: " + reply};
}

std::string MissingDisconnectEntry(uint8_t slot, uint16_t port) {
  char hex[8];
  // Four hex digits and the terminator fit the buffer, since a 16-bit port never needs more than
  // four digits.
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(port));
  // Example: slot 2 and port 0x1F90 give "UserID=2Port=1F90", with no separator between the parts.
  return "UserID=" + std::to_string(slot) + "Port=" + hex;
}

bool ParseMissingDisconnectEntry(const std::string& entry, uint8_t& slot, uint16_t& port) {
  static const std::string kUser = "UserID=";
  static const std::string kPort = "Port=";
  if (!entry.starts_with(kUser)) return false;
  size_t i = kUser.size();
  unsigned value = 0;
  size_t digits = 0;
  // The loop reads up to four digits so that a fourth can be seen and rejected below; value stays
  // far from overflow.
  while (i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && digits < 4) {
    value = value * 10 + static_cast<unsigned>(entry[i] - '0');
    ++i;
    ++digits;
  }
  // Example: "UserID=256Port=..." gives value 256 and is refused, as is a four-digit slot such as
  // "0012".
  if (digits == 0 || digits > 3 || value > 255) return false;
  if (entry.compare(i, kPort.size(), kPort) != 0) return false;
  i += kPort.size();
  // Exactly four characters must follow "Port=", so any trailing text is refused.
  if (entry.size() != i + 4) return false;
  unsigned p = 0;
  // Lower-case hex digits are accepted too, although MissingDisconnectEntry writes upper case.
  for (size_t k = i; k < entry.size(); ++k) {
    const char c = entry[k];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
    p = p * 16 + d;
  }
  // The outputs are written only after every check has passed, so a false return leaves slot and
  // port unchanged.
  slot = static_cast<uint8_t>(value);
  port = static_cast<uint16_t>(p);
  return true;
}
