// The answers of an ESP device on the network to store reads that must wait
// for an answer still owed (firmware 108, where the hard-feature answer and
// every store answer are "q" frames): a read held longer than the gate's
// wait fails without reaching the device; one held by an answer that never
// comes goes once that answer's bound has passed. These wait in real time
// (the gate's 5 s, the answer bound).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/transports/network/esp_answers_fixture.h"

namespace {

using nettest::FakeNetDevice;
using nettest::NetworkEspAnswers;
using testsupport::Eventually;

constexpr int kGateMarginMs = 1500;  // a loaded machine's lag on the gate's wait

class NetworkEspHeldReads : public NetworkEspAnswers {
 protected:
  // Reads integer key until a read goes (within withinMs): every write
  // holds its caller no longer than the gate's wait and, when it fails, it
  // was held; the read that goes gets its own value.
  void readUntilItGoes(TQX_NetworkDevice& d, uint8_t key, int withinMs) {
    SCOPED_TRACE("key " + std::to_string(key));
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const TimedWrite w = TimeWrite(d, ReadInt(key));
      EXPECT_LE(w.took.count(), TQX_NetworkDevice::kGateWaitMs + kGateMarginMs);
      if (w.ok) break;
      EXPECT_EQ(d.ErrorCode(), QX_CmdIgnored) << d.ErrorMessage();
      d.QuitError();
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(withinMs)) << "no read went";
    }
    EXPECT_EQ(taken(d, 'i', key), Le32(Value(key)));
  }
};

// A read the device's order does not let go within the gate's wait fails
// with QX_CmdIgnored and never reaches the device (so its "q" answer never
// becomes the word); a read goes once what held it can no longer come
// (the default answer bound, 11 s, and the reader's lag after the fault).
TEST_F(NetworkEspHeldReads, AHeldWriteFailsAfterTheGateWaitAndNeverReachesTheDevice) {
  const struct {
    const char* name;
    bool hardFeatureNever;  // else the answer to a read of key 0 is lost
    uint32_t word;          // the word once the reads are done
  } rows[] = {
      {"held by the hard-feature answer owed", true, 0},
      {"held by a read whose answer was lost", false, kWord},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeNetDevice& dev = espAt(108);
    if (row.hardFeatureNever) dev.setNextHardFeatureAnswer(How::Never);
    auto d = device(dev, Timings());
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    ASSERT_TRUE(Eventually([&] { return ReadsReceived(dev, 'i', 5) == 1 && d->StoreAnswers().VersionsOwed() == 0; },
                           5000));
    const auto fault = std::chrono::steady_clock::now();
    if (!row.hardFeatureNever) {
      ASSERT_TRUE(Eventually([&] { return d->HardFeature32() == kWord; }, 5000));
      dev.setNextAnswerFate('i', 0, Fate::Lost);
      ASSERT_TRUE(d->DeviceWrite(ReadInt(0)));
      ASSERT_TRUE(Eventually([&] { return !d->StoreAnswers().WindowOpen(); }, 5000));
    }
    const TimedWrite held = TimeWrite(*d, ReadInt(2));
    EXPECT_FALSE(held.ok);
    EXPECT_EQ(d->ErrorCode(), QX_CmdIgnored) << d->ErrorMessage();
    EXPECT_LE(held.took.count(), TQX_NetworkDevice::kGateWaitMs + kGateMarginMs);
    EXPECT_EQ(ReadsReceived(dev, 'i', 2), 0) << "the held read reached the device";
    d->QuitError();
    const int boundMs = static_cast<int>(TStoreAnswers::kDefaultAnswerBoundMs + TStoreAnswers::kReaderLagMs);
    readUntilItGoes(*d, 3, boundMs + TQX_NetworkDevice::kGateWaitMs + kGateMarginMs);
    EXPECT_LT(std::chrono::steady_clock::now() - fault,
              std::chrono::milliseconds(boundMs + TQX_NetworkDevice::kGateWaitMs + kGateMarginMs));
    EXPECT_EQ(ReadsReceived(dev, 'i', 2), 0);
    EXPECT_EQ(d->HardFeature32(), row.word) << std::hex << d->HardFeature32();
    d->ClosePort();
  }
}

// Firmware 108, the hard-feature request never answered: the store reads
// wait for its answer only until its bound has passed (shortened here),
// never longer than the gate's wait at a time, then each gets its own value;
// the word is never taken from a store answer.
TEST_F(NetworkEspHeldReads, AHardFeatureAnswerThatNeverComesHoldsTheReadsOnlyUntilItsBound) {
  FakeNetDevice& dev = espAt(108);
  dev.setNextHardFeatureAnswer(How::Never);
  auto t = Timings();
  t.AnswerBoundMs = 1500;
  auto d = device(dev, t);
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  ASSERT_TRUE(Eventually([&] { return ReadsReceived(dev, 'i', 5) == 1; }, 5000));
  for (const uint8_t key : {0, 2, 3}) readUntilItGoes(*d, key, 3 * TQX_NetworkDevice::kGateWaitMs);
  EXPECT_EQ(d->HardFeature32(), 0u) << std::hex << d->HardFeature32();
  d->ClosePort();
}

// Firmware 120, texts answered by "q" frames: the version report that
// answers the marker after the read of text 0 comes twice, its copy after
// the read of text 1 went and before that read's answer, which is slow (on
// its way while the next read could go). The copy closes the window of
// text 1 early; no later read takes text 1's answer for its own: each read
// gets its own text or fails, and one works within 15 s of the fault.
TEST_F(NetworkEspHeldReads, ADoubledVersionReportGivesNoReadAnothersText) {
  const std::string texts[] = {"esp-host", "second text", "third text"};
  FakeNetDevice& dev = espAt(120);
  for (uint8_t key = 0; key < 3; ++key) dev.setStoreString(key, texts[key]);
  auto d = device(dev, Timings(2000));
  openAndSettle(*d);
  // The text read's outcome: its answer, or none (held, or its window closed
  // without its answer).
  auto read = [&](uint8_t key) -> std::optional<std::string> {
    const TimedWrite w = TimeWrite(*d, ReadText(key));
    EXPECT_LE(w.took.count(), TQX_NetworkDevice::kGateWaitMs + kGateMarginMs);
    if (!w.ok) {
      EXPECT_EQ(d->ErrorCode(), QX_CmdIgnored) << d->ErrorMessage();
      d->QuitError();
      return std::nullopt;
    }
    EXPECT_TRUE(Eventually([&] { return !d->StoreAnswers().WindowOpen(); }, 5000));
    std::string payload;
    if (d->StoreAnswers().Take('s', key, payload, logs.id(), "Test")) return payload;
    return std::nullopt;
  };
  dev.setVersionReportFate(Fate::DoubledBeforeNextRead);
  dev.setNextAnswerFate('s', 1, Fate::Late, 1000);
  EXPECT_EQ(read(0), texts[0]);
  const auto fault = std::chrono::steady_clock::now();
  bool works = false;
  for (int n = 0; !works && std::chrono::steady_clock::now() - fault < std::chrono::seconds(15); ++n) {
    const uint8_t key = n == 0 ? 1 : 2;
    SCOPED_TRACE("read " + std::to_string(n) + ", text " + std::to_string(key));
    const auto got = read(key);
    if (got) {
      EXPECT_EQ(*got, texts[key]) << "another read's text";
    }
    works = got.has_value();
  }
  EXPECT_TRUE(works) << "no read works 15 s after the fault";
  d->ClosePort();
}

}  // namespace
