// Frames taken in one ring step (as the USB and network transports do) give
// the same reports, errors, log lines and ring contents as frames made of
// the single peeks and reads, for every stream, however it is cut.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/byte_string.h"
#include "core/frames/legacy_frame.h"
#include "core/readers/report_device.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/frame_builders.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::HexBytes;

// What a reader made of a stream: every call's result and report, the log
// and what was left in the ring.
struct Outcome {
  std::vector<std::string> calls;
  std::vector<std::string> log;
  uint32_t left = 0;
  int endTakes = 0;
};

// The stream in pieces; after each piece the reader is called until it
// gives nothing for two calls in a row.
using Pieces = std::vector<std::string>;

Outcome RunReader(TQX_PeerType peer, bool oneStep, const Pieces& pieces) {
  testsupport::ScopedFakeClock clk;
  testsupport::LogCapture log;
  auto dev = testsupport::MakeFakeDevice(
      {.logId = log.id(), .devType = QX_CDC, .peerType = peer, .open = true, .oneStepFrames = oneStep});
  TQX_ReportDevice reader(dev);
  Outcome out;
  std::string data;
  for (const std::string& piece : pieces) {
    dev->feed(piece);
    for (int idle = 0; idle < 2;) {
      const TQX_Result r = reader.DeviceGetReport(data);
      out.calls.push_back(ResultToString(r) + ":" + StringToHex(data));
      idle = r == QX_No_Err && data.empty() ? idle + 1 : 0;
    }
  }
  out.log = log.texts();
  out.left = dev->GetBufferAmount();
  out.endTakes = dev->takesBeyondFrame();
  return out;
}

void ExpectSame(TQX_PeerType peer, const Pieces& pieces) {
  const Outcome single = RunReader(peer, false, pieces);
  const Outcome oneStep = RunReader(peer, true, pieces);
  EXPECT_EQ(oneStep.calls, single.calls);
  EXPECT_EQ(oneStep.log, single.log);
  EXPECT_EQ(oneStep.left, single.left);
  EXPECT_EQ(single.endTakes, 0);
}

// Every cut: the whole stream, byte by byte, and random pieces.
std::vector<Pieces> Cuts(const std::string& stream, unsigned seed) {
  std::vector<Pieces> cuts{{stream}};
  Pieces bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  cuts.push_back(bytes);
  std::mt19937 rng(seed);
  Pieces random;
  for (size_t pos = 0; pos < stream.size();) {
    const size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 11);
    random.push_back(stream.substr(pos, n));
    pos += n;
  }
  cuts.push_back(random);
  return cuts;
}

const std::string kWholeFrame = BuildLegacyFrame(std::string("\x10\x00\x2A", 3));
const std::string kWholeFrame2 = BuildLegacyFrame(std::string("\x11\x01\x02\x03", 4));

}  // namespace

TEST(OneStepFrames, LegacyStreamsGiveTheSameReportsAndLog) {
  const std::string long257 = std::string("\x10\x00", 2) + std::string(255, '\xBD');
  const std::string version = BuildLegacyFrame(std::string("p\x01", 2) +
                                               "VERSION CNT-90: 40 User 2 CF 2023-04-05 FPGA 7 / 1A2B3C4D");
  const struct {
    const char* name;
    std::string stream;
  } streams[] = {
      {"good frames", kWholeFrame + kWholeFrame2 + kWholeFrame},
      {"longest frame, all escaped", BuildLegacyFrame(long257) + kWholeFrame},
      {"version twice", version + kWholeFrame + version},
      {"bad sum", HexBytes("00 04 05 00 77 BF") + kWholeFrame + HexBytes("00 04 05 00 77 BF") + kWholeFrame2},
      {"illegal BE", HexBytes("00 05 10 BE 00 2D BF") + kWholeFrame},
      {"end byte inside", HexBytes("00 05 10 20 BF") + kWholeFrame + HexBytes("00 05 10 20 BF") + kWholeFrame2},
      {"dangling escape", HexBytes("00 04 10 2D BC C3 BF") + kWholeFrame},
      {"end byte missing", kWholeFrame2.substr(0, kWholeFrame2.size() - 1) + kWholeFrame},
      {"BD as end byte", kWholeFrame.substr(0, kWholeFrame.size() - 1) + "\xBD" + kWholeFrame2},
      {"garbage", HexBytes("00 04 05 00 77 11 22 33 BF") + kWholeFrame2},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    for (const Pieces& cut : Cuts(s.stream, 5)) ExpectSame(ptColdfire, cut);
  }
}

TEST(OneStepFrames, RandomBytesGiveTheSameReportsAndLog) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    std::string stream;
    for (int i = 0; i < 300; ++i) {
      const unsigned r = rng() % 8;
      // Mostly frames, some damaged, some noise.
      if (r < 4) stream += rng() % 2 ? kWholeFrame : kWholeFrame2;
      else if (r < 6) stream += static_cast<char>(0xBC + rng() % 4);
      else stream += static_cast<char>(rng());
    }
    SCOPED_TRACE(round);
    for (const Pieces& cut : Cuts(stream, static_cast<unsigned>(round))) ExpectSame(ptColdfire, cut);
  }
}

// A good frame whose end byte came with it takes both in one read; without
// it the end byte is waited for and taken by the next call, as before.
TEST(OneStepFrames, AGoodFrameTakesItsEndByteAsARead) {
  const Outcome whole = RunReader(ptColdfire, true, {kWholeFrame + kWholeFrame2});
  EXPECT_EQ(whole.endTakes, 2);
  EXPECT_EQ(whole.left, 0u);
  const Outcome cut = RunReader(ptColdfire, true, {kWholeFrame.substr(0, kWholeFrame.size() - 1), "\xBF"});
  EXPECT_EQ(cut.endTakes, 0);
  EXPECT_EQ(cut.left, 0u);
}

TEST(OneStepFrames, EspStreamsGiveTheSameReportsAndLog) {
  testsupport::EspFrameChain chain;
  std::string stream = chain.append(testsupport::EspMessageFrame(
      0x7001, "F / 1A2B3C4D 2 / FW: pre-1.14 230405 / HW: X1 / IP: 0501A8C0"));
  for (uint16_t ms = 0; ms < 200; ms += 10) stream += chain.append(testsupport::EspDataFrame(0x03, {1.5, 2.5}, ms));
  stream += chain.append(testsupport::EspCounterFrame(42));
  std::string bad = chain.append(testsupport::EspDataFrame(0x03, {1.0}, 210));
  bad[5] = 25;  // more values than a frame can have: the header is dropped
  stream += bad;
  stream += chain.append(testsupport::EspDataFrame(0x03, {3.0}, 220));
  for (const Pieces& cut : Cuts(stream, 9)) ExpectSame(ptESP, cut);
}
