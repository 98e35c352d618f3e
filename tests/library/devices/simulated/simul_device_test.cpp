// The simulated device: its report sequence paced on a fake clock, its
// commands, exact values without noise, FRAM blocks, and the reader on top.
#include "library/devices/simulated/simul_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_string.h"
#include "core/readers/report_device.h"
#include "core/frames/simul_block.h"
#include "library/devices/simulated/simul_thread.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::Eventually;
using testsupport::HexBytes;

// One block parsed from the ring: its code, its payload bytes, and whether the head marked it as a
// block of values.
struct Block {
  uint16_t code;
  std::string payload;
  bool values;
};

// Reads value i of a value block as a double stored in 8 little-endian bytes.
double ValueAt(const Block& b, size_t i) {
  uint64_t bits = 0;
  // The loop runs from byte 7 down to byte 0, so byte 0 of the value ends in the lowest 8 bits.
  // The memcpy then reuses the 64 bits as the double.
  for (int k = 7; k >= 0; --k) bits = bits << 8 | static_cast<uint8_t>(b.payload[i * 8 + static_cast<size_t>(k)]);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// The blocks in raw ring bytes; a test fails on anything else.
std::vector<Block> ParseBlocks(const std::string& raw) {
  // Head layout as read here: three 0xFB bytes, byte 3 telling value blocks from others, a
  // big-endian code in bytes 4 and 5, and a count n in byte 6. A value block carries 8n bytes and
  // any other block n bytes. For example, the first stamp FB FB FB FC 70 15 04 00 00 00 01 has
  // code 0x7015 and 4 payload bytes.
  std::vector<Block> out;
  size_t i = 0;
  // The loop stops when less than a whole head is left. The check after the loop then fails the
  // test if any bytes remain, such as a cut block.
  while (i + kSimulHeadSize <= raw.size()) {
    const bool values = static_cast<uint8_t>(raw[i + 3]) == kSimulMarkerByte;
    EXPECT_EQ(raw.substr(i, 3), std::string(3, '\xFB'));
    const size_t n = static_cast<uint8_t>(raw[i + 6]);
    const size_t len = values ? 8 * n : n;
    const uint16_t code =
        static_cast<uint16_t>(static_cast<uint8_t>(raw[i + 4]) << 8 | static_cast<uint8_t>(raw[i + 5]));
    out.push_back({code, raw.substr(i + kSimulHeadSize, len), values});
    i += kSimulHeadSize + len;
  }
  EXPECT_EQ(i, raw.size());
  return out;
}

class SimulDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this fixture's devices log into log, which is where ClosedDeviceRefusesCommands looks
    // for its lines.
    dev = std::make_shared<TQX_SimulDevice>(log.id(), 3, nullptr, true);
    std::string err;
    // The device's report thread runs only between OpenPort and ClosePort. After a close,
    // DeviceWrite logs "no thread" and ThreadWaitMs reads 0.
    ASSERT_TRUE(dev->OpenPort(err)) << err;
  }
  void TearDown() override {
    // Runs even when the test has already closed the port.
    if (dev) dev->ClosePort();
  }
  // Lets ms pass and waits until the ring holds `bytes` more bytes than it
  // held before.
  void advanceAndWait(uint32_t ms, size_t bytes) {
    // The amount is taken before the clock moves, so only bytes the thread adds for this step
    // count.
    const uint32_t before = dev->BufferAmount();
    clk->advance(ms);
    // The report thread writes after the fake clock moves, so the ring is polled rather than read
    // at once. Using >= accepts more bytes than asked for, and a timeout prints the amount found.
    ASSERT_TRUE(Eventually([&] { return dev->BufferAmount() >= before + bytes; })) << dev->BufferAmount();
  }
  // Reads everything the ring holds, which empties it, so the next advanceAndWait counts from
  // nothing.
  std::vector<Block> take() { return ParseBlocks(dev->ReceiveBuffer().ReadAnsiString(dev->BufferAmount())); }

  // The members are destroyed in reverse order, so the device and its thread go first, then the
  // log, then the clock.
  testsupport::ScopedFakeClock clk;
  testsupport::LogCapture log;
  std::shared_ptr<TQX_SimulDevice> dev;
};

