// Request layouts, log texts, reply evaluation and owed-disconnect entries:
// byte tables, no sockets.
#include "transports/network/network_wire.h"

#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "transports/network/socket_error_text.h"

namespace {

// The server address as four raw bytes in network order; every request built below embeds it
// through kField.
const std::string kServerIP("\x7F\x00\x00\x01", 4);  // 127.0.0.1
// The field is the four address bytes, a ':' byte (3A) and the port high byte first, 7 bytes in
// all, as the next test checks.
const std::string kField = ServerAddressField(kServerIP, 0xC350);

TEST(NetworkWire, ServerFieldAndUserCharacter) {
  EXPECT_EQ(StringToHex(kField), "7F0000013AC350");
  // An empty address, or one not four bytes long, yields an empty field whatever the port.
  EXPECT_EQ(ServerAddressField("", 0xC350), "");
  EXPECT_EQ(ServerAddressField("\x01\x02\x03", 1), "");
  // The field may hold CR and LF: 10.13.10.13, port $0D0A.
  EXPECT_EQ(ServerAddressField("\x0A\x0D\x0A\x0D", 0x0D0A), std::string("\x0A\x0D\x0A\x0D:\x0D\x0A", 7));
  // Slots 1, 2 and 4 give '0', '1' and '3', so the character is the slot minus one as a digit;
  // slots 0, 5 and 255 give a blank.
  const struct {
    uint8_t slot;
    char expected;
  } slots[] = {{1, '0'}, {2, '1'}, {4, '3'}, {255, ' '}, {0, ' '}, {5, ' '}};
  for (const auto& c : slots) EXPECT_EQ(UserCharOfSlot(c.slot), c.expected) << int(c.slot);
  // The reverse reads the digit back as an index: '1' gives 1, which is the character of slot 2; a
  // blank or '4' gives -1.
  EXPECT_EQ(SlotIndexOfUserChar('1'), 1);
  EXPECT_EQ(SlotIndexOfUserChar(' '), -1);
  EXPECT_EQ(SlotIndexOfUserChar('4'), -1);
}

// Each request carries its wire bytes and a log text; the log text shows the field in hex rather
// than as raw bytes.
TEST(NetworkWire, RequestBytesAndLogTexts) {
  const struct {
    TNetworkRequest request;
    const char* hex;
    const char* log;
  } cases[] = {
      {BuildRequest(kRequestConnect, '1', kField), "434F4E4E4543543" "17F0000013AC3500D0A", "CONNECT17F0000013AC350"},
      {BuildRequest(kRequestDisconnect, ' ', ServerAddressField(kServerIP, 0x0FA0)),
       "444953434F4E4E207F0000013A0FA00D0A", "DISCONN 7F0000013A0FA0"},
      {BuildRequest(kRequestTry, '0', kField), "545259424142593" "07F0000013AC3500D0A", "TRYBABY07F0000013AC350"},
      // Without a known server address the keyword requests are 10 bytes.
      {BuildRequest(kRequestConnect, ' ', ""), "434F4E4E454354200D0A", "CONNECT "},
      {BuildBlockRequest(3000, 0, true, kField), "424C4F2E2E2E2E207F0000013AC35020B80B000000000000",
       "BLO.... 7F0000013AC350 3000 0"},
      {BuildBlockRequest(0x100000, 0x12345678, false, kField), "424C4B2E2E2E2E207F0000013AC350200000100078563412",
       "BLK.... 7F0000013AC350 1048576 305419896"},
      {BuildSetPortRequest(0x1A, true), "504F1A", "PO1A"},
      {BuildSetPortRequest(0x1A, false), "50201A", "P 1A"},
  };
  // Each failure names the row's log text, so a broken case can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(StringToHex(c.request.Bytes), c.hex) << c.log;
    EXPECT_EQ(c.request.LogText, c.log);
  }
  // A keyword request is the keyword, the user character, the 7-byte field and CR LF: 8 + 7 + 2 =
  // 17 bytes, or 10 without a field.
  EXPECT_EQ(BuildRequest(kRequestConnect, '1', kField).Bytes.size(), kKeywordRequestSize);
  // A block request is the 8-byte keyword, the field, a blank, then two 32-bit numbers low byte
  // first (3000 = 0x0BB8 becomes B80B0000): 8 + 7 + 1 + 4 + 4 = 24 bytes. The log text prints both
  // numbers in decimal.
  EXPECT_EQ(BuildBlockRequest(1, 2, false, kField).Bytes.size(), kBlockRequestSize);
}

