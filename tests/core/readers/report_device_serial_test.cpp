// The serial reader against a scripted ColdFire device on the line: frame
// answers, the command echo exchange, silence and write failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/readers/report_device.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_serial_peer.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::HexBytes;
using testsupport::SerialFrame;

// The payload has a zero byte inside, so it is built with an explicit length of 3; built from the
// literal alone, the string would stop at that \x00.
const std::string kPayload("\x10\x00\x2A", 3);
// This payload differs from kPayload, so a test can tell which of two queued frames a call
// delivered.
const std::string kPayload2("\x11\x22\x33\x44", 4);

// Each test gets its own fake clock, log capture, scripted peer and reader. Nothing carries over
// from one test to the next, so hostBytes() starts empty in each.
class SerialReader : public ::testing::Test {
 protected:
  SerialReader() {
    // The peer gets the fake clock and the capture's log id, so read time-outs follow clk and the
    // reader's log lines land in log.
    peer = testsupport::MakeFakeSerialPeer(&clk.get(), log.id());
    reader = std::make_unique<TQX_ReportDevice>(peer);
  }
  // Each call overwrites data. When no frame is taken, data comes back empty while the result is
  // still QX_No_Err.
  TQX_Result call() { return reader->DeviceGetReport(data); }
  // SendCommand takes a non-const string and may replace it with error text, so the caller's
  // command is copied first. ASSERT_EQ inside this void helper ends only the helper, not the test.
  void send(const std::string& cmd) {
    std::string c = cmd;
    ASSERT_EQ(reader->SendCommand(c), QX_No_Err);
  }

  testsupport::ScopedFakeClock clk;
  testsupport::LogCapture log;
  std::shared_ptr<testsupport::FakeSerialPeer> peer;
  std::unique_ptr<TQX_ReportDevice> reader;
  std::string data;
};

// Pins the helper's wire form byte for byte, since the other tests build their frames with
// SerialFrame. The second case covers a payload byte BE and the other end byte, BD.
TEST_F(SerialReader, BuilderMakesTheWireBytes) {
  EXPECT_EQ(SerialFrame(kPayload), HexBytes("05 10 00 2A C1 BF"));
  EXPECT_EQ(SerialFrame(std::string("\x70\xBE", 2), 0xBD), HexBytes("04 70 BC C2 CE BD"));
}

// A frame that checks out is answered with its own end byte, BF here, instead of a separate
// acknowledge. The peer counts one report, and the reader stays in data mode.
TEST_F(SerialReader, GoodFrameIsAcknowledgedWithItsEndByte) {
  peer->queueFrame(HexBytes("05 10 00 2A C1 BF"));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, kPayload);
  EXPECT_EQ(peer->hostBytes(), "\xBF");
  EXPECT_EQ(peer->ReportCounter(), 1u);
  EXPECT_EQ(reader->RxMode(), rxData);
}

// Every value from BC to BF appears in the payload and still comes back unchanged. The answer
// follows the frame's end byte, BD.
TEST_F(SerialReader, EscapedBytesAndTheOtherEndByte) {
  const std::string payload("\x70\xBC\xBD\xBE\xBF", 5);
  peer->queueFrame(SerialFrame(payload, 0xBD));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, payload);
  EXPECT_EQ(peer->hostBytes(), "\xBD");
}

// Only the fifth byte differs from the good frame, C2 instead of C1, which is the ChkClaimed=194
// in the log. The frame is answered with BE, BF with bit 0 cleared, and the call yields no data
// but no error either.
TEST_F(SerialReader, BadChecksumIsRejectedAndTheRepeatIsRead) {
  peer->queueFrame(HexBytes("05 10 00 2A C2 BF"));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(peer->hostBytes(), "\xBE");
  EXPECT_EQ(peer->rejects(), 1);
  EXPECT_TRUE(
      log.has("ERROR: TQX_ReportDevice[0].SerialGetReport LEN or CHK error: LenFound=5 LenClaimed=5 "
              "ChkFound=1 ChkClaimed=194"));
  EXPECT_EQ(call(), QX_No_Err);  // the device sends the same (bad) frame again
  EXPECT_EQ(data, "");
  EXPECT_EQ(peer->rejects(), 2);
}