// A stamp is 11 bytes: a head and the 4-byte count. An FDI block is 16 bytes: the head and the 9
// characters of " FFFFFFFE". A header block is 9 bytes: the head and 2 bytes such as 03 00.
constexpr size_t kStampBytes = 11, kFDIBytes = 16, kHeaderBytes = 9;
// For example, four channels give 7 + 32 = 39 bytes, a 32-byte payload as checked on the first
// data block.
size_t DataBytes(size_t channels) { return 7 + 8 * channels; }

TEST_F(SimulDevice, DefaultIntervalGivesAStampFirstThenStampFdiAndDataEachSecond) {
  EXPECT_EQ(dev->DevType(), QX_Simul);
  EXPECT_TRUE(dev->DemoData());
  EXPECT_GT(dev->SerialNumberValue(), 0x10000000u);
  EXPECT_EQ(dev->ThreadWaitMs(), 1000u);

  // The first second brings only the stamp with count 1. Each later second adds a stamp, an FDI
  // block and a data block.
  advanceAndWait(1000, kStampBytes);
  EXPECT_EQ(dev->ReceiveBuffer().ReadAnsiString(kStampBytes), HexBytes("FB FB FB FC 70 15 04 00 00 00 01"));

  advanceAndWait(1000, kStampBytes + kFDIBytes + DataBytes(4));
  advanceAndWait(1000, kStampBytes + kFDIBytes + DataBytes(4));
  const std::vector<Block> b = take();
  // Two seconds of three blocks each: stamp, FDI, data, stamp, FDI, data.
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[0].code, 0x7015);
  EXPECT_EQ(b[0].payload, HexBytes("00 00 00 02"));
  EXPECT_EQ(b[1].code, 0x7100);
  EXPECT_EQ(b[1].payload, " FFFFFFFE");
  EXPECT_EQ(b[2].code, 0x0900);  // mode 0, interval index 9, scrambler 0
  EXPECT_TRUE(b[2].values);
  EXPECT_EQ(b[2].payload.size(), 32u);
  EXPECT_EQ(b[3].payload, HexBytes("00 00 00 03"));
  EXPECT_EQ(b[4].payload, " FFFFFFFB");
  EXPECT_EQ(b[5].code, 0x0900);  // no header change: the interval stayed 1000 ms
}

TEST_F(SimulDevice, TenMillisecondIntervalGivesAHundredDataPerStampAndAHeaderChangeFirst) {
  advanceAndWait(1000, kStampBytes);
  take();
  ASSERT_TRUE(dev->DeviceWrite(HexBytes("23")));
  // $23 switches the report thread's wait to 10 ms.
  EXPECT_EQ(dev->ThreadWaitMs(), 10u);
  // Data at +0, +10, ... +1000 ms; the stamp before the last one.
  advanceAndWait(2000, kHeaderBytes + 101 * (kFDIBytes + DataBytes(4)) + kStampBytes);
  const std::vector<Block> b = take();
  // One header block plus 101 FDI/data pairs plus one stamp. The first FDI comes before the
  // header, and the header announces the new data code 0x0300.
  ASSERT_EQ(b.size(), 1u + 101 * 2 + 1);
  EXPECT_EQ(b[0].code, 0x7100);
  EXPECT_EQ(b[1].code, 0x7020);
  EXPECT_EQ(b[1].payload, HexBytes("03 00"));
  int dataBeforeStamp = 0;
  size_t i = 2;
  // Counts the data blocks up to the first stamp. One hundred of them, at 10 ms apiece, fill that
  // second.
  for (; i < b.size() && b[i].code != 0x7015; ++i)
    if (b[i].code == 0x0300) ++dataBeforeStamp;
  EXPECT_EQ(dataBeforeStamp, 100);
  ASSERT_LT(i, b.size());
  // The stamp counting continues from the 1 already taken, so it reads 2.
  EXPECT_EQ(b[i].payload, HexBytes("00 00 00 02"));
}

TEST_F(SimulDevice, LongIntervalSendsDataEveryNthStamp) {
  ASSERT_TRUE(dev->DeviceWrite(HexBytes("2A")));  // 2000 ms
  advanceAndWait(1000, kStampBytes);              // the first stamp
  advanceAndWait(1000, kStampBytes);
  // At 2000 ms the data comes every second stamp. The third second is the first to carry FDI,
  // header and data after its stamp.
  advanceAndWait(1000, kStampBytes + kFDIBytes + kHeaderBytes + DataBytes(4));
  const std::vector<Block> b = take();
  // The blocks are stamp, stamp, stamp, FDI, header, data. The data code becomes 0x0A00.
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[4].code, 0x7020);
  EXPECT_EQ(b[5].code, 0x0A00);
}

