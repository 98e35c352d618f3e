/*
 * Tests the USB wire helpers as pure functions fed with tables, without opening a device. The
 * helpers covered are: the start and user-switch commands, the one-byte length frame, how command
 * bytes and framed commands are classified, the pause after a command, password masking in logged
 * commands and tools answers, log-safe device texts, the too-many-users answer, the ESP
 * hard-feature word, cutting an ESP byte stream into frames, and the resume command chosen after a
 * reopen.
 */
#include "transports/usb/usb_wire.h"

#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "core/log/redact.h"
#include "tests/support/frame_builders.h"

namespace {

// Each int is narrowed to a char, so values from $80 up such as $BE become the raw byte, and 0
// becomes an embedded NUL.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Wraps UsbFrameCommand for inputs that must frame without error. A failure is recorded in the
// test, with the error text, and the output is returned anyway.
std::string Framed(const std::string& cmd) {
  std::string framed, error;
  EXPECT_TRUE(UsbFrameCommand(cmd, framed, error)) << error;
  return framed;
}

}  // namespace

// The slot byte after $BE is the slot minus one: slot 3 gives $02 and slot 1 gives $00. Slot 255
// means no slot, so $BE stands alone. ColdFire tools mode over CDC gives $85 $10. ESP tools mode
// starts with $BE only. HID streaming is $01, and an HID boot loader outside tools mode gets no
// start at all.
TEST(UsbWire, StartCommandsByDeviceModeAndSlot) {
  struct {
    TQX_DeviceType type;
    TQX_PeerType peer;
    bool tools;
    uint8_t slot;
    bool boot;
    std::string expected;
  } cases[] = {
      {QX_CDC, ptColdfire, false, 3, false, B({0xBE, 0x02})},
      {QX_CDC, ptColdfire, false, 1, false, B({0xBE, 0x00})},
      {QX_CDC, ptColdfire, false, 255, false, B({0xBE})},
      {QX_CDC, ptColdfire, true, 3, false, B({0x85, 0x10})},
      {QX_CDC, ptESP, false, 2, false, B({0xBE, 0x01})},
      {QX_CDC, ptESP, true, 255, false, B({0xBE})},  // $85 $10 follows separately
      {QX_CDC, ptESP, true, 4, false, B({0xBE, 0x03})},
      {QX_HID, ptColdfire, false, 255, false, B({0x01})},
      {QX_HID, ptColdfire, false, 255, true, ""},
      {QX_HID, ptColdfire, true, 255, true, B({0x85, 0x10})},
      {QX_HID, ptColdfire, true, 255, false, B({0x85, 0x10})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.peer) << " tools=" << c.tools << " slot=" << int(c.slot));
    EXPECT_EQ(UsbStartCommand(c.type, c.peer, c.tools, c.slot, c.boot), c.expected);
  }
  // The user switch comes already framed: length $02, then $85 and $27 plus the slot, so slot 1
  // gives $28 and slot 4 gives $2B.
  EXPECT_EQ(UsbUserSwitchCommand(1), B({0x02, 0x85, 0x28}));
  EXPECT_EQ(UsbUserSwitchCommand(2), B({0x02, 0x85, 0x29}));
  EXPECT_EQ(UsbUserSwitchCommand(4), B({0x02, 0x85, 0x2B}));
  EXPECT_EQ(UsbHardFeatureRequest(), B({0x85, 'E', 'i', 0x05}));
}

TEST(UsbWire, OneLengthByteInFrontOfEveryCommand) {
  EXPECT_EQ(Framed(B({0xBE, 0x02})), B({0x02, 0xBE, 0x02}));
  // An empty command still gets its length byte, $00.
  EXPECT_EQ(Framed(""), B({0x00}));
  // 255 bytes is the largest payload one length byte can count, framed as $FF.
  const std::string longest(255, 'x');
  EXPECT_EQ(Framed(longest), std::string(1, '\xFF') + longest);

  // framed starts as "old" so the check proves a refused command empties the output; the error
  // text carries the rejected length.
  std::string framed = "old", error;
  EXPECT_FALSE(UsbFrameCommand(std::string(256, 'x'), framed, error));
  EXPECT_EQ(error, "CMD too long (256)");
  EXPECT_EQ(framed, "");
}

