#include "core/circular_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "tests/support/log_capture.h"

namespace {

// A minimal frame for ring tests: a numbered body without end bytes, then $BF.
std::string numberedFrame(uint32_t n) {
  std::string f = "F";
  for (int i = 0; i < 4; ++i) f += static_cast<char>('0' + (n >> (i * 4) & 0xF));
  f += '\xBF';
  return f;
}

struct RingFixture : ::testing::Test {
  TQX_Event event{true, false};
  std::unique_ptr<TCircularBuffer> ring = std::make_unique<TCircularBuffer>(-1, &event, true);
};

}  // namespace

using Ring = RingFixture;

TEST_F(Ring, FullWriteSucceedsAndOneMoreByteFailsWithoutChange) {
  std::string all(TCircularBuffer::kSize, 'a');
  ASSERT_TRUE(ring->WriteAnsiString(all));
  EXPECT_EQ(ring->AvailableSpace(), 0u);
  EXPECT_FALSE(ring->WriteAnsiString("b"));
  EXPECT_EQ(ring->Amount(), TCircularBuffer::kSize);
  EXPECT_EQ(ring->HighAmount(), TCircularBuffer::kSize);
  EXPECT_EQ(ring->PeekAnsiString(1), "a");
}

TEST_F(Ring, WriteAcrossTheEndOfStorageReadsBackInOrder) {
  std::string filler(TCircularBuffer::kSize - 16, 'x');
  ASSERT_TRUE(ring->WriteAnsiString(filler));
  ASSERT_EQ(ring->ReadAnsiString(static_cast<uint32_t>(filler.size())).size(), filler.size());
  std::string data;
  for (int i = 0; i < 64; ++i) data += static_cast<char>(i);
  ASSERT_TRUE(ring->WriteAnsiString(data));
  EXPECT_EQ(ring->PeekAnsiString(64), data);
  EXPECT_EQ(ring->ReadAnsiString(64), data);
  EXPECT_EQ(ring->Amount(), 0u);
}

TEST_F(Ring, OffsetWritesAndInvalidRanges) {
  EXPECT_TRUE(ring->WriteAnsiString("abcdef", 2, 3));
  EXPECT_EQ(ring->ReadAnsiString(3), "bcd");
  EXPECT_FALSE(ring->WriteAnsiString("abc", 0, 1));
  EXPECT_FALSE(ring->WriteAnsiString("abc", 1, 0));
  EXPECT_FALSE(ring->WriteAnsiString("abc", 3, 2));  // past the end of content
  EXPECT_FALSE(ring->Write({}));
  EXPECT_TRUE(ring->Write({1, 2}));
  EXPECT_EQ(ring->Read(2), (TArrayOfByte{1, 2}));
}

TEST_F(Ring, FailedPeekResetsTheEventUnlessDisabled) {
  ASSERT_TRUE(ring->WriteAnsiString(std::string(9, 'z')));
  EXPECT_TRUE(event.isSet());
  EXPECT_EQ(ring->PeekAnsiString(10), "");
  EXPECT_FALSE(event.isSet());

  ring->SetDoResetEvent(false);
  ASSERT_TRUE(ring->WriteAnsiString("z"));
  ASSERT_TRUE(event.isSet());
  EXPECT_TRUE(ring->PeekData(11).empty());
  EXPECT_TRUE(event.isSet());
}

TEST_F(Ring, ConfirmOfMoreThanHeldFails) {
  ASSERT_TRUE(ring->WriteAnsiString("abc"));
  ASSERT_EQ(ring->PeekAnsiString(3), "abc");
  EXPECT_FALSE(ring->ConfirmPeekedData(4));
  EXPECT_TRUE(ring->ConfirmPeekedData(2));
  EXPECT_EQ(ring->PeekAnsiString(1), "c");
}

