// The rule for the reports a CAN outage cut (can_cut_watch.h), over random
// report streams, cut points and queue states. A device sends its reports
// in CAN pieces; each outage loses the bytes from a cut point on until the
// device goes on at a piece boundary (with the rest of the cut report, or
// with a later report). The reader meets each outage after it has read some
// of the pieces that arrived before it; the rest it reads after the restart,
// all of them before it finds the adapter's queue empty.
//
// What must come out: every report whose bytes all arrived, once and in
// order, and nothing else (no report made of two reports' bytes). A
// ColdFire report that lost only its end byte may come too. Where the bytes
// cannot tell a cut report's start and the next report's head from one whole
// report (the cut report's length, check sum, escape count and end byte all
// fit), the rule drops them: such sequences are counted, and there only
// "nothing made up" is asserted.
//
// Seeded: TRELVOR_CUT_SEED=<n> starts the sequences at seed n,
// TRELVOR_CUT_SEQUENCES=<n> runs n of them; a failure prints its seed.
#include "library/devices/can/can_cut_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/byte_string.h"
#include "core/readers/report_device.h"
#include "core/wire_constants.h"
#include "tests/library/devices/can/can_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"

namespace cantest {
namespace {

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* s = std::getenv(name);
  return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : fallback;
}

// ---- Legacy frames, read here apart from the program's own reading

// The payload of the frame at the start of bytes when its escape count,
// length, escapes and check sum agree; len gets its length without end byte.
std::optional<std::string> OracleFrame(std::string_view bytes, size_t& len) {
  if (bytes.size() < 2) return std::nullopt;
  const uint8_t e = static_cast<uint8_t>(bytes[0]);
  uint32_t l = static_cast<uint8_t>(bytes[1]);
  if (l <= 3) l += 256;
  len = l + e + 1;
  if (bytes.size() < len || e >= 0xBD || l == 0xBD || l == 0xBE || l == 0xBF) return std::nullopt;
  std::string body(1, bytes[1]);
  for (size_t i = 2; i < len; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b == 0xBC && i + 1 < len)
      b = static_cast<uint8_t>(static_cast<uint8_t>(bytes[++i]) - 4);
    else if (b >= 0xBC && b <= 0xBF)
      return std::nullopt;
    body.push_back(static_cast<char>(b));
  }
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  if (body.size() >= 2 && (static_cast<uint8_t>(body[1]) & 0x80) != 0) sum &= 0x7F;
  if (sum != 0 || body.size() != l || body.size() < 4) return std::nullopt;
  return body.substr(1, body.size() - 2);
}

// The reports a ring holds, as a report reader takes them; an unfinished
// frame at the end waits (it is none); a frame that is no good ends the
// list with "?".
std::vector<std::string> RingReports(const std::string& ring) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 2 <= ring.size()) {
    size_t len = 0;
    const auto payload = OracleFrame(std::string_view(ring).substr(at), len);
    if (!payload) {
      if (ring.size() - at >= len) out.push_back("? frame " + AnsiToHex(ring.substr(at, len)));
      break;
    }
    out.push_back(*payload);
    at += len;
    if (at < ring.size() && IsLegacyEndByte(static_cast<uint8_t>(ring[at]))) ++at;
  }
  return out;
}

// ---- A device's stream through outages, as the reader reads it

struct Step {
  enum Kind { Piece, Outage, QueueEmpty } kind;
  std::string bytes;
};

struct Sequence {
  std::vector<bool> intact;   // every byte of the frame arrived
  std::vector<bool> endLost;  // all but its end byte arrived (ColdFire)
  bool unprovable = false;    // a cut frame's start reads whole with the next bytes
  std::vector<Step> steps;
  std::vector<std::vector<std::string>> stretches;  // the pieces between outages
  std::string text;                                 // what was drawn, for a failure
};