TEST(UsbWire, StreamAndVersionCommands) {
  // The boundaries of the rule, written out.
  const struct {
    uint8_t c;
    bool stream;
  } bytes[] = {{0x00, false}, {0x7F, false}, {0x80, true},  {0x84, true},  {0x85, false},
               {0x86, true},  {0xBB, true},  {0xBC, false}, {0xBF, false}, {0xC0, true}, {0xFF, true}};
  // The rows pick each edge of the rule. Bytes below $80 are not stream commands. From $80 up they
  // are, except $85 and the run from $BC to $BF.
  for (const auto& b : bytes) EXPECT_EQ(IsStreamCommandByte(b.c), b.stream) << int(b.c);
  // $01, $81, and $80 with a following byte count as version commands; $82 and an empty string do
  // not.
  EXPECT_TRUE(IsVersionCommand(B({0x01})));
  EXPECT_TRUE(IsVersionCommand(B({0x80, 0x00})));
  EXPECT_TRUE(IsVersionCommand(B({0x81})));
  EXPECT_FALSE(IsVersionCommand(B({0x82})));
  EXPECT_FALSE(IsVersionCommand(""));
}

// Every input is framed with its length byte. Stop $85 $60 is a stop/reset that needs the user
// switch. $85 'P' is a stop/reset that expects silence, and $85 '0' expects silence only. $85 't'
// and $85 'w' need the user switch, but $85 's' does not. $04 's' is the ESP resume. $85 $40 and
// $85 $44 are tools commands and $85 $43 is not. A lone $85, a $60 without $85, or an empty frame
// match none of the rules.
TEST(UsbWire, RulesForACommandThatWentOut) {
  struct {
    std::string framed;
    bool stopOrReset, silence, userSwitch, espResume, tools;
  } cases[] = {
      {B({0x02, 0x85, 0x60}), true, false, true, false, false},
      {B({0x02, 0x85, 'P'}), true, true, false, false, false},
      {B({0x02, 0x85, '0'}), false, true, false, false, false},
      {B({0x06, 0x85, 't', 0, 1, 0x23, 0x45}), false, false, true, false, false},
      {B({0x06, 0x85, 'w', 0, 1, 0x23, 0x45}), false, false, true, false, false},
      {B({0x06, 0x85, 's', 0, 1, 0x23, 0x45}), false, false, false, false, false},
      {B({0x06, 0x04, 's', 0, 1, 0x23, 0x45}), false, false, false, true, false},
      {B({0x07, 0x85, 0x40, 0, 7, 0xF0, 0, 0x4C}), false, false, false, false, true},
      {B({0x02, 0x85, 0x44}), false, false, false, false, true},
      {B({0x02, 0x85, 0x43}), false, false, false, false, false},
      {B({0x01, 0x60}), false, false, false, false, false},  // $60 without $85
      {B({0x01, 0x85}), false, false, false, false, false},
      {B({0x00}), false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AnsiToHex(c.framed));
    EXPECT_EQ(UsbIsStopOrReset(c.framed), c.stopOrReset);
    EXPECT_EQ(UsbExpectsSilence(c.framed), c.silence);
    EXPECT_EQ(UsbNeedsUserSwitch(c.framed), c.userSwitch);
    EXPECT_EQ(UsbIsEspResume(c.framed), c.espResume);
    EXPECT_EQ(UsbIsToolsCommand(c.framed), c.tools);
  }
}

