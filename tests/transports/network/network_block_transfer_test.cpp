// The block transfer of a firmware image to an ESP device on the network.
#include <gtest/gtest.h>

#include <thread>

#include "core/ip_text.h"
#include "tests/support/fake_clock.h"
#include "tests/transports/network/net_device_fixture.h"
#include "transports/network/network_wire.h"

namespace {

using testsupport::Eventually;
using nettest::FakeNetDevice;
using nettest::RequestLog;
using Kind = FakeNetDevice::RequestKind;

// Each byte is (i*7 + i/251) & 0xFF; the i/251 term keeps bytes 256 apart from matching, so a
// piece landing at the wrong offset shows up in the compared data (e.g. i=251 gives 1758 & 0xFF =
// 222).
std::string image(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Each test starts with an ESP emulator and a device object in context-tool mode, already opened
// and settled.
class BlockTransfer : public nettest::NetDeviceTest {
 protected:
  void SetUp() override {
    NetDeviceTest::SetUp();
    dev = &esp();
    d = device(*dev);
    d->SetContextTool(true);
    openAndSettle(*d);
    // Taken after settling, so the hardware-feature read and version command that opening causes
    // are not counted against the test's own steps.
    connectionsBefore = dev->managementConnections();
    requestsBefore = dev->requestCount();
  }
  // The requests since the device was opened.
  std::vector<std::string> newRequests() const {
    auto log = RequestLog(*dev);
    // Drops the entries that were there at SetUp; this relies on the emulator's log only growing.
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(requestsBefore));
    return log;
  }
  std::string blockLogText(uint32_t len, uint32_t addr, bool crypted) const {
    return BuildBlockRequest(len, addr, crypted, ServerAddressField(IPStrToBytes("127.0.0.1"), d->ServerPort()))
        .LogText;
  }

  // sleptMs() counts only the fake clock's sleeps, so the pacing is checked without the test
  // waiting in real time.
  testsupport::ScopedFakeClock clk;  // the pacing between pieces runs on it
  FakeNetDevice* dev = nullptr;
  std::shared_ptr<TQX_NetworkDevice> d;
  int connectionsBefore = 0;
  size_t requestsBefore = 0;
};

TEST_F(BlockTransfer, AnImageGoesOutInPiecesPacedByTheDelayWindow) {
  const std::string img = image(3000);
  ASSERT_TRUE(d->BlockTransferStart(3000, 0, true)) << d->ErrorMessage();
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  int32_t sum = 0;
  // 3000 bytes cut into kBlockPieceSize pieces; the last one may be shorter. BlockSum() must equal
  // the running total after every piece.
  for (size_t at = 0; at < img.size(); at += TQX_NetworkDevice::kBlockPieceSize) {
    const std::string piece = img.substr(at, TQX_NetworkDevice::kBlockPieceSize);
    const uint64_t slept = clk->sleptMs();
    ASSERT_TRUE(d->BlockTransferContinue(piece)) << d->ErrorMessage();
    EXPECT_GE(clk->sleptMs() - slept, 20u);  // at least 20 ms after the previous step
    sum += static_cast<int32_t>(piece.size());
    EXPECT_EQ(d->BlockSum(), sum);
  }
  // While the transfer holds its connection no command goes out.
  EXPECT_FALSE(d->DeviceWrite(std::string("\x85\x10", 2)));
  EXPECT_EQ(d->ErrorCode(), QX_Err_RepeatRequest);
  EXPECT_EQ(d->ErrorMessage(), "Previous Request is running");
  ASSERT_TRUE(d->BlockTransferStop()) << d->ErrorMessage();
  // Stopping leaves no delay owed before the next command.
  EXPECT_EQ(d->GetDelayNextCmdMs(), 0u);
  ASSERT_TRUE(dev->waitForRequests(requestsBefore + 1));
  EXPECT_EQ(newRequests(), (std::vector<std::string>{"BLO 3000@0"}));
  const auto r = dev->requests().back();
  EXPECT_EQ(r.blockData, img);
  size_t total = 0;
  for (size_t n : r.blockChunks) total += n;
  EXPECT_EQ(total, 3000u);
  // The whole start, data and stop shows in the emulator's log as a single request.
  EXPECT_EQ(RequestLog(*dev).size(), requestsBefore + 1);
  // The connection is given back: commands go out again.
  EXPECT_TRUE(d->DeviceWrite(std::string("\x85\x10", 2)));
  EXPECT_TRUE(dev->violations().empty());
}

TEST_F(BlockTransfer, TheLargestBlockIsOneMebibyte) {
  // 1048577 is one byte over 2^20. The message groups digits with dots, and the unchanged
  // connection count shows nothing reached the device.
  EXPECT_FALSE(d->BlockTransferStart(1048577, 0, false));
  EXPECT_EQ(d->ErrorCode(), QX_Err_BadFormat);
  EXPECT_EQ(d->ErrorMessage(), "BLOCK too large (1.048.577)");
  EXPECT_EQ(dev->managementConnections(), connectionsBefore);  // nothing was sent
  EXPECT_FALSE(d->BlockTransferStart(0xFFFFFFFFu, 0, false));
  EXPECT_EQ(d->ErrorMessage(), "BLOCK too large (4.294.967.295)");

  const std::string img = image(1048576);
  // Exactly 2^20 bytes is accepted. Uncrypted, it is logged as BLK, with its address 0x10000 shown
  // as 65536.
  ASSERT_TRUE(d->BlockTransferStart(1048576, 0x10000, false)) << d->ErrorMessage();
  ASSERT_TRUE(d->BlockTransferContinue(img));
  ASSERT_TRUE(d->BlockTransferStop()) << d->ErrorMessage();
  ASSERT_TRUE(dev->waitForRequests(requestsBefore + 1));
  EXPECT_EQ(newRequests(), (std::vector<std::string>{"BLK 1048576@65536"}));
  EXPECT_TRUE(dev->requests().back().blockData == img);
}

TEST_F(BlockTransfer, RefusedStarts) {
  const std::string logText = blockLogText(3000, 0, true);
  const struct {
    FakeNetDevice::Reply reply;
    TQX_Result code;
    std::string message;
  } rows[] = {
      {FakeNetDevice::text("fe"), QX_Err_RepeatRequest, "Block execution denied (busy), please repeat BLOCK"},
      {FakeNetDevice::text("fe3"), QX_Err_RepeatRequest, "Block execution denied (busy), please repeat BLOCK"},
      {FakeNetDevice::text("bu"), QX_Err_RepeatRequest, "Block execution denied (busy), please repeat BLOCK"},
      {FakeNetDevice::text("xx"), QX_Err_RequestDenied, "Request " + logText + " failed: xx"},
      {FakeNetDevice::close(), QX_Err_RequestFailed, "BlockTransferStart (3000 0) failed: TCP connection closed"},
  };
  // Each row scripts the device's reply to the next block start. "fe", "fe3" and "bu" mean busy,
  // any other text is a denial, and a closed connection is a failure.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    dev->script(Kind::Block, row.reply);
    EXPECT_FALSE(d->BlockTransferStart(3000, 0, true));
    EXPECT_EQ(d->ErrorCode(), row.code);
    EXPECT_EQ(d->ErrorMessage(), row.message);
    // The connection was closed: commands go out again.
    EXPECT_TRUE(d->DeviceWrite(std::string("\x85\x10", 2)));
  }
  // After a refused start no transfer is open, so both continue and stop fail without touching the
  // device.
  EXPECT_FALSE(d->BlockTransferContinue("x"));
  EXPECT_EQ(d->ErrorCode(), QX_Err_BadFormat);
  EXPECT_EQ(d->ErrorMessage(), "Can not continue block transfer: not connected to device");
  EXPECT_FALSE(d->BlockTransferStop());
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestFailed);
  EXPECT_EQ(d->ErrorMessage(), "Blocktransfer unexpected closed connection");
}