TEST_F(Ring, ClearOfNonEmptyRingFailsPeeksUntilTheFlagIsRead) {
  ASSERT_TRUE(ring->WriteAnsiString("abc"));
  ring->Clear();
  EXPECT_FALSE(event.isSet());
  ASSERT_TRUE(ring->WriteAnsiString("new"));
  char c;
  EXPECT_FALSE(ring->PeekChar(c));
  EXPECT_EQ(ring->PeekAnsiString(1), "");
  EXPECT_TRUE(ring->BufferCleared());
  EXPECT_FALSE(ring->BufferCleared());
  EXPECT_EQ(ring->PeekAnsiString(3), "new");
}

// A consumer that polls before it takes the cleared flag writes the error
// line once per cleared state, never once per call.
TEST(RingLog, AFailedPeekOfAClearedRingIsLoggedOncePerClear) {
  testsupport::DeviceLogs logs;
  TCircularBuffer ring(logs.id(), nullptr, true);
  const std::string line = "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared";
  ASSERT_TRUE(ring.WriteAnsiString("abc"));
  ring.Clear();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ring.PeekAnsiString(1), "");
  EXPECT_EQ(logs.count(line), 1);
  ring.Clear();  // still the same state: nothing new to say
  EXPECT_EQ(ring.PeekAnsiString(1), "");
  EXPECT_EQ(logs.count(line), 1);
  EXPECT_TRUE(ring.BufferCleared());
  ASSERT_TRUE(ring.WriteAnsiString("abc"));
  ring.Clear();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ring.PeekAnsiString(1), "");
  EXPECT_EQ(logs.count(line), 2);
}

TEST_F(Ring, ClearOfEmptyRingDoesNotSetTheFlag) {
  ring->Clear();
  EXPECT_FALSE(ring->BufferCleared());
}

TEST_F(Ring, SetReceivedDataIgnoredFailsPeeksButKeepsData) {
  ASSERT_TRUE(ring->WriteAnsiString("abc"));
  ring->SetReceivedDataIgnored();
  EXPECT_EQ(ring->PeekAnsiString(3), "");
  EXPECT_TRUE(ring->BufferCleared());
  EXPECT_EQ(ring->PeekAnsiString(3), "abc");
}

// A consumer that peeked a frame and confirms it after another thread cleared
// the ring and wrote new data must not consume the new data.
TEST_F(Ring, ConfirmAfterAClearDoesNotEatNewData) {
  ASSERT_TRUE(ring->WriteAnsiString("old-frame"));
  ASSERT_EQ(ring->PeekAnsiString(9), "old-frame");
  ring->Clear();
  ASSERT_TRUE(ring->WriteAnsiString("new-frame"));
  EXPECT_FALSE(ring->ConfirmPeekedData(9));
  EXPECT_EQ(ring->Amount(), 9u);
  EXPECT_TRUE(ring->BufferCleared());
  EXPECT_EQ(ring->ReadAnsiString(9), "new-frame");
}

TEST_F(Ring, HighAmountKeepsItsPeakUntilEmpty) {
  ASSERT_TRUE(ring->WriteAnsiString("abcdef"));
  ASSERT_EQ(ring->ReadAnsiString(4), "abcd");
  uint32_t amount, high;
  ring->GetAmounts(amount, high);
  EXPECT_EQ(amount, 2u);
  EXPECT_EQ(high, 6u);
  ASSERT_EQ(ring->ReadAnsiString(2), "ef");
  EXPECT_EQ(ring->HighAmount(), 0u);
}

// The peak held since the ring was last empty, whichever way the bytes came
// and went in between.
struct PeakCase {
  const char* name;
  void (*steps)(TCircularBuffer& r);
  uint32_t amount;
  uint32_t high;
};
void PrintTo(const PeakCase& c, std::ostream* os) { *os << c.name; }

class RingPeak : public ::testing::TestWithParam<PeakCase> {};

TEST_P(RingPeak, AmountAndPeak) {
  TQX_Event event(true, false);
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  GetParam().steps(*ring);
  uint32_t amount, high;
  ring->GetAmounts(amount, high);
  EXPECT_EQ(amount, GetParam().amount);
  EXPECT_EQ(high, GetParam().high);
  EXPECT_EQ(ring->HighAmount(), GetParam().high);
}

