#include "core/circular_buffer.h"

#include <gtest/gtest.h>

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