// A frame ending in BD is rejected with BC. This matches the BF→BE reject above: each reject
// answer is the end byte with bit 0 cleared.
TEST_F(SerialReader, WrongLengthIsRejected) {
  peer->queueFrame(HexBytes("06 10 00 2A C0 BD"));  // claims 6, has 5; sum 0
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(peer->hostBytes(), "\xBC");
}

// The peer repeats BF as though the acknowledge was lost. The reader sends its last answer, BF,
// again and then acknowledges the next frame, three BF in all.
TEST_F(SerialReader, RepeatedEndByteGetsTheLastAnswerAgain) {
  peer->queueFrame(SerialFrame(kPayload));
  call();
  peer->sendRaw("\xBF");  // it missed our acknowledge
  peer->queueFrame(SerialFrame(kPayload2));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, kPayload2);
  EXPECT_EQ(peer->hostBytes(), "\xBF\xBF\xBF");
}

// No end byte has been seen yet, so BD is not the last one. It is answered with BD & ~1 = BC.
TEST_F(SerialReader, StrayEndByteIsAnsweredWithBitZeroCleared) {
  peer->sendRaw("\xBD");  // not the last end byte ($FF at the start)
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(peer->hostBytes(), "\xBC");
}

// A BE that turns up mid-frame fails the call with QX_Err_BadFormat. The error text is returned in
// data and logged with the ### marker.
TEST_F(SerialReader, IllegalBeKeepsTheCollection) {
  peer->sendRaw(HexBytes("05 10 BE"));
  EXPECT_EQ(call(), QX_Err_BadFormat);
  EXPECT_EQ(data, "SerialGetReport: received illegal $BE");
  EXPECT_TRUE(log.has("ERROR: ### SerialGetReport: received illegal $BE"));
}

// The limit is 260 bytes. Bytes 261 to 300 each log one line, 300 - 260 = 40, starting with the
// count 261. The frame is then rejected with BE.
TEST_F(SerialReader, OverlongFrameIsCutAndRejected) {
  peer->sendRaw(std::string(300, '\x01') + "\xBF");
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(peer->hostBytes(), "\xBE");
  EXPECT_EQ(log.count("SerialGetReport too many bytes received: "), 40);
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].SerialGetReport too many bytes received: 261, maximal length: 260"));
}

// Three bytes of a frame, then six silent reads of 200 ms each. The partial frame is dropped and a
// single BC goes out, counted as one wake-up. After that, a whole frame reads normally.
TEST_F(SerialReader, SilenceDropsThePartialFrameAndWakesTheDeviceOnce) {
  peer->sendRaw(HexBytes("05 10 00"));
  // Each empty read lets the read time-out (200 ms) pass.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(peer->hostBytes(), "\xBC");
  EXPECT_EQ(peer->wakeUps(), 1);
  peer->queueFrame(SerialFrame(kPayload));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, kPayload);
}

// frameEnd is the end byte of the frame the command rides on. bufferCleared is what
// SerialBufferCleared() must report after the exchange.
struct EchoCase {
  const char* name;
  std::string command;
  uint8_t frameEnd;
  bool bufferCleared;
};