INSTANTIATE_TEST_SUITE_P(
    Ring, RingPeak,
    ::testing::Values(
        PeakCase{"WriteBetweenPeekAndConfirm",
                 [](TCircularBuffer& r) {
                   ASSERT_TRUE(r.WriteAnsiString("abcdef"));
                   ASSERT_EQ(r.PeekAnsiString(4), "abcd");
                   ASSERT_TRUE(r.WriteAnsiString("ghi"));
                   ASSERT_TRUE(r.ConfirmPeekedData(4));
                 },
                 5, 9},
        PeakCase{"WriteAfterPartialRead",
                 [](TCircularBuffer& r) {
                   ASSERT_TRUE(r.WriteAnsiString("abcdef"));
                   ASSERT_EQ(r.ReadAnsiString(2), "ab");
                   ASSERT_TRUE(r.WriteAnsiString("ghijk"));
                 },
                 9, 9},
        PeakCase{"SmallWriteAfterPartialRead",
                 [](TCircularBuffer& r) {
                   ASSERT_TRUE(r.WriteAnsiString("abcdef"));
                   ASSERT_EQ(r.ReadAnsiString(4), "abcd");
                   ASSERT_TRUE(r.WriteAnsiString("g"));
                 },
                 3, 6},
        PeakCase{"EmptiedThenWritten",
                 [](TCircularBuffer& r) {
                   ASSERT_TRUE(r.WriteAnsiString("abcdef"));
                   ASSERT_EQ(r.ReadAnsiString(6), "abcdef");
                   ASSERT_TRUE(r.WriteAnsiString("gh"));
                 },
                 2, 2},
        PeakCase{"ReadFramesDownFromAPeak",
                 [](TCircularBuffer& r) {
                   ASSERT_TRUE(r.WriteAnsiString("\x03xx\x02y\x04zzz"));
                   std::string out;
                   auto len = [](const char* h) -> uint32_t { return static_cast<uint8_t>(h[0]); };
                   ASSERT_EQ(r.ReadFrame(out, 1, len), TCircularBuffer::FrameFound::Whole);
                   ASSERT_EQ(r.ReadFrame(out, 1, len), TCircularBuffer::FrameFound::Whole);
                 },
                 4, 9},
        PeakCase{"InsertMovesATailBehindTheSyntheticFrame",
                 [](TCircularBuffer& r) {
                   ASSERT_TRUE(r.WriteAnsiString("ab\xBF"
                                                 "cd\xBF"
                                                 "efg"));
                   ASSERT_EQ(r.ReadAnsiString(4), "ab\xBF"
                                                  "c");
                   ASSERT_TRUE(r.InsertAnsiString("S\xBF"));
                   ASSERT_EQ(r.PeekAnsiString(7), "d\xBF"
                                                  "S\xBF"
                                                  "efg");
                 },
                 7, 9},
        PeakCase{"Cleared",
                 [](TCircularBuffer& r) {
                   ASSERT_TRUE(r.WriteAnsiString("abcdef"));
                   r.Clear();
                 },
                 0, 0}),
    [](const ::testing::TestParamInfo<PeakCase>& i) { return std::string(i.param.name); });

// Space the consumer freed is there for the very next write, however full
// the ring was when the writer last looked.
TEST_F(Ring, SpaceFreedByReadsIsUsableAtOnce) {
  ASSERT_TRUE(ring->WriteAnsiString(std::string(TCircularBuffer::kSize - 1, 'a')));
  ASSERT_EQ(ring->ReadAnsiString(TCircularBuffer::kSize - 1).size(), TCircularBuffer::kSize - 1);
  ASSERT_TRUE(ring->WriteAnsiString(std::string(TCircularBuffer::kSize - 1, 'b')));
  ASSERT_TRUE(ring->ReadAnsiString(1) == "b");
  EXPECT_TRUE(ring->WriteAnsiString("cd"));
  EXPECT_FALSE(ring->WriteAnsiString("e"));
  EXPECT_EQ(ring->Amount(), TCircularBuffer::kSize);
  EXPECT_EQ(ring->AvailableSpace(), 0u);
}

struct InsertCase {
  const char* name;
  std::string before;   // written before the insertion
  std::string after;    // written after the insertion
  bool noEOL;
  std::string expected;  // everything read afterwards
};