Sequence Draw(std::mt19937& rng, const std::vector<std::string>& frames, bool esp) {
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  Sequence s;
  std::vector<size_t> starts;
  std::string stream;
  for (const auto& f : frames) {
    starts.push_back(stream.size());
    stream += f;
  }
  starts.push_back(stream.size());
  // Outages: each loses the bytes from its cut point to where the device
  // goes on (the cut point itself: its rest came after all).
  struct Outage {
    size_t cut, resume;
  };
  std::vector<Outage> outages;
  size_t from = 0;
  for (size_t i = pick(1, 3); i > 0 && from < stream.size(); --i) {
    size_t cut = pick(from, stream.size() - 1);
    if (esp) cut -= cut % kEspValueSize;
    cut = std::max(cut, from);
    size_t resume = cut;
    if (pick(0, 3) != 0) {
      size_t k = 0;
      while (starts[k] < cut) ++k;
      if (pick(0, 2) == 0 && k < frames.size()) ++k;
      resume = starts[k];
    }
    outages.push_back({cut, resume});
    s.text += " outage " + std::to_string(cut) + ".." + std::to_string(resume);
    from = resume;
  }
  std::vector<bool> lost(stream.size(), false);
  std::string received;
  std::vector<size_t> receivedAt(stream.size() + 1, 0);
  for (const auto& o : outages)
    for (size_t i = o.cut; i < o.resume; ++i) lost[i] = true;
  for (size_t i = 0; i <= stream.size(); ++i) {
    receivedAt[i] = received.size();
    if (i < stream.size() && !lost[i]) received.push_back(stream[i]);
  }
  for (size_t k = 0; k < frames.size(); ++k) {
    size_t gone = 0;
    for (size_t i = starts[k]; i < starts[k + 1]; ++i) gone += lost[i];
    s.intact.push_back(gone == 0);
    s.endLost.push_back(!esp && gone == 1 && lost[starts[k + 1] - 1]);
    // A cut frame whose start, read on with the bytes after it, is a whole
    // frame with its end byte where due.
    size_t len = 0;
    if (!esp && gone != 0 && !lost[starts[k]]) {
      const std::string_view rest = std::string_view(received).substr(receivedAt[starts[k]]);
      if (OracleFrame(rest, len) && rest.size() > len && IsLegacyEndByte(static_cast<uint8_t>(rest[len])))
        s.unprovable = true;
    }
  }
  // The pieces of each stretch that arrived (a going-on begins a piece).
  std::vector<std::string> pieces;
  std::vector<size_t> stretchEnd;
  size_t at = 0;
  for (size_t seg = 0; seg <= outages.size(); ++seg) {
    const size_t end = seg < outages.size() ? outages[seg].cut : stream.size();
    s.stretches.emplace_back();
    while (at < end) {
      const size_t n = std::min(esp ? kEspValueSize : (pick(0, 3) == 0 ? pick(1, 8) : 8), end - at);
      pieces.push_back(stream.substr(at, n));
      s.stretches.back().push_back(pieces.back());
      at += n;
    }
    stretchEnd.push_back(pieces.size());
    if (seg < outages.size()) at = outages[seg].resume;
  }
  // A whole frame whose bytes from a piece boundary on are a whole frame of
  // their own, ending with it: read as a cut frame's start and a frame
  // after an outage, they fit too.
  if (!esp && !outages.empty()) {
    std::vector<bool> boundary(received.size() + 1, false);
    size_t b = 0;
    for (const auto& piece : pieces) boundary[b += piece.size()] = true;
    for (size_t k = 0; k < frames.size(); ++k) {
      if (!s.intact[k]) continue;
      const size_t begin = receivedAt[starts[k]], end = begin + frames[k].size();
      for (size_t at = begin + 1; at + 1 < end; ++at) {
        size_t len = 0;
        if (boundary[at] && OracleFrame(std::string_view(received).substr(at), len) && at + len + 1 == end)
          s.unprovable = true;
      }
    }
  }
  // Where the reader meets each outage: after some of the pieces that
  // arrived before it; no empty queue from there until it read them all.
  std::vector<size_t> metAfter;
  size_t earliest = 0;
  for (size_t i = 0; i < outages.size(); ++i) {
    metAfter.push_back(earliest = pick(earliest, stretchEnd[i]));
    s.text += " met after piece " + std::to_string(metAfter.back()) + "/" + std::to_string(stretchEnd[i]);
  }
  size_t quietUntil = 0, next = 0;
  for (size_t i = 0; i <= pieces.size(); ++i) {
    for (; next < metAfter.size() && metAfter[next] == i; ++next) {
      s.steps.push_back({Step::Outage, {}});
      quietUntil = std::max(quietUntil, stretchEnd[next]);
    }
    if (i == pieces.size()) break;
    s.steps.push_back({Step::Piece, pieces[i]});
    if (i + 1 >= quietUntil && pick(0, 3) == 0) s.steps.push_back({Step::QueueEmpty, {}});
  }
  s.steps.push_back({Step::QueueEmpty, {}});
  s.text += "\nsteps:";
  for (const Step& st : s.steps)
    s.text += st.kind == Step::Piece ? " " + AnsiToHex(st.bytes) : st.kind == Step::Outage ? " OFF" : " EMPTY";
  return s;
}

