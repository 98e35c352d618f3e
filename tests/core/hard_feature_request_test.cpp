// The hard-feature request of an ESP peer: outstanding until it is answered
// or its time-out, counted from its write, has passed; an answer it is owed
// after that is taken once, and only while the device has answered nothing
// after it.
#include "core/hard_feature_request.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

const char kWho[] = "Port";

TEST(HardFeatureRequest, TheTimeOutCountsFromTheWrite) {
  testsupport::ScopedFakeClock clock;
  testsupport::LogCapture log;
  THardFeatureRequest r;
  r.Requested(500);
  // Not written yet: it has not begun, however long it waits.
  clock->advance(5000);
  EXPECT_TRUE(r.Outstanding(log.id(), kWho));
  r.Sent();
  clock->advance(499);
  EXPECT_TRUE(r.Outstanding(log.id(), kWho));
  EXPECT_FALSE(r.AnswerOwed());
  clock->advance(1);
  EXPECT_FALSE(r.Outstanding(log.id(), kWho));
  EXPECT_FALSE(r.Outstanding(log.id(), kWho));
  EXPECT_EQ(log.count("WARN:  Port: no answer within 500 ms -> request ended"), 1);
  EXPECT_TRUE(r.AnswerOwed());
}

// A request that will never be written (its queue or thread went away) ends
// at once and is owed nothing; one already written is not dropped.
TEST(HardFeatureRequest, ARequestDroppedBeforeItsWriteEndsOwingNothing) {
  testsupport::ScopedFakeClock clock;
  testsupport::LogCapture log;
  THardFeatureRequest r;
  r.Requested(500);
  r.Dropped();
  EXPECT_FALSE(r.Outstanding(log.id(), kWho));
  EXPECT_FALSE(r.AnswerOwed());
  r.Requested(500);
  r.Sent();
  r.Dropped();
  EXPECT_TRUE(r.Outstanding(log.id(), kWho));
}

// After the request ended, the first tools answer decides: one of the
// request's form is its late answer (taken once: a second one of that form
// is a store answer again); one of another form means the device answered a
// later command, and the request's answer is not coming.
TEST(HardFeatureRequest, AnEndedRequestTakesOneLateAnswer) {
  const struct {
    const char* name;
    std::vector<bool> forms;  // each answer after the end: of the request's form?
    std::vector<bool> taken;
  } rows[] = {
      {"its answer, then a store answer of the same form", {true, true}, {true, false}},
      {"another answer first", {false, true}, {false, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::ScopedFakeClock clock;
    testsupport::LogCapture log;
    THardFeatureRequest r;
    r.Requested(500);
    // While outstanding, no answer is a late one.
    EXPECT_FALSE(r.TakeLateAnswer(true, log.id(), kWho));
    r.Sent();
    clock->advance(500);
    EXPECT_FALSE(r.Outstanding(log.id(), kWho));
    for (size_t i = 0; i < row.forms.size(); ++i)
      EXPECT_EQ(r.TakeLateAnswer(row.forms[i], log.id(), kWho), row.taken[i]) << i;
    EXPECT_FALSE(r.AnswerOwed());
    EXPECT_EQ(log.count("WARN:  Port: answer after the request ended"), row.taken[0] ? 1 : 0);
  }
}

// The form of the request's answer: an NVS "i" 5 frame at any firmware; a
// "q" frame of exactly 4 bytes only below firmware 109.
TEST(HardFeatureRequest, TheFormOfItsAnswer) {
  auto parsed = [](const testsupport::EspFrame& built) {
    TESPFrame f;
    EXPECT_TRUE(ESPFrameFromAnsi(f, built.bytes(), false));
    return f;
  };
  const std::string word("\x47\x00\x00\x00", 4);
  const struct {
    const char* name;
    TESPFrame f;
    bool old, newer;  // its form below 109, from 109
  } rows[] = {
      {"NVS i 5", parsed(testsupport::EspNvsFrame('i', 5, word)), true, true},
      {"NVS i 2", parsed(testsupport::EspNvsFrame('i', 2, word)), false, false},
      {"q, 4 bytes", parsed(testsupport::EspToolsTextFrame(word)), true, false},
      {"q, 5 bytes", parsed(testsupport::EspToolsTextFrame("abcde")), false, false},
      {"v", parsed(testsupport::EspToolsRawFrame(word)), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(IsEspToolsAnswerFrame(row.f));
    EXPECT_EQ(IsEspHardFeatureAnswerForm(row.f, true), row.old);
    EXPECT_EQ(IsEspHardFeatureAnswerForm(row.f, false), row.newer);
  }
}

}  // namespace