TEST_F(Ring, InsertPlacesTheSyntheticFrameBetweenCompleteFrames) {
  const std::string A = "A1\xBF", B1 = "B1", B2 = "B2\xBF", S = "S\xBF", C = "C\xBD";
  const std::vector<InsertCase> cases = {
      {"empty ring", "", "", false, S},
      {"ends with a complete frame", A, "", false, A + S},
      {"complete frame then half a frame", A + B1, B2, false, A + S + B1 + B2},
      {"$BD ends a frame too", C + B1, B2, false, C + S + B1 + B2},
      {"only half a frame: waits for the end byte", B1, B2 + A, false, B1 + B2 + S + A},
      {"no end bytes in the stream", B1, B2, true, B1 + S + B2},
  };
  for (const auto& c : cases) {
    auto r = std::make_unique<TCircularBuffer>(-1, nullptr, true);
    if (c.noEOL) r->SetNoEOL();
    if (!c.before.empty()) {
      ASSERT_TRUE(r->WriteAnsiString(c.before)) << c.name;
    }
    ASSERT_TRUE(r->InsertAnsiString(S)) << c.name;
    if (!c.after.empty()) {
      ASSERT_TRUE(r->WriteAnsiString(c.after)) << c.name;
    }
    EXPECT_EQ(r->ReadAnsiString(r->Amount()), c.expected) << c.name;
  }
}

TEST_F(Ring, InsertThatDoesNotFitChangesNothing) {
  ASSERT_TRUE(ring->WriteAnsiString(std::string(TCircularBuffer::kSize - 2, 'q') + "\xBF"));
  EXPECT_FALSE(ring->InsertAnsiString("S\xBF"));
  EXPECT_EQ(ring->Amount(), TCircularBuffer::kSize - 1);
}

TEST_F(Ring, WaitingFramesGoFirstWhenTheRingRunsEmpty) {
  ASSERT_TRUE(ring->WriteAnsiString("B1"));
  ASSERT_TRUE(ring->InsertAnsiString("S\xBF"));
  ASSERT_EQ(ring->ReadAnsiString(2), "B1");  // consumer takes the half frame
  ASSERT_TRUE(ring->WriteAnsiString("xx"));
  EXPECT_EQ(ring->ReadAnsiString(ring->Amount()), "S\xBFxx");
  // Delivered once: the ring runs empty again and is written to twice more.
  ASSERT_TRUE(ring->WriteAnsiString("yy"));
  ASSERT_TRUE(ring->WriteAnsiString("z\xBF"));
  EXPECT_EQ(ring->ReadAnsiString(ring->Amount()), "yyz\xBF");
}

// A frame the link cut off: the bytes after the last complete frame go (all
// of them when none ended a frame), the frames before stay, a synthetic frame
// that waited for a frame end goes in, and what comes next follows them.
TEST_F(Ring, DropUnfinishedFrameKeepsTheCompleteFramesBeforeIt) {
  const std::string A = "A1\xBF", B1 = "B1", C = "C\xBD", S = "S\xBF", N = "N\xBF";
  const struct {
    const char* name;
    std::string before;
    bool insert, noEOL;
    uint32_t dropped;
    std::string expected;  // everything read afterwards
  } cases[] = {
      {"empty ring", "", false, false, 0, N},
      {"ends with a complete frame", A, false, false, 0, A + N},
      {"complete frame then half a frame", A + B1, false, false, 2, A + N},
      {"$BD ends a frame too", C + B1, false, false, 2, C + N},
      {"only half a frame", B1, false, false, 2, N},
      {"a synthetic frame waiting for the end", B1, true, false, 2, S + N},
      {"no end bytes in the stream", B1, false, true, 0, B1 + N},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_unique<TCircularBuffer>(-1, nullptr, true);
    if (c.noEOL) r->SetNoEOL();
    if (!c.before.empty()) {
      ASSERT_TRUE(r->WriteAnsiString(c.before));
    }
    if (c.insert) {
      ASSERT_TRUE(r->InsertAnsiString(S));
    }
    EXPECT_EQ(r->UnfinishedFrame(), c.dropped ? B1 : "");
    EXPECT_EQ(r->DropUnfinishedFrame(), c.dropped);
    ASSERT_TRUE(r->WriteAnsiString(N));
    EXPECT_EQ(r->ReadAnsiString(r->Amount()), c.expected);
  }
  // A peek that reached into the dropped bytes confirms nothing afterwards.
  ASSERT_TRUE(ring->WriteAnsiString(A + B1));
  ASSERT_EQ(ring->PeekAnsiString(5), A + B1);
  EXPECT_EQ(ring->DropUnfinishedFrame(), 2u);
  ASSERT_TRUE(ring->WriteAnsiString(N));
  EXPECT_FALSE(ring->ConfirmPeekedData(5));
  EXPECT_EQ(ring->ReadAnsiString(ring->Amount()), A + N);
}