// Every report that arrived whole, in order, each once (one that lost only
// its end byte may come too), and nothing else; where a cut frame's start is
// unprovable, reports may be missing, but nothing else may come.
::testing::AssertionResult Delivered(const Sequence& s, const std::vector<std::string>& sent,
                                     const std::vector<std::string>& got) {
  size_t g = 0;
  for (size_t k = 0; k < sent.size(); ++k) {
    if (g < got.size() && got[g] == sent[k] && (s.intact[k] || s.endLost[k])) {
      ++g;
      continue;
    }
    if (s.intact[k] && !s.unprovable) return ::testing::AssertionFailure() << "report " << k << " missing";
  }
  if (g != got.size()) return ::testing::AssertionFailure() << "made up or out of order: " << AnsiToHex(got[g]);
  return ::testing::AssertionSuccess();
}

std::string Listed(const std::vector<std::string>& v) {
  std::string t;
  for (const auto& x : v) t += "\n  " + AnsiToHex(x);
  return t;
}

// Random bytes, often those that are escaped and zeros.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string b;
  for (size_t i = 0; i < n; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
    b.push_back(static_cast<char>(kind == 0   ? 0xBC + std::uniform_int_distribution<int>(0, 3)(rng)
                                  : kind == 1 ? 0
                                              : std::uniform_int_distribution<int>(0, 255)(rng)));
  }
  return b;
}

// Reports of measurements, messages and answers (one whose first byte has
// bit 7 set: its check sum counts 7 bits), a few long ones.
std::vector<std::string> ColdfireReports(std::mt19937& rng, size_t count) {
  static const uint16_t codes[] = {0x0600, 0x0116, 0x7021, 0x7F21, 0x8540};
  std::vector<std::string> reports;
  for (size_t i = 0; i < count; ++i) {
    size_t len = std::uniform_int_distribution<int>(0, 9)(rng) == 0
                     ? std::uniform_int_distribution<size_t>(100, 249)(rng)
                     : std::uniform_int_distribution<size_t>(1, 24)(rng);
    // A length byte of $BC-$BF cannot be sent (it would be escaped).
    if (len + 4 >= 0xBC && len + 4 <= 0xBF) len = 0xC0 - 4;
    reports.push_back(
        testsupport::LegacyReport(codes[std::uniform_int_distribution<size_t>(0, 4)(rng)], RandomBytes(rng, len)));
  }
  return reports;
}

std::vector<std::string> EspFrames(std::mt19937& rng, size_t count) {
  std::vector<std::string> frames;
  testsupport::EspFrameChain chain;
  for (size_t i = 0; i < count; ++i) {
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        frames.push_back(chain.append(testsupport::EspCounterFrame(std::uniform_int_distribution<uint32_t>()(rng))));
        break;
      case 1:
        frames.push_back(chain.append(
            testsupport::EspMessageFrame(0x7F21, std::string(std::uniform_int_distribution<size_t>(0, 40)(rng), 'm'))));
        break;
      default: {
        std::vector<double> values(std::uniform_int_distribution<size_t>(0, kEspMaxValueCount)(rng));
        for (double& v : values) v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
        frames.push_back(chain.append(
            testsupport::EspDataFrame(static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 0x6F)(rng)), values,
                                      static_cast<uint16_t>(i * 100))));
      }
    }
  }
  return frames;
}

// ---- The shared channel's part for one device, as it uses the watches