TEST_F(SimulDevice, RefusedCommandsKeepTheirTexts) {
  struct Case {
    std::string cmd;
    std::string message;
  };
  // The device refuses $46 and $0A, which the interpreter alone accepts. It uses texts of its own
  // for them.
  const Case cases[] = {
      {HexBytes("46"), "Unsupported command mode raw data"},
      {HexBytes("0A"), "Unsupported command 0A"},
      {HexBytes("2E"), "Unknown command 2E"},
      {HexBytes("56"), "Unsupported scrambler command 56"},
      {"", "command missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(dev->DeviceWrite(c.cmd));
    EXPECT_EQ(dev->ErrorCode(), QX_CmdIgnored);
    EXPECT_EQ(dev->ErrorMessage(), c.message);
    // Clears the error between cases, so each message is checked on its own.
    dev->QuitError();
  }
  // Accepted without effect.
  EXPECT_TRUE(dev->DeviceWrite(HexBytes("80")));
  EXPECT_TRUE(dev->DeviceWrite(HexBytes("10 01 02 03")));
}

TEST_F(SimulDevice, ClosedDeviceRefusesCommands) {
  ASSERT_TRUE(dev->ClosePort());
  EXPECT_FALSE(dev->DeviceWrite(HexBytes("23")));
  EXPECT_EQ(dev->ErrorCode(), QX_DeviceNotConnected);
  EXPECT_EQ(dev->ErrorMessage(), "SimulDevice closed");
  // The closed device logs the refused write, which does not reach any thread.
  EXPECT_TRUE(log.has("ERROR: TQX_SimulDevice.DeviceWrite: no thread"));
  dev->QuitError();
  // The closed state is reported again after QuitError, with the same message.
  EXPECT_TRUE(dev->CheckDeviceClosed());
  EXPECT_EQ(dev->ErrorMessage(), "SimulDevice closed");
  EXPECT_EQ(dev->ThreadWaitMs(), 0u);
  // A consumer reading on asks on every read; the log says it once per close.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(dev->CheckDeviceClosed());
  // A thousand queries log only one line. Reopening and closing again adds exactly one more, so
  // the count is per close.
  EXPECT_EQ(log.count("TQX_SimulDevice.CheckDeviceClosed SimulDevice closed"), 1);
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err)) << err;
  ASSERT_TRUE(dev->ClosePort());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dev->CheckDeviceClosed());
  EXPECT_EQ(log.count("TQX_SimulDevice.CheckDeviceClosed SimulDevice closed"), 2);
}

TEST_F(SimulDevice, ValuesWithoutNoiseAreExactInEveryMode) {
  dev->ConfigChannel(1, 1.0E7, 0);
  dev->ConfigChannel(2, 2.5E6, 0);
  dev->ConfigChannel(25, 1.0, 0);  // ignored
  advanceAndWait(1000, kStampBytes);
  // Three seconds after the first stamp give 1 + 3 × 3 = 10 blocks. The data blocks sit at indices
  // 3, 6 and 9.
  for (int i = 0; i < 3; ++i) advanceAndWait(1000, kStampBytes + kFDIBytes + DataBytes(4));
  std::vector<Block> b = take();
  ASSERT_EQ(b.size(), 10u);
  // Mode 0: the phase grows by exactly base / 1000 x interval per report.
  EXPECT_EQ(ValueAt(b[3], 0), 1.0E7);
  EXPECT_EQ(ValueAt(b[6], 0), 2.0E7);
  EXPECT_EQ(ValueAt(b[9], 0), 3.0E7);
  EXPECT_EQ(ValueAt(b[9], 1), 7.5E6);

  ASSERT_TRUE(dev->DeviceWrite(HexBytes("42")));  // frequency
  // A mode change brings a header block before the data: stamp, FDI, header, data.
  advanceAndWait(1000, kStampBytes + kFDIBytes + kHeaderBytes + DataBytes(4));
  b = take();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[2].code, 0x7020);
  // The high byte of the code goes from 0x09 to 0x29 here and to 0x49 in mode 4.
  EXPECT_EQ(b[2].payload, HexBytes("29 00"));
  // In frequency mode each value is base / 1000: 1.0E7 gives 1.0E4 and 2.5E6 gives 2.5E3.
  EXPECT_EQ(ValueAt(b[3], 0), 1.0E4);
  EXPECT_EQ(ValueAt(b[3], 1), 2.5E3);

  ASSERT_TRUE(dev->DeviceWrite(HexBytes("44")));  // channel 1 is 0, the others noise only
  ASSERT_TRUE(dev->DeviceWrite(HexBytes("5E")));  // scrambler 1
  ASSERT_TRUE(dev->DeviceWrite(HexBytes("32")));  // two channels
  advanceAndWait(1000, kStampBytes + kFDIBytes + kHeaderBytes + DataBytes(2));
  b = take();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[3].code, 0x4910);
  // Two channels give a 16-byte payload. Both values are exactly zero because the noise is 0.
  ASSERT_EQ(b[3].payload.size(), 16u);
  EXPECT_EQ(ValueAt(b[3], 0), 0.0);
  EXPECT_EQ(ValueAt(b[3], 1), 0.0);
}