// One producer writes 10 000 numbered frames in random-sized chunks and now
// and then inserts a synthetic frame; the consumer takes whole frames. Every
// device frame arrives once, in order, and no frame is split by an insertion.
TEST(RingThreads, ProducerConsumerKeepsFramesWholeAndInOrder) {
  constexpr uint32_t kFrames = 10000;
  TQX_Event event(true, false);
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  std::thread producer([&] {
    std::mt19937 rng(7);
    std::string pending;
    for (uint32_t n = 0; n < kFrames; ++n) {
      pending += numberedFrame(n);
      if (rng() % 3 == 0 || n + 1 == kFrames) {
        size_t pos = 0;
        while (pos < pending.size()) {
          size_t len = std::min<size_t>(pending.size() - pos, 1 + rng() % 9);
          while (!ring->WriteAnsiString(pending.substr(pos, len))) std::this_thread::yield();
          pos += len;
          if (rng() % 50 == 0) ring->InsertAnsiString("S\xBF");
        }
        pending.clear();
      }
    }
  });
  uint32_t expected = 0;
  size_t synthetic = 0;
  while (expected < kFrames) {
    // Like the report readers: peek until a whole frame is there, then
    // confirm exactly that frame.
    std::string frame;
    uint32_t amount = ring->Amount();
    std::string front = amount ? ring->PeekAnsiString(amount) : std::string();
    auto end = front.find('\xBF');
    if (end == std::string::npos) {
      event.wait(50);
      continue;
    }
    frame = front.substr(0, end + 1);
    ASSERT_TRUE(ring->ConfirmPeekedData(static_cast<uint32_t>(frame.size())));
    if (frame == "S\xBF") {
      ++synthetic;
    } else {
      ASSERT_EQ(frame, numberedFrame(expected)) << "frame " << expected;
      ++expected;
    }
  }
  producer.join();
  EXPECT_GT(synthetic, 0u);
}

namespace {

// Test frames whose first byte is their whole length.
uint32_t firstByteIsLength(const char* head) { return static_cast<uint8_t>(head[0]); }

std::string lengthFrame(char fill, uint8_t len) {
  std::string f(len, fill);
  f[0] = static_cast<char>(len);
  return f;
}

}  // namespace