// The ESP flag changes some pauses. $85 '2' waits 0 ms on ColdFire but 50 ms on ESP, and $BE waits
// 0 ms against 5 ms. $85 '%' waits 30 ms on both, and $85 '#', $85 'C' and other short commands
// wait 20 ms. The ESP resume after a reopen makes the next command wait 1000 ms.
TEST(UsbWire, PauseAfterACommand) {
  struct {
    std::string framed;
    bool esp;
    uint32_t ms;
  } cases[] = {
      {B({0x02, 0x85, '#'}), false, 20}, {B({0x02, 0x85, 'C'}), false, 20}, {B({0x01, 0x02}), false, 20},
      {B({0x03, 0x03, 1, 2}), false, 20}, {B({0x02, 0x85, '%'}), false, 30}, {B({0x02, 0x85, '2'}), false, 0},
      {B({0x01, 0xBE}), false, 0},        {B({0x02, 0x85, '2'}), true, 50},  {B({0x01, 0xBE}), true, 5},
      {B({0x02, 0x85, '%'}), true, 30},   {B({0x02, 0x85, '#'}), true, 20},
      // The ESP resume after a reopen: the next command waits a second.
      {B({0x06, 0x04, 's', 0, 1, 2, 3}), true, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(UsbDelayAfterCommand(c.framed, c.esp).ms, c.ms) << AnsiToHex(c.framed) << c.esp;
  // The '%' pause also carries a log text, compared exactly here.
  EXPECT_STREQ(UsbDelayAfterCommand(B({0x02, 0x85, '%'}), false).logText,
               "QX_UsbThread.SendCommandIntern: NVS access -> delay next command");
}

// The password of the configuration block never shows in a command's hex,
// whichever way the block is written.
TEST(UsbWire, CommandHexMasksThePassword) {
  // An 80-byte configuration block with marker bytes in its last four positions, offsets 76 to 79,
  // where the password sits.
  std::string block(80, '\x11');
  block.replace(76, 4, B({0xDE, 0xAD, 0xBE, 0xEF}));

  const std::string blockWrite = Framed(B({0x85, 0x22}) + block);
  EXPECT_EQ(RedactedCommandHex(blockWrite, 1), RedactedCommandHex(blockWrite, 1));
  // The second argument counts the length bytes in front of the command: 1 for a framed command, 0
  // for a bare one.
  EXPECT_EQ(RedactedCommandHex(blockWrite, 1).find("DEADBEEF"), std::string::npos);

  // The older firmware's way: a memory write into the block's RAM image.
  const std::string ramWrite = Framed(B({0x85, 0x20, 0x30, 0x07, 0xF0, 0x00}) + block);
  const std::string hex = RedactedCommandHex(ramWrite, 1);
  // Traced: 1 length byte, 6 header bytes ($85 $20 and the address $3007F000) and block bytes 0 to
  // 75 stay in clear. Everything from the password on becomes kRedactionMask.
  EXPECT_EQ(hex, AnsiToHex(ramWrite.substr(0, 1 + 6 + 76)) + kRedactionMask);
  // Part of the password in a short write.
  const std::string partial = B({0x85, 0x20, 0x30, 0x07, 0xF0, 0x4A, 0x01, 0x02, 0xDE, 0xAD});
  // The address $3007F04A lies 74 bytes into the image, so data bytes $01 $02 at offsets 74 and 75
  // show. The mask starts at 76, just after 6 header bytes plus 2.
  EXPECT_EQ(RedactedCommandHex(partial, 0), AnsiToHex(partial.substr(0, 8)) + kRedactionMask);
  // Elsewhere in memory nothing is masked.
  const std::string code = B({0x85, 0x20, 0x30, 0x00, 0x40, 0x00, 0xDE, 0xAD, 0xBE, 0xEF});
  EXPECT_EQ(RedactedCommandHex(code, 0), AnsiToHex(code));
  // The store write of the ESP password and the login.
  EXPECT_EQ(RedactedCommandHex(Framed(B({0x85, 0x25, 'i', 0x01, 0xDE, 0xAD, 0xBE, 0xEF})), 1), "0885256901" + std::string(kRedactionMask));
  // Truncated commands are safe.
  EXPECT_EQ(RedactedCommandHex(B({0x85, 0x20, 0x30}), 0), "852030");
  EXPECT_EQ(RedactedCommandHex("", 0), "");
}

// Traced: address $0007F000 with count 80 reaches the password at 76, giving offset 76 and count
// 4. Count 76 stops before it. Start $0007F04E is already at 78, so offset 0 and count 2. The RAM
// image at $3007F040 starts 64 bytes into the block, giving offset 12 and count 4. The ESP store
// read 'i' 1 is secret as a whole (npos); key 2 is not.
TEST(UsbWire, SecretBytesOfToolsAnswers) {
  struct {
    std::string command;
    bool secret;
    size_t offset, count;
  } cases[] = {
      {B({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 80}), true, 76, 4},
      {B({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 76}), false, 0, 0},  // the configuration read stops before it
      {B({0x85, 0x40, 0x00, 0x07, 0xF0, 0x4E, 16}), true, 0, 2},
      {B({0x85, 0x40, 0x30, 0x07, 0xF0, 0x40, 16}), true, 12, 4},  // its RAM image
      {B({0x85, 0x40, 0x20, 0x00, 0xF6, 0x14, 4}), false, 0, 0},
      {B({0x85, 0x45, 'i', 0x01}), true, 0, std::string::npos},
      {B({0x85, 0x45, 'i', 0x02}), false, 0, 0},
      {B({0x85, 0x40, 0x00}), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AnsiToHex(c.command));
    const auto r = ToolsAnswerSecret(c.command);
    ASSERT_EQ(r.has_value(), c.secret);
    if (r) {
      EXPECT_EQ(r->offset, c.offset);
      EXPECT_EQ(r->count, c.count);
    }
  }
  std::string answer(80, '\x22');
  answer.replace(76, 4, B({0xDE, 0xAD, 0xBE, 0xEF}));
  // Bytes before the range show as hex and the range is replaced by the mask. With an npos count
  // from offset 0 the whole answer is masked, and with no range nothing is.
  EXPECT_EQ(RedactedToolsAnswerHex(answer, TSecretRange{76, 4}), AnsiToHex(answer.substr(0, 76)) + kRedactionMask);
  EXPECT_EQ(RedactedToolsAnswerHex(B({0xDE, 0xAD}), TSecretRange{0, std::string::npos}), kRedactionMask);
  EXPECT_EQ(RedactedToolsAnswerHex(B({0x01}), std::nullopt), "01");
}

TEST(UsbWire, DeviceTextsCannotBreakALogLine) {
  EXPECT_EQ(UsbLogText("1A2B_Lab3"), "1A2B_Lab3");
  // CR, LF, NUL and $7F become \xNN escapes, so device text cannot split or end a log line.
  EXPECT_EQ(UsbLogText(std::string("a\r\nb\x00\x7F", 6)), "a\\x0D\\x0Ab\\x00\\x7F");
  EXPECT_EQ(UsbLogText("Zähler"), "Zähler");  // UTF-8 from sysfs passes
}

// The legacy frame is built two ways and must match byte for byte. Up to 16 trailing bytes still
// match and 15 do not. Changing byte 3 from $FA to $FB, or the text's letter case, breaks the
// match.
TEST(UsbWire, TooManyUsersAnswer) {
  const std::string answer = B({0x00, 0x13, 0x7F, 0xFA, 0x54, 0x6F, 0x6F, 0x20, 0x4D, 0x61, 0x6E,
                                0x79, 0x20, 0x55, 0x73, 0x65, 0x72, 0x73, 0x21, 0x3A, 0xBF});
  EXPECT_EQ(answer, testsupport::LegacyFrames({B({0x7F, 0xFA}) + "Too Many Users!"}));
  EXPECT_TRUE(IsTooManyUsersAnswer(answer));
  EXPECT_TRUE(IsTooManyUsersAnswer(answer + std::string(16, '\x01')));
  EXPECT_FALSE(IsTooManyUsersAnswer(answer + std::string(15, '\x01')));
  std::string other = answer;
  other[3] = '\xFB';
  EXPECT_FALSE(IsTooManyUsersAnswer(other));
  std::string text = answer;
  text.replace(4, 8, "Too many");
  EXPECT_FALSE(IsTooManyUsersAnswer(text));
}

// Both the 'q' frame and the NVS frame carry length byte 4 and payload 34 12 00 00, read
// little-endian as $1234. With only two payload bytes, or none, the call fails and leaves word as
// it was (7 stays 7).
TEST(UsbWire, HardFeatureWordNeedsFourPayloadBytes) {
  const std::string q = B({0x5A, 0x45, 0x42, 0x32, 0x71, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x06, 0x00, 0x00, 0x2B, 0x04, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00});
  TESPFrame f;
  ASSERT_TRUE(ESPFrameFromAnsi(f, q, false));
  uint32_t word = 0;
  ASSERT_TRUE(EspHardFeatureWord(f, word));
  EXPECT_EQ(word, 0x1234u);

  const std::string nvs = B({0x5A, 0x45, 0x42, 0x32, 0x78, 0x01, 0x69, 0x05, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0xBC, 0x04, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(ESPFrameFromAnsi(f, nvs, false));
  word = 0;
  ASSERT_TRUE(EspHardFeatureWord(f, word));
  EXPECT_EQ(word, 0x1234u);

  // A length byte of 2: only two payload bytes.
  ASSERT_TRUE(ESPFrameFromAnsi(f, testsupport::EspToolsTextFrame(B({0x34, 0x12})).bytes(), false));
  word = 7;
  EXPECT_FALSE(EspHardFeatureWord(f, word));
  EXPECT_EQ(word, 7u);
  // No payload at all.
  testsupport::EspFrame empty;
  empty.type = 'q';
  ASSERT_TRUE(ESPFrameFromAnsi(f, empty.bytes(), false));
  EXPECT_FALSE(EspHardFeatureWord(f, word));
}

TEST(UsbWire, SecretEspFramesAreMaskedInLogs) {
  TESPFrame f;
  ASSERT_TRUE(ESPFrameFromAnsi(f, testsupport::EspNvsFrame('i', 1, B({0xDE, 0xAD, 0xBE, 0xEF})).bytes(), false));
  EXPECT_TRUE(EspFrameIsSecret(f));
  // Both log paths must hide the value in either byte order and must show the mask instead.
  for (const std::string& s : {EspFrameLogText(f, false, false), EspFrameLogLine(f, false)}) {
    EXPECT_EQ(s.find("DEADBEEF"), std::string::npos) << s;
    EXPECT_EQ(s.find("EFBEADDE"), std::string::npos) << s;
    EXPECT_NE(s.find(kRedactionMask), std::string::npos) << s;
  }
  ASSERT_TRUE(ESPFrameFromAnsi(f, testsupport::EspToolsTextFrame(B({0xDE, 0xAD, 0xBE, 0xEF})).bytes(), false));
  EXPECT_FALSE(EspFrameIsSecret(f));
  // A non-secret tools text shows in clear unless the caller's last flag asks for masking.
  EXPECT_NE(EspFrameLogLine(f, false).find("DEADBEEF"), std::string::npos);
  EXPECT_EQ(EspFrameLogLine(f, true).find("DEADBEEF"), std::string::npos);
  EXPECT_EQ(EspFrameLogText(f, false, true).find("DEADBEEF"), std::string::npos);
  ASSERT_TRUE(ESPFrameFromAnsi(f, testsupport::EspHardFeatureFrame(0x1234).bytes(), false));
  EXPECT_FALSE(EspFrameIsSecret(f));
}

// Each EspCutFrame result tells the caller what to do with the front of the buffer: a whole frame
// of size bytes, wait for need bytes, or drop drop bytes.
TEST(UsbWire, CuttingAnEspStream) {
  testsupport::EspFrameChain chain(1);
  const std::string a = chain.append(testsupport::EspDataFrame(0x16, {1.0}));
  const std::string b = chain.append(testsupport::EspCounterFrame(7));

  // Two frames: the first, then (after it is removed) the second.
  TEspCut cut = EspCutFrame(a + b, false);
  ASSERT_EQ(cut.kind, TEspCutKind::Frame);
  EXPECT_EQ(cut.size, a.size());
  cut = EspCutFrame(b, false);
  ASSERT_EQ(cut.kind, TEspCutKind::Frame);
  EXPECT_EQ(cut.frame.Flags, 7u);

  // Half a frame waits for the rest; a cut header too.
  cut = EspCutFrame(a.substr(0, 20), false);
  EXPECT_EQ(cut.kind, TEspCutKind::NeedMore);
  EXPECT_EQ(cut.need, a.size());
  cut = EspCutFrame(a.substr(0, 10), false);
  EXPECT_EQ(cut.kind, TEspCutKind::NeedMore);
  EXPECT_EQ(cut.need, 16u);

  // Garbage before the magic is skipped; garbage without one is dropped,
  // except a tail that may begin the next magic.
  cut = EspCutFrame("xyz" + a, false);
  EXPECT_EQ(cut.kind, TEspCutKind::SkipToMagic);
  EXPECT_EQ(cut.drop, 3u);
  // "garbageZE" is 9 bytes; only 7 are dropped, keeping "ZE" as a possible start of the next
  // magic. "ZEB" alone just waits.
  cut = EspCutFrame("garbageZE", false);
  EXPECT_EQ(cut.kind, TEspCutKind::NoMagic);
  EXPECT_EQ(cut.drop, 7u);
  cut = EspCutFrame("ZEB", false);
  EXPECT_EQ(cut.kind, TEspCutKind::NeedMore);
  cut = EspCutFrame("garbage", false);
  EXPECT_EQ(cut.kind, TEspCutKind::NoMagic);
  EXPECT_EQ(cut.drop, 7u);

  // A ValueCount above 24 is a bad header, never a read past the data.
  testsupport::EspFrame big;
  big.valueCount = 25;
  // The 16-byte bad header is dropped and the valid frame after it is left for the next call.
  cut = EspCutFrame(big.bytes() + a, false);
  EXPECT_EQ(cut.kind, TEspCutKind::BadHeader);
  EXPECT_EQ(cut.drop, 16u);

  // After a reopen the device may repeat the start of a header.
  const std::string doubled = a.substr(0, 8) + a;
  // The reopen flag enables this check: the repeated first 8 header bytes are dropped.
  EXPECT_EQ(EspCutFrame(doubled, true).kind, TEspCutKind::DoubledHeader);
  EXPECT_EQ(EspCutFrame(doubled, true).drop, 8u);
  // ... or a frame that swallowed the next one's start.
  testsupport::EspFrame swallowing = testsupport::EspDataFrame(0x16, {1.0, 2.0});
  swallowing.payload = std::string(8, '\0') + "ZEB2xxxx";
  // The magic sits 8 bytes into the payload, at value index 2. The drop of 24 is the 16-byte
  // header plus those 8 bytes. Without the reopen flag the same bytes cut as an ordinary frame.
  cut = EspCutFrame(swallowing.bytes(), true);
  EXPECT_EQ(cut.kind, TEspCutKind::MagicInValues);
  EXPECT_EQ(cut.valueIndex, 2);
  EXPECT_EQ(cut.drop, 24u);
  EXPECT_EQ(EspCutFrame(swallowing.bytes(), false).kind, TEspCutKind::Frame);
}

// The command that asks a reopened device to resume, the first rule that
// applies winning.
TEST(UsbWire, ResumeCommandAfterAReopen) {
  // Which rule wins, as the rows show: reconnected beats a repeat address, the ESP slave rule,
  // seconds, tools and start. Start takes the assigned slot before the asked one. Slot bytes are
  // the slot minus one after $BE, e.g. assigned 2 gives $01 and asked 3 gives $02.
  struct Case {
    const char* name;
    TUsbResumeState st;
    TUsbResumeRule rule;
    std::string command;
  };
  // The default receivedSec of 0 keeps the seconds rule out. Firmware 70 picks 't' plus slot minus
  // one ('u' for slot 2, 'w' for slot 4, 't' with no slot). Firmware 63 uses 's'. The ESP owner
  // uses $04 's' with no $85.
  auto cf = [](uint32_t addr, int fw, uint8_t cf, uint32_t sec = 0) {
    TUsbResumeState s;
    s.repeatAddr = addr;
    s.firmware = fw;
    s.cfUserID = cf;
    s.receivedSec = sec;
    return s;
  };
  // Applies change to a copy of s, so one base state can be varied per row.
  auto with = [](TUsbResumeState s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"ColdFire fw 70 slot 2", cf(0x00012345, 70, 2), TUsbResumeRule::RepeatAddress,
       B({0x85, 'u', 0x00, 0x01, 0x23, 0x45})},
      {"ColdFire fw 70 slot 1", cf(0x00012345, 70, 1), TUsbResumeRule::RepeatAddress,
       B({0x85, 't', 0x00, 0x01, 0x23, 0x45})},
      {"ColdFire fw 70 slot 4", cf(0x30012345, 70, 4), TUsbResumeRule::RepeatAddress,
       B({0x85, 'w', 0x30, 0x01, 0x23, 0x45})},
      {"ColdFire fw 70 no slot", cf(0x00012345, 70, 255), TUsbResumeRule::RepeatAddress,
       B({0x85, 't', 0x00, 0x01, 0x23, 0x45})},
      {"ColdFire fw 63", cf(0x00012345, 63, 3), TUsbResumeRule::RepeatAddress, B({0x85, 's', 0x00, 0x01, 0x23, 0x45})},
      {"ESP owner", with(cf(0x0001A2B4, 114, 1), [](auto& s) { s.peer = ptESP; }), TUsbResumeRule::RepeatAddress,
       B({0x04, 's', 0x00, 0x01, 0xA2, 0xB4})},
      {"ESP slave", with(cf(0x0001A2B4, 114, 2, 7), [](auto& s) { s.peer = ptESP; s.slave = true; }),
       TUsbResumeRule::EspSlave, ""},
      {"seconds", cf(0, 70, 1, 0x1234), TUsbResumeRule::Seconds, B({0x85, 'r', 0x34})},
      {"ESP seconds do not count", with(cf(0, 114, 1, 0x1234), [](auto& s) { s.peer = ptESP; }),
       TUsbResumeRule::Start, B({0xBE, 0x00})},
      {"tools", with(cf(0, 70, 255), [](auto& s) { s.tools = true; }), TUsbResumeRule::Tools, B({0x85, 0x10})},
      {"start, assigned slot", cf(0, 70, 2), TUsbResumeRule::Start, B({0xBE, 0x01})},
      {"start, asked slot", with(cf(0, 70, 255), [](auto& s) { s.userID = 3; }), TUsbResumeRule::Start, B({0xBE, 0x02})},
      {"start, no slot", cf(0, 70, 255), TUsbResumeRule::Start, B({0xBE})},
      // Reconnected beats everything; with no slot ever assigned it is the
      // plain start, never $BE $FE.
      {"reconnected", with(cf(0x00012345, 70, 255, 9), [](auto& s) { s.reconnected = true; }),
       TUsbResumeRule::Reconnected, B({0xBE})},
      {"reconnected slot 3", with(cf(0x00012345, 70, 3, 9), [](auto& s) { s.reconnected = true; }),
       TUsbResumeRule::Reconnected, B({0xBE, 0x02})},
      {"HID start", with(cf(0, 70, 255), [](auto& s) { s.devType = QX_HID; }), TUsbResumeRule::Start, B({0x01})},
      {"HID boot loader", with(cf(0, 70, 255), [](auto& s) { s.devType = QX_HID; s.bootLoader = true; }),
       TUsbResumeRule::Start, ""},
      {"HID seconds", with(cf(0, 70, 255, 0x105), [](auto& s) { s.devType = QX_HID; }), TUsbResumeRule::Seconds,
       B({0x85, 'r', 0x05})},
  };
  // Seconds send only the low byte: $1234 gives $34 and $105 gives $05. On ESP the seconds are
  // ignored and the plain start is used instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TUsbResume r = UsbResumeCommand(c.st);
    EXPECT_EQ(r.rule, c.rule);
    EXPECT_EQ(AnsiToHex(r.command), AnsiToHex(c.command));
  }
}
