// The ESP reader out of step: bytes at the ring's head that are no frame
// header (the rest of a frame whose first bytes someone else took, bytes
// left from before) are dropped up to the next frame the bytes vouch for,
// and every whole frame after them is read once, in order; nothing is made
// up from the dropped bytes. Named cases, then random sequences of garbage
// and whole frames written into the ring in random pieces.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/frames/esp_frame.h"
#include "core/readers/report_device.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::EspFrame;

const char kResyncVersionText[] = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 5C00007F";

EspFrame ResyncHeartbeat(uint64_t id) {
  EspFrame f;
  f.type = kEspTypeBrace;
  f.setValuesU64({id});
  return f;
}

EspFrame ResyncText(const std::string& text) {
  EspFrame f;
  f.type = kEspTypeMessage;
  f.code = 0x7F21;
  f.setText(text);
  return f;
}

// Every report a reader gives for what its ring holds now and gets from
// feed (called between reads, false when it has nothing more), in order;
// empty results are not reports.
std::vector<std::string> ReadAll(testsupport::FakeDevice& dev, TQX_ReportDevice& reader,
                                 const std::function<bool()>& feed = nullptr, int readsPerFeed = 1) {
  std::vector<std::string> out;
  std::string data;
  const auto read = [&] {
    reader.DeviceGetReport(data);
    if (!data.empty()) out.push_back(data);
    return !data.empty();
  };
  while (feed && feed())
    for (int i = 0; i < readsPerFeed; ++i) read();
  // Then until a read gives nothing with the ring empty (nothing is held
  // back then), with a bound: a reader stuck before a whole frame gives
  // nothing more.
  for (int i = 0; i < 1000; ++i)
    if (!read() && dev.BufferAmount() == 0) break;
  return out;
}

// The reports of frames read in step, one whole frame after the other, by a
// new reader on dev (its rings emptied first).
std::vector<std::string> InStep(const std::vector<std::string>& frames,
                                const std::shared_ptr<testsupport::FakeDevice>& dev) {
  dev->ReceiveBuffer().Clear();
  dev->ToolsBuffer().Clear();
  TQX_ReportDevice reader(dev);
  size_t next = 0;
  return ReadAll(*dev, reader, [&] { return next < frames.size() && dev->feed(frames[next++]); });
}

std::vector<std::string> InStep(const std::vector<std::string>& frames) {
  return InStep(frames, testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptESP, .open = true}));
}

// ---- Named cases

struct ResyncCase {
  const char* name;
  std::string garbage;
  std::vector<std::string> frames;
};

std::vector<ResyncCase> ResyncCases() {
  const std::string version = testsupport::EspMessageFrame(0x7001, kResyncVersionText).bytes();
  const std::string beat = ResyncHeartbeat(7).bytes();
  const std::string beat2 = ResyncHeartbeat(8).bytes();
  // Texts with the magic and a count a frame may have: the 24 bytes from
  // the magic on end the text's frame (the next frame follows them) but do
  // not sum to 0, or they sum to 0 but no frame follows them.
  std::string lure = std::string(kEspMagic) + "p" + std::string(1, '\x01') + "0123456789ABCDEFGH";
  const std::string badSum = ResyncText("abcdefg" + lure).bytes();
  uint8_t sum = 0;
  for (char ch : lure.substr(0, 23)) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(ch));
  lure[23] = static_cast<char>(-sum);
  const std::string sumZero = ResyncText("x" + lure + "abcdefghijklmnopqrstuvwxyz").bytes();
  return {
      {"the rest of a heartbeat, then the version", beat.substr(5), {version, beat2}},
      // The version's text has the magic twice; a count byte above 24 after each.
      {"the rest of a version, then a heartbeat", version.substr(3), {beat, beat2}},
      {"the version's text from its first magic on", version.substr(16 + 1), {beat}},
      {"a header whose count is above 24", beat.substr(0, 5) + "\x45" + beat.substr(6), {version}},
      {"random bytes shorter than a header", "\x01\x02\x03\x04\x05", {beat, version}},
      {"a magic and a plausible count in a text, a frame after it, bytes not summing to 0", badSum.substr(17),
       {beat, beat2}},
      {"a magic and a plausible count in a text, no frame after it", sumZero.substr(17), {beat, beat2}},
      {"the rest of a frame ending in the first bytes of a magic", beat.substr(3) + "ZEB", {beat2}},
      {"nothing", "", {beat, version, beat2}},
  };
}

class EspReaderOutOfStep : public ::testing::TestWithParam<bool> {
 protected:
  // The device takes frames as the USB and network rings give them (whole,
  // in one step) or through its peeks.
  std::shared_ptr<testsupport::FakeDevice> device() {
    return testsupport::MakeFakeDevice(
        {.logId = log.id(), .devType = QX_CDC, .peerType = ptESP, .open = true, .oneStepFrames = GetParam()});
  }
  testsupport::ScopedFakeClock clk;
  testsupport::LogCapture log;
};