// Runs the steps as the shared channel does: the device's first piece after
// outages begins its watch (with their count, and whether the queue was
// found empty since the last of them); its pieces go through the watch
// while that runs.
template <class Channel>
void RunSteps(Channel& c, const std::vector<Step>& steps) {
  uint32_t outages = 0;
  bool nothingQueued = false;
  for (const Step& s : steps) {
    if (s.kind == Step::Outage) {
      ++outages;
      nothingQueued = false;
    } else if (s.kind == Step::QueueEmpty) {
      nothingQueued = true;
      if (c.watch.Active()) c.Apply(c.watch.QueueEmpty());
    } else {
      if (outages != 0) c.Begin(std::exchange(outages, 0), nothingQueued);
      if (c.watch.Active())
        c.Apply(c.watch.Piece(s.bytes));
      else
        c.Raw(s.bytes);
    }
  }
}

// A ColdFire device: its ring (the report reader takes whole frames only).
struct ColdfireChannel {
  std::string ring;
  TColdfireCutWatch watch;

  std::string Unfinished() const {
    const size_t end = ring.find_last_of("\xBD\xBF");
    return end == std::string::npos ? ring : ring.substr(end + 1);
  }
  void Begin(uint32_t outages, bool nothingQueued) { watch.Begin(Unfinished(), outages, nothingQueued); }
  void Raw(const std::string& bytes) { ring += bytes; }
  void Apply(const TColdfireCutStep& step) {
    if (step.DropRingFrame) ring.resize(ring.size() - Unfinished().size());
    std::string bytes = step.Bytes;
    if (step.RingFrameRest != 0 && Unfinished() != step.RingFrame) bytes.erase(0, step.RingFrameRest);
    ring += bytes;
  }
};

// An ESP device: the frame parser takes one frame per call and drops the
// bytes after it.
struct EspChannel {
  std::string remaining;
  std::vector<std::string> frames;
  TEspCutWatch watch;

  void Begin(uint32_t, bool nothingQueued) { watch.Begin(std::exchange(remaining, {}), nothingQueued); }
  void Raw(const std::string& bytes) {
    std::string buffer = remaining + bytes;
    remaining.clear();
    const size_t magic = buffer.find(kEspMagic);
    if (magic == std::string::npos) return;
    buffer.erase(0, magic);
    const size_t size =
        buffer.size() < kEspHeaderSize ? SIZE_MAX : kEspHeaderSize + kEspValueSize * static_cast<uint8_t>(buffer[5]);
    if (buffer.size() < size)
      remaining = buffer;
    else
      frames.push_back(buffer.substr(0, size));
  }
  void Apply(const TEspCutStep& step) {
    for (const auto& f : step.Frames) Raw(f);
    if (!step.Rest.empty()) Raw(step.Rest);
  }
};

// Runs the sequences; check(seed) returns a failure text or "" (and says
// whether its sequence was unprovable).
void RunSequences(const std::function<std::string(unsigned, bool&)>& check, unsigned count) {
  const unsigned first = EnvNumber("TRELVOR_CUT_SEED", 4242);
  count = EnvNumber("TRELVOR_CUT_SEQUENCES", count);
  int failures = 0;
  unsigned unprovable = 0;
  for (unsigned seed = first; seed < first + count && failures < 5; ++seed) {
    bool u = false;
    const std::string failure = check(seed, u);
    unprovable += u;
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << failure;
    }
  }
  // The sequences whose bytes cannot show the cut are rare.
  EXPECT_LT(unprovable, count / 100 + 1) << "unprovable sequences";
  ::testing::Test::RecordProperty("first_seed", static_cast<int>(first));
  ::testing::Test::RecordProperty("sequences", static_cast<int>(count));
  ::testing::Test::RecordProperty("unprovable", static_cast<int>(unprovable));
}