TEST_F(BlockTransfer, TheDeviceResetsTheConnectionDuringTheData) {
  const std::string img = image(3000);
  // The emulator resets the connection once 1440 bytes have arrived, so the first piece is still
  // accepted.
  dev->setBlockResetAfter(1440);
  ASSERT_TRUE(d->BlockTransferStart(3000, 0, true));
  ASSERT_TRUE(d->BlockTransferContinue(img.substr(0, 1440)));
  ASSERT_TRUE(dev->waitForRequests(requestsBefore + 1));  // recorded once it reset
  // The reset may reach this side a moment after the emulator sent it.
  bool failed = false;
  // Up to 20 real 20 ms waits, about 400 ms, for the reset to reach this side.
  for (int i = 0; i < 20 && !failed; ++i) {
    failed = !d->BlockTransferContinue(img.substr(1440, 1440));
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestFailed);
  EXPECT_EQ(d->ErrorMessage(), "BlockTransferContinue failed: Peer closed TCP connection");
  EXPECT_FALSE(d->BlockTransferStop());
  EXPECT_EQ(d->ErrorMessage(), "Blocktransfer unexpected closed connection");
}

TEST_F(BlockTransfer, TheDeviceRefusesTheBlockAtTheEnd) {
  // The device takes all the data but refuses the block at its stop with "crc". That reply ends up
  // in the error message and in log file 1.
  dev->script(Kind::BlockStop, FakeNetDevice::text("crc"));
  ASSERT_TRUE(d->BlockTransferStart(100, 0, false));
  ASSERT_TRUE(d->BlockTransferContinue(image(100)));
  EXPECT_FALSE(d->BlockTransferStop());
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestDenied);
  EXPECT_EQ(d->ErrorMessage(), "Blocktransfer denied: crc");
  EXPECT_FALSE(d->BlockTransferContinue("x"));  // the connection is gone
  EXPECT_EQ(d->ErrorMessage(), "Can not continue block transfer: not connected to device");
  EXPECT_NE(logs.text(1).find("{stop = crc}"), std::string::npos);
}

}  // namespace