// A CMD request is the 8-byte keyword, the field, a blank and one length byte ahead of the
// command: 17 header bytes, so the length sits at index 16 and the command starts at 17.
TEST(NetworkWire, CmdRequestCarriesOneLengthByteAndRefusesLongerCommands) {
  TNetworkRequest r;
  ASSERT_TRUE(BuildCmdRequest(std::string("\x85\x10", 2), kField, r));
  EXPECT_EQ(StringToHex(r.Bytes), "434D442E2E2E2E207F0000013AC35020028510");
  EXPECT_EQ(r.LogText, "CMD.... 7F0000013AC350 028510");
  ASSERT_TRUE(BuildCmdRequest(kReadHardFeatureCmd, kField, r));
  // From index 15 the request holds the blank, the length 04 and the four command bytes.
  EXPECT_EQ(StringToHex(r.Bytes.substr(15)), "200485456905");

  // 255 is the longest command one length byte can count.
  ASSERT_TRUE(BuildCmdRequest(std::string(255, 'x'), kField, r));
  EXPECT_EQ(r.Bytes.size(), kCmdRequestHeaderSize + 255);
  EXPECT_EQ(static_cast<uint8_t>(r.Bytes[16]), 255);
  // The sentinel text shows whether a refused build wrote anything into the output request.
  TNetworkRequest untouched{"keep", "keep"};
  // 256 bytes do not fit the length byte, so the build is refused and the output stays as it was.
  EXPECT_FALSE(BuildCmdRequest(std::string(256, 'x'), kField, untouched));
  EXPECT_EQ(untouched.Bytes, "keep");
}