TEST_F(SimulDevice, ChangedNoiseKeepsThePhaseOnItsCourse) {
  dev->ConfigChannel(1, 1.0E7, 0);
  advanceAndWait(1000, kStampBytes);
  advanceAndWait(1000, kStampBytes + kFDIBytes + DataBytes(4));
  advanceAndWait(1000, kStampBytes + kFDIBytes + DataBytes(4));
  take();
  // Same base and same noise, so the phase is left alone.
  dev->ConfigChannel(1, 1.0E7, 0.0);  // unchanged: nothing happens
  dev->SetNoiseSeed(7);
  dev->ConfigChannel(1, 1.0E7, 1.0E-9);  // the phase is set to base / 1000 x interval x count
  // Two reports have gone by, so each change of noise puts the phase at 1.0E7 / 1000 × 1000 × 2 =
  // 2.0E7. The next report then reads 3.0E7 as before.
  dev->ConfigChannel(1, 1.0E7, 0);
  advanceAndWait(1000, kStampBytes + kFDIBytes + DataBytes(4));
  std::vector<Block> b = take();
  EXPECT_EQ(ValueAt(b[2], 0), 3.0E7);
  dev->ConfigChannel(1, 5.0E6, 0);  // a new base starts the phase again
  advanceAndWait(1000, kStampBytes + kFDIBytes + DataBytes(4));
  b = take();
  // For example, 5.0E6 / 1000 × 1000 = 5.0E6 for the first report on the new base.
  EXPECT_EQ(ValueAt(b[2], 0), 5.0E6);
}

TEST_F(SimulDevice, FramWritesComeBackAsCalibrationAndFhrBlocks) {
  std::string data(128, '\0');
  // XOR with 0x5A gives every one of the 128 bytes a different value.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i ^ 0x5A);
  ASSERT_TRUE(dev->DeviceWrite(std::string("\x85#", 2) + CardinalToBytesBE(0x7E080) + data));
  ASSERT_TRUE(dev->DeviceWrite(std::string("\x85#", 2) + CardinalToBytesBE(0x7E000) + data));
  // The write to 0x7E080 landed at offset 128 of the image.
  EXPECT_EQ(TQX_SimulDevice::FRAMImage().substr(128, 128), data);
  advanceAndWait(1000, kStampBytes);
  // After FRAM writes, the next report carries two 135-byte blocks (7 + 128) unasked, between the
  // FDI block and the data.
  advanceAndWait(1000, kStampBytes + kFDIBytes + 2 * (7 + 128) + DataBytes(4));
  std::vector<Block> b = take();
  ASSERT_EQ(b.size(), 6u);
  // The calibration block 0x7901 holds offset 0 (the write to 0x7E000). The FHR block 0x7902 holds
  // offset 128 (the write to 0x7E080).
  EXPECT_EQ(b[3].code, 0x7901);
  EXPECT_EQ(b[3].payload, data);
  EXPECT_EQ(b[4].code, 0x7902);
  EXPECT_EQ(b[4].payload, data);

  // Asked for: the FHR block the command names, the calibration on $02.
  ASSERT_TRUE(dev->DeviceWrite(HexBytes("03 03")));
  ASSERT_TRUE(dev->DeviceWrite(HexBytes("02")));
  advanceAndWait(1000, kStampBytes + kFDIBytes + 2 * (7 + 128) + DataBytes(4));
  b = take();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[2].code, 0x7901);
  EXPECT_EQ(b[3].code, 0x7902);
  // FHR block 3 is taken from offset 3 × 128 = 384.
  EXPECT_EQ(b[3].payload, TQX_SimulDevice::FRAMImage().substr(384, 128));
}