// For each case, the first call reads a frame and sends the command's first byte in place of the
// acknowledge, which moves the reader to rxCommand. The second call finishes the echo exchange,
// sends the end byte and returns to rxData.
TEST_F(SerialReader, CommandRidesOnTheNextFrameByteByByte) {
  const EchoCase cases[] = {
      {"tools command", std::string("\x85\x10", 2), 0xBF, false},
      {"stream command", std::string("\x81", 1), 0xBF, true},
      {"plain command", std::string("\x10\x20\x30", 3), 0xBD, false},
      {"end byte inside", std::string("\x10\xBF\x20", 3), 0xBF, false},
      {"other end byte inside", std::string("\x90\x01\xBD\xBD", 4), 0xBD, true},
      {"ends with the end byte", std::string("\x10\x20\xBF", 3), 0xBF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer and reader per case, so host bytes, echoed commands and pending counts start
    // from zero.
    peer = testsupport::MakeFakeSerialPeer(&clk.get());
    reader = std::make_unique<TQX_ReportDevice>(peer);
    send(c.command);
    EXPECT_EQ(reader->PendingCmdsCount(), 1u);
    peer->expectCommand(c.command.size());
    peer->queueFrame(SerialFrame(kPayload, c.frameEnd));
    EXPECT_EQ(call(), QX_No_Err);
    EXPECT_EQ(data, kPayload);
    EXPECT_EQ(peer->hostBytes(), c.command.substr(0, 1));  // first byte in place of the acknowledge
    EXPECT_EQ(reader->RxMode(), rxCommand);
    EXPECT_EQ(call(), QX_No_Err);  // the echo exchange
    EXPECT_EQ(data, "");
    EXPECT_EQ(reader->RxMode(), rxData);
    // The whole command goes out and then the frame's end byte. For "plain command" that is 10 20
    // 30 BD.
    EXPECT_EQ(peer->hostBytes(), c.command + static_cast<char>(c.frameEnd));
    EXPECT_EQ(peer->commands(), std::vector<std::string>{c.command});
    // The table expects the flag only for the cases whose command starts with 81 or 90.
    EXPECT_EQ(reader->SerialBufferCleared(), c.bufferCleared);
    EXPECT_FALSE(reader->SerialBufferCleared());  // read-and-clear
    EXPECT_EQ(reader->PendingCmdsCount(), 0u);
    peer->queueFrame(SerialFrame(kPayload2, c.frameEnd));
    EXPECT_EQ(call(), QX_No_Err);
    EXPECT_EQ(data, kPayload2);
  }
}

// While echoes are held, the reader stays in rxCommand across calls. Only the first byte, 85, has
// left, until the echo arrives.
TEST_F(SerialReader, EchoExchangeSpansCallsWhenTheEchoIsSlow) {
  send(std::string("\x85\x10", 2));
  peer->expectCommand(2);
  peer->holdEchoes(true);
  peer->queueFrame(SerialFrame(kPayload));
  call();
  EXPECT_EQ(call(), QX_No_Err);  // no echo yet
  EXPECT_EQ(reader->RxMode(), rxCommand);
  // A repeated BF during the exchange is logged as an ignored end byte and is not taken as an
  // echo.
  peer->sendRaw("\xBF");  // the device repeats its end byte: not an echo
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_TRUE(log.has("ProcessCommandSerial Ignore LastEOL [BF]"));
  EXPECT_EQ(reader->RxMode(), rxCommand);
  EXPECT_EQ(peer->hostBytes(), "\x85");
  peer->holdEchoes(false);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(reader->RxMode(), rxData);
  EXPECT_EQ(peer->hostBytes(), std::string("\x85\x10\xBF", 3));
}

// corruptEcho(0, 0x80) spoils the first echoed byte. The reader logs EchoErr{81} and sends 81
// again, so 81 81 BF goes out, yet the peer records the command once.
TEST_F(SerialReader, WrongEchoStartsTheCommandAgain) {
  send(std::string("\x81", 1));
  peer->expectCommand(1);
  peer->corruptEcho(0, 0x80);
  peer->queueFrame(SerialFrame(kPayload));
  call();
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(peer->hostBytes(), "\x81\x81\xBF");
  EXPECT_EQ(peer->commands(), std::vector<std::string>{std::string("\x81", 1)});
  EXPECT_TRUE(log.has("ERROR:  EchoErr->{81}"));
}

// The window is 50 ms. With peer type ptUnknown, the window ends by time alone, so the first frame
// is only acknowledged. After 100 ms, the next frame's acknowledge slot carries the command byte
// 12.
TEST_F(SerialReader, CommandWaitsWhileTheDelayWindowRuns) {
  peer->SetDelayNextCmdMs(50);
  send(std::string("\x12", 1));
  peer->setPeerType(ptUnknown);  // the window ends by time alone
  peer->queueFrame(SerialFrame(kPayload));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(peer->hostBytes(), "\xBF");  // acknowledged: the command still waits
  EXPECT_EQ(reader->RxMode(), rxData);
  clk->advance(100);
  peer->expectCommand(1);
  peer->queueFrame(SerialFrame(kPayload2));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(peer->hostBytes(), "\xBF\x12");
}

// For a ColdFire peer, the delay reads 1 once the time has passed, meaning the window is still
// open. The report y 01, whose first byte is 0x79, hence 7901, resets it to 0.
TEST_F(SerialReader, ReportSevenNineZeroOneEndsTheWindow) {
  peer->SetDelayNextCmdMs(50);
  clk->advance(100);
  EXPECT_EQ(peer->GetDelayNextCmdMs(), 1u);  // ColdFire: waits for the report
  peer->queueFrame(SerialFrame(std::string("y\x01", 2)));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(peer->GetDelayNextCmdMs(), 0u);
  EXPECT_TRUE(log.has("TQX_ReportDevice[0].SerialGetReport 7901 -> reset cmd delay"));
}

// A failed write of the first command byte returns the peer's error code and text. It clears the
// peer's error, keeps the command queued and leaves data mode. The next frame after the repeated
// BF then carries 85 10 BF.
TEST_F(SerialReader, FailedFirstCommandByteKeepsTheCommand) {
  send(std::string("\x85\x10", 2));
  peer->failNextWrites(1, {.setsError = true, .code = QX_Err_DataTransferInterrupted, .message = "line down"});
  peer->queueFrame(SerialFrame(kPayload));
  EXPECT_EQ(call(), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(data, "line down");
  EXPECT_EQ(reader->RxMode(), rxData);
  EXPECT_EQ(reader->PendingCmdsCount(), 1u);
  EXPECT_EQ(peer->ErrorCode(), QX_No_Err);
  EXPECT_TRUE(log.has("ERROR: TQX_ReportDevice[0].SerialGetReport Cmd[1] 8510"));

  // The device repeats its end byte; the frame is acknowledged and the
  // command rides on the next one.
  peer->sendRaw("\xBF");
  peer->expectCommand(2);
  peer->queueFrame(SerialFrame(kPayload2));
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(data, kPayload2);
  EXPECT_EQ(call(), QX_No_Err);
  EXPECT_EQ(peer->hostBytes(), std::string("\xBF\x85\x10\xBF", 4));
  EXPECT_EQ(peer->commands(), std::vector<std::string>{std::string("\x85\x10", 2)});
}

// A failed acknowledge write with no error recorded on the peer becomes QX_WriteError.
TEST_F(SerialReader, FailedAcknowledgeIsAWriteError) {
  peer->failNextWrites(1, {.setsError = false});
  peer->queueFrame(SerialFrame(kPayload));
  EXPECT_EQ(call(), QX_WriteError);
}

// The command is 85 12 plus 8 secret bytes, 10 in all. The log may show only the masked
// 8512<hidden>, never a secret byte in {cs..} or [..] form, nor its hex run.
TEST_F(SerialReader, LoginBytesNeverReachTheLog) {
  const std::string secret = HexBytes("A1 B2 C3 D4 E5 F6 07 18");
  send(std::string("\x85\x12", 2) + secret);
  peer->expectCommand(10);
  peer->queueFrame(SerialFrame(kPayload));
  call();
  call();
  EXPECT_EQ(peer->commands().size(), 1u);
  for (const std::string& text : log.texts()) {
    for (size_t i = 0; i < secret.size(); ++i) {
      const std::string hex = AnsiToHex(secret.substr(i, 1));
      EXPECT_EQ(text.find("{cs" + hex + "}"), std::string::npos) << text;
      EXPECT_EQ(text.find("[" + hex + "]"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("A1B2C3D4"), std::string::npos) << text;
  }
  EXPECT_GE(log.count("8512<hidden>"), 1);
}

}  // namespace