// One locked step: what is there decides between nothing, the head only and
// the whole frame with what follows it (as far as asked and held).
TEST_F(Ring, FramePeekGivesNothingTheHeadOrTheWholeFrame) {
  using F = TCircularBuffer::FrameFound;
  struct Case {
    const char* name;
    std::string held;
    uint32_t lookAhead;
    F found;
    std::string out;
  };
  const std::string frame = lengthFrame('a', 5);
  const Case cases[] = {
      {"empty", "", 1, F::None, ""},
      {"head cut", "\x05", 1, F::None, ""},
      {"body cut", frame.substr(0, 4), 1, F::Head, frame.substr(0, 2)},
      {"no frame", std::string("\x01xyz", 4), 1, F::Head, std::string("\x01x", 2)},
      {"whole, nothing after", frame, 1, F::Whole, frame},
      {"whole, one after", frame + "\xBF" + "zz", 1, F::Whole, frame + "\xBF"},
      {"whole, no look-ahead asked", frame + "\xBF", 0, F::Whole, frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_unique<TCircularBuffer>(-1, nullptr, true);
    if (!c.held.empty()) {
      ASSERT_TRUE(r->WriteAnsiString(c.held));
    }
    std::string out = "stale";
    EXPECT_EQ(r->PeekFrame(out, 2, firstByteIsLength, c.lookAhead), c.found);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(r->Amount(), c.held.size());  // a peek consumes nothing

    auto r2 = std::make_unique<TCircularBuffer>(-1, nullptr, true);
    if (!c.held.empty()) {
      ASSERT_TRUE(r2->WriteAnsiString(c.held));
    }
    EXPECT_EQ(r2->ReadFrame(out, 2, firstByteIsLength), c.found);
    // A read takes exactly a whole frame, never the bytes after it.
    const size_t taken = c.found == F::Whole ? frame.size() : 0;
    EXPECT_EQ(out, c.found == F::Whole ? frame : c.out);
    EXPECT_EQ(r2->Amount(), c.held.size() - taken);
  }
}

TEST_F(Ring, FramesAcrossTheEndOfStorageComeOutWhole) {
  ASSERT_TRUE(ring->WriteAnsiString(std::string(TCircularBuffer::kSize - 3, 'x')));
  ASSERT_EQ(ring->ReadAnsiString(TCircularBuffer::kSize - 3).size(), TCircularBuffer::kSize - 3);
  const std::string a = lengthFrame('a', 7), b = lengthFrame('b', 4);
  ASSERT_TRUE(ring->WriteAnsiString(a + b));
  std::string out;
  ASSERT_EQ(ring->PeekFrame(out, 2, firstByteIsLength, 1), TCircularBuffer::FrameFound::Whole);
  EXPECT_EQ(out, a + b.substr(0, 1));
  ASSERT_TRUE(ring->ConfirmPeekedData(7));
  ASSERT_EQ(ring->ReadFrame(out, 2, firstByteIsLength), TCircularBuffer::FrameFound::Whole);
  EXPECT_EQ(out, b);
  EXPECT_EQ(ring->Amount(), 0u);
}

// The frame steps keep the single peeks' rules: a failed one resets the
// event, a cleared ring gives nothing (and says so once), and a frame peeked
// before a Clear cannot be confirmed after it.
TEST(RingLog, FrameStepsKeepTheRulesOfThePeeks) {
  testsupport::DeviceLogs logs;
  TQX_Event event(true, false);
  TCircularBuffer ring(logs.id(), &event, true);
  std::string out;
  ASSERT_TRUE(ring.WriteAnsiString("\x09"));
  EXPECT_EQ(ring.ReadFrame(out, 2, firstByteIsLength), TCircularBuffer::FrameFound::None);
  EXPECT_FALSE(event.isSet());

  const std::string frame = lengthFrame('a', 3);
  ring.Clear();
  ASSERT_TRUE(ring.WriteAnsiString(frame));
  EXPECT_EQ(ring.PeekFrame(out, 2, firstByteIsLength, 1), TCircularBuffer::FrameFound::None);
  EXPECT_EQ(ring.ReadFrame(out, 2, firstByteIsLength), TCircularBuffer::FrameFound::None);
  EXPECT_EQ(logs.count("CircularBuffer.PeekAnsiString nichts liefern, BufferCleared"), 1);
  EXPECT_EQ(ring.Amount(), 3u);
  ASSERT_TRUE(ring.BufferCleared());

  ASSERT_EQ(ring.PeekFrame(out, 2, firstByteIsLength, 1), TCircularBuffer::FrameFound::Whole);
  ring.Clear();
  ASSERT_TRUE(ring.WriteAnsiString(lengthFrame('n', 3)));
  EXPECT_FALSE(ring.ConfirmPeekedData(3));
  EXPECT_EQ(ring.Amount(), 3u);
}

// A writer thread and a reader that takes each frame in one step: every
// frame once, whole and in order (run in the thread build too).
TEST(RingThreads, FrameReadsBesideAWriterKeepFramesWholeAndInOrder) {
  constexpr uint32_t kFrames = 20000;
  TQX_Event event(true, false);
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  auto frameOf = [](uint32_t n) {
    std::string f = lengthFrame(static_cast<char>('a' + n % 26), static_cast<uint8_t>(3 + n % 40));
    f[1] = static_cast<char>(n & 0xFF);
    return f;
  };
  std::thread producer([&] {
    std::mt19937 rng(11);
    std::string pending;
    for (uint32_t n = 0; n < kFrames; ++n) {
      pending += frameOf(n);
      if (rng() % 4 == 0 || n + 1 == kFrames) {
        // Split anywhere, so frames arrive in pieces.
        for (size_t pos = 0; pos < pending.size();) {
          const size_t len = std::min<size_t>(pending.size() - pos, 1 + rng() % 17);
          while (!ring->WriteAnsiString(pending.substr(pos, len))) std::this_thread::yield();
          pos += len;
        }
        pending.clear();
      }
    }
  });
  std::string out;
  for (uint32_t n = 0; n < kFrames;) {
    const auto found = ring->ReadFrame(out, 2, firstByteIsLength);
    if (found == TCircularBuffer::FrameFound::None) event.wait(50);  // the failed step reset the event
    if (found != TCircularBuffer::FrameFound::Whole) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(out, frameOf(n)) << "frame " << n;
    ++n;
  }
  producer.join();
  EXPECT_EQ(ring->Amount(), 0u);
}

// A reader that found nothing waits for the event; the next write must wake
// it even when it lands between the reader's look and its reset of the
// event. The writer sends each frame as soon as the reader has the one
// before, and the reader confirms it a varying few steps later, so many
// writes race the reader's failed look. (A stress test: it cannot fail when
// the ring is right.)
TEST(RingThreads, AReaderWaitingAfterAFailedPeekIsWokenByTheNextWrite) {
  constexpr uint32_t kRounds = 20000;
  TQX_Event event(true, false);
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  std::atomic<uint32_t> taken{0};
  std::atomic<bool> gaveUp{false};
  std::thread producer([&] {
    for (uint32_t n = 0; n < kRounds && !gaveUp.load(); ++n) {
      for (int spins = 0; taken.load() != n && !gaveUp.load(); ++spins)
        if (spins > 1000) std::this_thread::yield();
      ring->WriteAnsiString(numberedFrame(n));
    }
  });
  std::mt19937 rng(3);
  uint32_t timeouts = 0;
  for (uint32_t n = 0; n < kRounds && timeouts == 0;) {
    const std::string f = ring->PeekAnsiString(6);
    if (f.empty()) {
      // The failed peek reset the event: only a write sets it again.
      if (event.wait(5000) != platform::WaitResult::Signaled) ++timeouts;
      continue;
    }
    ASSERT_EQ(f, numberedFrame(n));
    taken.store(++n);
    for (volatile uint32_t d = rng() % 400; d > 0;) d = d - 1;
    ASSERT_TRUE(ring->ConfirmPeekedData(6));
  }
  gaveUp.store(true);
  producer.join();
  EXPECT_EQ(timeouts, 0u) << "a write left the waiting reader asleep";
}

// Clears from the writer's thread amid reads: a frame is handed out whole or
// not at all, never twice, and a confirm of bytes a clear took away never
// eats the data after it.
TEST(RingThreads, ClearsBesideAReaderNeverTearOrRepeatFrames) {
  constexpr uint32_t kFrames = 20000;
  TQX_Event event(true, false);
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::mt19937 rng(5);
    for (uint32_t n = 0; n < kFrames; ++n) {
      if (rng() % 64 == 0) ring->Clear();
      const std::string f = numberedFrame(n);
      // Whole frames only: a clear then never leaves half of one behind.
      while (!ring->WriteAnsiString(f)) std::this_thread::yield();
    }
    done.store(true);
  });
  int64_t last = -1;
  uint32_t got = 0;
  for (;;) {
    const bool finished = done.load();
    const std::string f = ring->PeekAnsiString(6);
    if (f.empty()) {
      ring->BufferCleared();
      if (finished && ring->Amount() == 0) break;
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(f.size(), 6u);
    ASSERT_EQ(f[0], 'F');
    ASSERT_EQ(f[5], '\xBF');
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(f[1 + i] - '0') << (4 * i);
    ASSERT_EQ(f, numberedFrame(n));
    if (ring->ConfirmPeekedData(6)) {
      ASSERT_GT(static_cast<int64_t>(n), last);
      last = n;
      ++got;
    }
  }
  producer.join();
  EXPECT_GT(got, 0u);
}