TEST(NetworkWire, LoginBytesNeverReachTheLogText) {
  // The login holds CR, LF and a zero byte, and must still reach the device unchanged.
  const std::string login("\x11\x0D\x0A\x00\xA5\x5A\x33\x44", 8);
  const std::string cmd = std::string("\x85\x12", 2) + login;
  TNetworkRequest r;
  ASSERT_TRUE(BuildCmdRequest(cmd, kField, r));
  EXPECT_EQ(r.Bytes.substr(17), cmd);  // the device gets the string unchanged
  // The log keeps the length 0A (2 + 8 bytes) and the first two command bytes, then shows
  // "<hidden>" in place of the login.
  EXPECT_EQ(r.LogText, "CMD.... 7F0000013AC350 0A8512<hidden>");
  for (const std::string& text : {r.LogText, CommandHexForLog(cmd), CommandHexShort(cmd),
                                  CutLogText(r.LogText, kCmdLogQuoteLength)}) {
    // Both the full hex of the login and its first four bytes are searched, so even a partial leak
    // fails.
    EXPECT_EQ(text.find(AnsiToHex(login)), std::string::npos) << text;
    EXPECT_EQ(text.find("110D0A00"), std::string::npos) << text;
  }
  // The 40-character quote would cut the mask in two: it keeps it whole.
  EXPECT_EQ(CutLogText(r.LogText, kCmdLogQuoteLength), "CMD.... 7F0000013AC350 0A8512<hidden>");
  // The text before the mask is 29 characters, so a cut at 33 would end four characters into
  // "<hidden>"; the whole 37-character text comes back instead.
  EXPECT_EQ(CutLogText("CMD.... 7F0000013AC350 0A8512<hidden>", 33), "CMD.... 7F0000013AC350 0A8512<hidden>");
  // Without a mask, the cut is plain truncation.
  EXPECT_EQ(CutLogText("0123456789", 4), "0123");
  // The short form shows the first ten bytes in hex and marks the rest with "...", so the 11th
  // byte does not appear.
  EXPECT_EQ(CommandHexShort(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", 11)), "0102030405060708090A...");
}

TEST(NetworkWire, CommandKinds) {
  // In the cases shown, $80 and $C0 are stream commands. $7F, $BC, $BF, $BE with a second byte,
  // $85 commands and the empty string are not.
  EXPECT_TRUE(IsStreamCommand("\x80"));
  EXPECT_FALSE(IsStreamCommand("\xBE\x00"));
  EXPECT_FALSE(IsStreamCommand("\xBC"));
  EXPECT_FALSE(IsStreamCommand("\xBF"));
  EXPECT_FALSE(IsStreamCommand("\x85\x10"));
  EXPECT_FALSE(IsStreamCommand("\x7F"));
  EXPECT_FALSE(IsStreamCommand(""));
  EXPECT_TRUE(IsStreamCommand("\xC0"));
  EXPECT_TRUE(IsFirstVersionCommand("\x01"));
  EXPECT_TRUE(IsFirstVersionCommand("\x81"));
  EXPECT_FALSE(IsFirstVersionCommand("\x02"));
  // The delay window is 20 ms for $85 '#', $85 'C', $02 and $03, and 30 ms for $85 '%'. Other
  // commands, and an empty one, get 0.
  EXPECT_EQ(CommandDelayWindowMs("\x85#"), 20u);
  EXPECT_EQ(CommandDelayWindowMs("\x85" "C"), 20u);
  EXPECT_EQ(CommandDelayWindowMs("\x02"), 20u);
  EXPECT_EQ(CommandDelayWindowMs("\x03"), 20u);
  EXPECT_EQ(CommandDelayWindowMs("\x85%"), 30u);
  EXPECT_EQ(CommandDelayWindowMs("\x85\x10"), 0u);
  EXPECT_EQ(CommandDelayWindowMs(""), 0u);
}

TEST(NetworkWire, ConnectReplyIsReadUpToCrLfAndTheSlotTable) {
  // The 16-byte table that follows an "ab" line holds zero bytes, so it is built with an explicit
  // length.
  const std::string table("\x00\x00\x00\x02\x7F\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x04", 16);
  const struct {
    std::string received;
    bool complete;
    std::string text;
    std::string slots;
  } cases[] = {
      {"ok\r\n", true, "ok", ""},
      {"ok", false, "", ""},  // no line break yet: nothing
      {"o", false, "", ""},
      {"", false, "", ""},
      {"\r\n", true, "", ""},
      {"sv\r\nrest", true, "sv", ""},
      {"ab\r\n", false, "ab", ""},  // the table may still come
      {"ab\r\n" + table.substr(0, 10), false, "ab", ""},
      {"ab\r\n" + table.substr(0, 14), false, "ab", ""},  // one step, two steps short
      {"ab\r\n" + table.substr(0, 15), false, "ab", ""},
      {"ab\r\n" + table, true, "ab", table},
      {"ab\r\n" + table + "xx", true, "ab", table},
  };
  // Complete says whether reading can stop. Any reply but "ab" is complete at its CR LF, while
  // "ab" waits for all 16 table bytes. Bytes past either end go into neither Text nor SlotTable.
  for (const auto& c : cases) {
    const TConnectReply r = ParseConnectReply(c.received);
    EXPECT_EQ(r.Complete, c.complete) << StringToHex(c.received);
    EXPECT_EQ(r.Text, c.text) << StringToHex(c.received);
    EXPECT_EQ(r.SlotTable, c.slots) << StringToHex(c.received);
  }
}

TEST(NetworkWire, ReplyTables) {
  // An empty reply is a timeout in every table, and replies compare case-sensitively, so "OK" is
  // denied. "bu" asks for a repeat only for CMD; CONNECT, DISCONN and TRY deny it.
  const std::string dev = "127.0.0.5:1024";
  const std::string log = "LOG";
  // With the default user 255, an "ab" reply reads as too many users; with user 2, the message
  // names UserID 2 as in use.
  auto connect = [&](const std::string& r, uint8_t user = 255) { return EvaluateConnectReply(r, dev, user); };
  const struct {
    TReplyVerdict v;
    bool result;
    TQX_Result code;
    std::string message;
  } rows[] = {
      {connect("ok"), true, QX_No_Err, ""},
      {connect(""), false, QX_Err_RequestTimeout, "CONNECT-Request timed out"},
      {connect("sv"), false, QX_Err_RequestDenied, "CONNECT-Request to 127.0.0.5:1024 failed: already connected"},
      {connect("ta"), false, QX_Err_RepeatRequest, "Please repeat CONNECT-Request(ta)"},
      {connect("fe1"), false, QX_Err_RepeatRequest, "Please repeat CONNECT-Request(fe1)"},
      {connect("fehler"), false, QX_Err_RepeatRequest, "Please repeat CONNECT-Request(fehler)"},
      {connect("ab"), false, QX_TooManyUser, "CONNECT-Request to 127.0.0.5:1024 failed: Too many users"},
      {connect("ab", 2), false, QX_TooManyUser, "CONNECT-Request to 127.0.0.5:1024 failed: UserID 2 already in use"},
      {connect("bu"), false, QX_Err_RequestDenied, "CONNECT-Request to 127.0.0.5:1024 failed: bu"},
      {connect("OK"), false, QX_Err_RequestDenied, "CONNECT-Request to 127.0.0.5:1024 failed: OK"},
      {EvaluateDisconnReply("ok", log), true, QX_No_Err, ""},
      {EvaluateDisconnReply("", log), false, QX_Err_RequestTimeout, "Request LOG timed out"},
      {EvaluateDisconnReply("fe1", log), false, QX_Err_RepeatRequest, "repeat DISCONN-Request(fe1)"},
      {EvaluateDisconnReply("ta", log), false, QX_Err_RequestDenied, "Request LOG failed: ta"},
      {EvaluateDisconnReply("bu", log), false, QX_Err_RequestDenied, "Request LOG failed: bu"},
      {EvaluateTryReply("ok", log), true, QX_No_Err, ""},
      {EvaluateTryReply("", log), false, QX_Err_RequestTimeout, "Request LOG timed out"},
      {EvaluateTryReply("fehler", log), false, QX_Err_RepeatRequest, "repeat TRYBABY-Request(fehler)"},
      {EvaluateTryReply("no", log), false, QX_Err_RequestDenied, "Request LOG failed: no"},
      {EvaluateTryReply("ta", log), false, QX_Err_RequestDenied, "Request LOG failed: ta"},
      {EvaluateCmdReply("ok", log), true, QX_No_Err, ""},
      {EvaluateCmdReply("", log), false, QX_Err_RequestTimeout, "Request LOG timed out -> PingNeeded"},
      {EvaluateCmdReply("bu", log), false, QX_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD"},
      {EvaluateCmdReply("fe1", log), false, QX_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD"},
      {EvaluateCmdReply("ta", log), false, QX_Err_RequestDenied, "Request LOG failed: ta"},
      {EvaluateCmdReply("no", log), false, QX_Err_RequestDenied, "Request LOG failed: no"},
      {EvaluateSetPortReply("ok", log), true, QX_No_Err, ""},
      {EvaluateSetPortReply("", log), false, QX_Err_RequestTimeout, "Request LOG timed out"},
      {EvaluateSetPortReply("fe", log), false, QX_Err_RequestDenied, "Request LOG failed: fe"},
  };
  // i counts rows so that a failure names its row, since several rows share one message.
  int i = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r.v.Result, r.result) << "row " << i;
    EXPECT_EQ(r.v.Code, r.code) << "row " << i;
    EXPECT_EQ(r.v.Message, r.message) << "row " << i;
    ++i;
  }
  // Every failure sets a code: a failed CONNECT never leaves QX_No_Err behind.
  for (const char* reply : {"", "sv", "ta", "fe", "ab", "x"}) EXPECT_TRUE(connect(reply).SetsCode) << reply;
}

TEST(NetworkWire, MissingDisconnectEntries) {
  // An entry is "UserID=" with the slot in decimal and "Port=" with four uppercase hex digits.
  EXPECT_EQ(MissingDisconnectEntry(2, 0xC350), "UserID=2Port=C350");
  EXPECT_EQ(MissingDisconnectEntry(255, 0x0FA0), "UserID=255Port=0FA0");
  uint8_t slot = 0;
  uint16_t port = 0;
  ASSERT_TRUE(ParseMissingDisconnectEntry("UserID=255Port=0FA0", slot, port));
  EXPECT_EQ(slot, 255);
  EXPECT_EQ(port, 0x0FA0);
  // Parsing also accepts lowercase hex digits.
  ASSERT_TRUE(ParseMissingDisconnectEntry("UserID=2Port=c350", slot, port));
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(port, 0xC350);
  // Each of these is refused: a missing or out-of-range slot (256, 1000, -2), a port without
  // exactly four hex digits or with a non-hex digit, keys of the wrong case, and leading text.
  for (const char* bad : {"", "UserID=Port=0FA0", "UserID=2Port=0FA", "UserID=2Port=0FA00", "UserID=256Port=0FA0",
                          "UserID=1000Port=0FA0", "UserID=2port=0FA0", "UserID=2Port=0FG0", "UserId=2Port=0FA0",
                          "UserID=-2Port=0FA0", "xUserID=2Port=0FA0"})
    EXPECT_FALSE(ParseMissingDisconnectEntry(bad, slot, port)) << bad;
}

TEST(SocketErrorText, OneTableForTheThreeComponents) {
  const struct {
    TSocketErrorContext ctx;
    int number;
    const char* text;
  } rows[] = {
      {TSocketErrorContext::NetworkDevice, 10054, "No connection to network device"},
      {TSocketErrorContext::NetworkDevice, 10060, "No connection to network device"},
      {TSocketErrorContext::NetworkDevice, 10061, "No connection to network device"},
      {TSocketErrorContext::NetworkDevice, 10065, "No connection to network"},
      {TSocketErrorContext::NetworkDevice, 10051, "NetworkDevice.SocketError(10051): Net is\r\nunreachable"},
      {TSocketErrorContext::DataServer, 10054, "No connection to data server"},
      {TSocketErrorContext::DataServer, 10065, "No connection to network"},
      {TSocketErrorContext::DataServer, 98, "SocketError(98): Net is\r\nunreachable"},
      {TSocketErrorContext::Receiver, 10061, "No connection to TCP-Server"},
      {TSocketErrorContext::Receiver, 10065, "No connection to network"},
      {TSocketErrorContext::Receiver, 10053, "TcpReceiver.SocketError(10053): Net is\r\nunreachable"},
  };
  for (const auto& r : rows) {
    std::string expected = r.text;
    // The function turns CR and LF in the system text into blanks, so the expected text is
    // flattened the same way.
    for (char& c : expected)
      if (c == '\r' || c == '\n') c = ' ';
    // 10054, 10060 and 10061 share one sentence for a network device, and 10065 reads alike in
    // every context. Other numbers fall back to a context prefix, the number and the system text;
    // the DataServer prefix has no component name.
    EXPECT_EQ(SocketErrorText(r.ctx, r.number, "Net is\r\nunreachable"), expected) << r.number;
  }
}

}  // namespace