TEST(CanCutWatch, AColdfireReportCutByAnOutageCostsOnlyItself) {
  RunSequences(
      [](unsigned seed, bool& unprovable) -> std::string {
        std::mt19937 rng(seed);
        const std::vector<std::string> reports = ColdfireReports(rng, std::uniform_int_distribution<size_t>(2, 7)(rng));
        std::vector<std::string> frames;
        for (const auto& r : reports) frames.push_back(testsupport::LegacyFrame(r));
        const Sequence s = Draw(rng, frames, false);
        unprovable = s.unprovable;
        ColdfireChannel channel;
        RunSteps(channel, s.steps);
        const std::vector<std::string> got = RingReports(channel.ring);
        const auto result = Delivered(s, reports, got);
        if (result) return "";
        return std::string(result.message()) + "\n" + s.text + "\nsent:" + Listed(frames) + "\ngot:" + Listed(got);
      },
      20000);
}

TEST(CanCutWatch, AnEspFrameCutByAnOutageCostsOnlyItself) {
  RunSequences(
      [](unsigned seed, bool&) -> std::string {
        std::mt19937 rng(seed);
        const std::vector<std::string> frames = EspFrames(rng, std::uniform_int_distribution<size_t>(2, 7)(rng));
        const Sequence s = Draw(rng, frames, true);
        EspChannel channel;
        RunSteps(channel, s.steps);
        const auto result = Delivered(s, frames, channel.frames);
        if (result) return "";
        return std::string(result.message()) + "\n" + s.text + "\nsent:" + Listed(frames) +
               "\ngot:" + Listed(channel.frames);
      },
      20000);
}

// The same through the shared channel and a report reader, over the fake
// adapter: the device's pieces queued, the bus going off with pieces still
// queued or read (the reader reads as they come), data back after the
// restart. No error reaches the caller but the outage's own.
class CanCutThroughTheChannel : public CanFixture {};

TEST_F(CanCutThroughTheChannel, AReportCutByABusOffCostsOnlyItself) {
  testsupport::ScopedFakeClock clk;
  const std::string offText = "ReadCANFrame: (16)=Bus error: the CAN controller is in bus-off state";
  const unsigned first = EnvNumber("TRELVOR_CUT_SEED", 4242);
  const unsigned count = EnvNumber("TRELVOR_CUT_CHANNEL_SEQUENCES", 16);
  for (unsigned seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    const uint8_t node = static_cast<uint8_t>(seed % 16);
    const uint32_t rx = CanReceiveId(kType, node, 1);
    auto d = Open(node);
    TQX_ReportDevice reader(d);
    std::vector<std::string> got, errors;
    auto read = [&] {
      for (int i = 0; i < 20; ++i) {
        std::string data;
        const TQX_Result r = reader.DeviceGetReport(data);
        if (r == QX_No_Err && !data.empty())
          got.push_back(data);
        else if (r != QX_No_Err && !(r == QX_System_Err && data == offText))
          errors.push_back(ResultToString(r) + ": " + data);
      }
    };
    const std::vector<std::string> reports = ColdfireReports(rng, pick(4, 9));
    std::vector<std::string> frames;
    for (const auto& r : reports) frames.push_back(testsupport::LegacyFrame(r));
    // The stream with its outages, as in the rule's own test: each stretch
    // of pieces goes to the adapter, then the bus goes off with what the
    // reader has not read yet still queued.
    const Sequence s = Draw(rng, frames, false);
    for (size_t i = 0; i < s.stretches.size(); ++i) {
      for (const std::string& piece : s.stretches[i]) {
        fakepcan::PushRx(rx, kPcanMessageExtended, piece);
        if (pick(0, 3) == 0) read();
      }
      if (i + 1 == s.stretches.size()) break;
      fakepcan::SetStatusAhead(kPcanErrBusOff);
      ASSERT_TRUE(Eventually([] { return TCorvaItem::Current()->IsThreadTerminated(); }));
      read();
      fakepcan::SetStatusAhead(0);
      clk->advance(TCorvaItem::kRestartIntervalMs);
      d->CheckDeviceClosed();  // the channel is tried again
      d->QuitError();
      ASSERT_TRUE(Eventually([] { return !TCorvaItem::Current()->ReaderDown(); }));
    }
    Drain();
    read();
    Drain();
    read();
    const auto result = Delivered(s, reports, got);
    EXPECT_TRUE(result) << s.text << "\nsent:" << Listed(frames) << "\ngot:" << Listed(got);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_TRUE(d->ClosePort());
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
  }
}

}  // namespace
}  // namespace cantest