// Peeks and confirms from two threads at once (beside a writer): the
// consumer side's lock keeps every peek a run of the stream as written and
// every confirm whole, so that the confirms add up to what was written and
// the ring ends empty.
TEST(RingThreads, PeeksAndConfirmsFromTwoThreadsAddUp) {
  constexpr uint32_t kBytes = 300000;
  auto ring = std::make_unique<TCircularBuffer>(-1, nullptr, true);
  std::thread producer([&] {
    std::mt19937 rng(3);
    std::string chunk;
    for (uint32_t at = 0; at < kBytes;) {
      chunk.clear();
      const uint32_t len = std::min<uint32_t>(kBytes - at, 1 + rng() % 64);
      for (uint32_t k = 0; k < len; ++k) chunk += static_cast<char>((at + k) % 251);
      while (!ring->WriteAnsiString(chunk)) std::this_thread::yield();
      at += len;
    }
  });
  std::atomic<uint32_t> confirmed{0};
  std::atomic<uint32_t> torn{0};
  auto consumer = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (confirmed.load() < kBytes) {
      const uint32_t len = 1 + rng() % 7;
      const std::string s = ring->PeekAnsiString(len);
      if (s.empty()) {
        std::this_thread::yield();
        continue;
      }
      for (size_t j = 1; j < s.size(); ++j)
        if (static_cast<uint8_t>(s[j]) != (static_cast<uint8_t>(s[j - 1]) + 1) % 251) torn.fetch_add(1);
      if (ring->ConfirmPeekedData(len)) confirmed.fetch_add(len);
    }
  };
  std::thread second(consumer, 11u);
  consumer(17u);
  second.join();
  producer.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(confirmed.load(), kBytes);
  EXPECT_EQ(ring->Amount(), 0u);
  EXPECT_EQ(ring->HighAmount(), 0u);
}