TEST_P(EspReaderOutOfStep, NamedCasesReadEveryFrameAfterTheGarbageOnce) {
  for (const ResyncCase& c : ResyncCases()) {
    SCOPED_TRACE(c.name);
    log.mark();
    auto dev = device();
    TQX_ReportDevice reader(dev);
    std::string all = c.garbage;
    for (const auto& f : c.frames) all += f;
    ASSERT_TRUE(dev->feed(all));
    EXPECT_EQ(ReadAll(*dev, reader), InStep(c.frames));
    // One line when the reader loses its step and one when it finds it
    // again, not one per read.
    const int lost = log.count("GetESPReport invalid header dropped");
    EXPECT_EQ(lost, c.garbage.empty() ? 0 : 1);
    EXPECT_EQ(log.count("GetESPReport next frame found"), lost);
  }
}

// A frame that comes in pieces while the reader is out of step is waited
// for, and taken whole.
TEST_P(EspReaderOutOfStep, AFrameStillComingIsWaitedFor) {
  auto dev = device();
  TQX_ReportDevice reader(dev);
  const std::string beat = ResyncHeartbeat(1).bytes();
  const std::string version = testsupport::EspMessageFrame(0x7001, kResyncVersionText).bytes();
  ASSERT_TRUE(dev->feed(beat.substr(9) + version.substr(0, 20)));
  std::string data;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
    EXPECT_EQ(data, "");
  }
  EXPECT_EQ(dev->BufferAmount(), 20u);  // the garbage is gone, the frame's start kept
  ASSERT_TRUE(dev->feed(version.substr(20)));
  EXPECT_EQ(ReadAll(*dev, reader), InStep({version}));
}

// ---- Random sequences

// A frame of a random kind: heartbeats, texts (some with the magic and a
// small byte in them), versions, "t" frames and measurements.
std::string RandomFrame(std::mt19937& rng, uint64_t id) {
  switch (rng() % 5) {
    case 0:
      return ResyncHeartbeat(id).bytes();
    case 1: {
      std::string text = "text " + std::to_string(id);
      if (rng() % 2) text += std::string(kEspMagic) + static_cast<char>(rng() % 30) + "more";
      while (rng() % 4) text += static_cast<char>(rng() % 256);
      return ResyncText(text).bytes();
    }
    case 2:
      return testsupport::EspMessageFrame(0x7001, kResyncVersionText).bytes();
    case 3: {
      EspFrame f;
      f.type = kEspTypeT;
      f.setValuesU64({id, rng(), rng()});
      return f.bytes();
    }
    default:
      return testsupport::EspDataFrame(0x06, {double(id), double(rng())}, static_cast<uint16_t>(rng() % 20000)).bytes();
  }
}

TEST_P(EspReaderOutOfStep, RandomGarbageThenWholeFramesInRandomPieces) {
  constexpr unsigned kBaseSeed = 0x5EED0042;
  constexpr int kSequences = 4000;
  // One device each for all sequences, a new reader on emptied rings for
  // each: a device's rings take a megabyte, which the address sanitizer's
  // allocator maps and poisons anew at each device, too slow for thousands.
  auto dev = testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptESP, .open = true,
                                           .oneStepFrames = GetParam()});
  auto inStepDev = testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptESP, .open = true});
  for (int n = 0; n < kSequences; ++n) {
    const unsigned seed = kBaseSeed + static_cast<unsigned>(n);
    std::mt19937 rng(seed);
    // Garbage: the rest of a frame cut at a random point, random bytes, both, or none.
    std::string garbage;
    const unsigned kind = rng() % 4;
    if (kind == 0 || kind == 2) {
      const std::string f = RandomFrame(rng, 1000 + n);
      garbage = f.substr(1 + rng() % (f.size() - 1));
    }
    if (kind == 1 || kind == 2)
      for (unsigned i = 1 + rng() % 40; i > 0; --i) garbage += static_cast<char>(rng() % 256);
    std::vector<std::string> frames;
    for (unsigned i = 1 + rng() % 8; i > 0; --i) frames.push_back(RandomFrame(rng, frames.size()));

    std::string stream = garbage;
    for (const auto& f : frames) stream += f;
    dev->ReceiveBuffer().Clear();
    dev->ToolsBuffer().Clear();
    TQX_ReportDevice reader(dev);
    size_t pos = 0;
    const auto piece = [&] {
      if (pos >= stream.size()) return false;
      const size_t len = std::min<size_t>(stream.size() - pos, 1 + rng() % 60);
      dev->feed(stream.substr(pos, len));
      pos += len;
      return true;
    };
    const std::vector<std::string> got = ReadAll(*dev, reader, piece, static_cast<int>(rng() % 3));
    const std::vector<std::string> expected = InStep(frames, inStepDev);
    ASSERT_EQ(got, expected) << "seed " << seed << ", garbage " << garbage.size() << " bytes, " << frames.size()
                             << " frames";
  }
}

INSTANTIATE_TEST_SUITE_P(Rings, EspReaderOutOfStep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "WholeFramesInOneStep" : "ThroughPeeks");
                         });

}  // namespace