TEST_F(SimulDevice, ReaderDeliversTheReportsAndTheVersion) {
  TQX_ReportDevice reader(dev);
  std::string cmd = HexBytes("01");
  ASSERT_EQ(reader.SendCommand(cmd), QX_No_Err);  // queued: the simulator has no command list
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);  // nothing yet; the command is due
  EXPECT_EQ(reader.RxMode(), rxCommand);
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);  // the command step writes it
  EXPECT_EQ(reader.PendingCmdsCount(), 0u);
  advanceAndWait(1000, kStampBytes);
  // The version block is 7 + 29 bytes, 29 being the length of the version text.
  advanceAndWait(1000, kStampBytes + kFDIBytes + 7 + 29 + DataBytes(4));
  std::vector<std::string> reports;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(reader.DeviceGetReport(data), QX_No_Err);
    if (data.empty()) break;
    reports.push_back(data);
  }
  // The reports in order are stamp, stamp, FDI, version and data. Each report carries its two code
  // bytes before the payload.
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[3], std::string("\x70\x01", 2) + "VERSION Simulator: 3.0 221214");
  EXPECT_EQ(reader.HardFeature(), 0x4005);
  EXPECT_EQ(reader.DeviceMs(), 2000);  // time stamp 2: seconds
  // Two code bytes and four 8-byte values.
  EXPECT_EQ(reports[4].size(), 2u + 32u);
}

TEST_F(SimulDevice, CommandsFromAnotherThreadWhileReportsAreMade) {
  std::thread writer([&] {
    // The command bytes are cycled by index, so writes and channel changes run alongside the
    // report thread.
    const char cmds[] = {'\x31', '\x38', '\x30', '\x23', '\x42', '\x29', '\x3F'};
    for (int i = 0; i < 300; ++i) {
      dev->DeviceWrite(std::string(1, cmds[i % 7]));
      dev->ConfigChannel(i % 24 + 1, 1.0E6 + i, 0.01);
    }
  });
  // Fifty steps of 100 ms make five seconds of reports while the writer runs.
  for (int i = 0; i < 50; ++i) {
    clk->advance(100);
    std::this_thread::yield();
  }
  writer.join();
  // Closing first stops the thread, so the ring no longer changes while it is parsed.
  dev->ClosePort();
  // Whatever the order, every block in the ring is whole.
  ParseBlocks(dev->ReceiveBuffer().ReadAnsiString(dev->BufferAmount()));
}

TEST_F(SimulDevice, FullRingIsReportedAsAnOverflowNotDroppedSilently) {
  // Nobody reads: room is left for the first time stamp only.
  ASSERT_TRUE(
      dev->ReceiveBuffer().WriteAnsiString(std::string(dev->ReceiveBuffer().AvailableSpace() - kStampBytes, 'x')));
  // The first stamp fits exactly, and no error follows.
  advanceAndWait(1000, kStampBytes);
  EXPECT_EQ(dev->ErrorCode(), QX_No_Err);
  clk->advance(1000);
  // The next second's blocks no longer fit, and the device must set an error rather than drop them
  // silently.
  ASSERT_TRUE(Eventually([&] { return dev->ErrorCode() != QX_No_Err; }));
  EXPECT_EQ(dev->ErrorCode(), QX_Err_ReceiveBufferOverflow);
  EXPECT_EQ(dev->ErrorMessage(), "SimulDevice: receive buffer full, reports dropped");
}

TEST(SimulThread, ZeroWaitCountsAsOneMillisecond) {
  testsupport::ScopedFakeClock clk;
  auto dev = std::make_shared<TQX_SimulDevice>(-1, 0, nullptr, true);
  TQX_SimulThread thread(*dev);
  // Zero is raised to 1 ms.
  thread.SetWaitMs(0);
  EXPECT_EQ(thread.WaitMs(), 1u);
}

TEST(SimulSerialNumbers, EachDeviceTakesTheNextNumber) {
  auto a = std::make_shared<TQX_SimulDevice>(-1, 0, nullptr, true);
  auto b = std::make_shared<TQX_SimulDevice>(-1, 0, nullptr, true);
  // Serial numbers come from a counter: a device made next gets the next number.
  EXPECT_EQ(b->SerialNumberValue(), a->SerialNumberValue() + 1);
  EXPECT_GE(a->SerialNumberValue(), 0x10000001u);
}

}  // namespace