// The take runs in the peek's step and consumes what it says, never more
// than it was given; it is not asked while the frame is not whole.
TEST_F(Ring, TheFrameTakeConsumesWhatItDecidesInTheSameStep) {
  struct Ask {
    uint32_t answer;
    int calls = 0;
    std::string seen;
  };
  auto take = [](void* context, std::string_view head, const std::string& frame, uint32_t frameLen) -> uint32_t {
    Ask& a = *static_cast<Ask*>(context);
    ++a.calls;
    a.seen = std::string(head) + "|" + frame + "|" + std::to_string(frameLen);
    return a.answer;
  };
  const std::string frame = lengthFrame('a', 4);
  std::string out;
  uint32_t taken = 99;

  Ask cut{4, 0, {}};
  ASSERT_TRUE(ring->WriteAnsiString(frame.substr(0, 3)));
  EXPECT_EQ(ring->PeekFrame(out, 2, firstByteIsLength, 1, take, &cut, &taken), TCircularBuffer::FrameFound::Head);
  EXPECT_EQ(cut.calls, 0);
  EXPECT_EQ(taken, 0u);

  ASSERT_TRUE(ring->WriteAnsiString(frame.substr(3) + "XY"));
  for (const uint32_t answer : {0u, 9u}) {  // nothing; more than given: frame and one look-ahead byte
    SCOPED_TRACE(answer);
    Ask a{answer, 0, {}};
    const uint32_t before = ring->Amount();
    EXPECT_EQ(ring->PeekFrame(out, 2, firstByteIsLength, 1, take, &a, &taken), TCircularBuffer::FrameFound::Whole);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.seen, frame.substr(0, 2) + "|" + frame + "X|4");
    const uint32_t expected = answer == 0 ? 0 : 5;
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(ring->Amount(), before - expected);
  }
  EXPECT_EQ(ring->ReadAnsiString(1), "Y");
}
