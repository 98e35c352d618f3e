// The hard-feature request of an ESP peer: outstanding until it is answered
// or its time-out, counted from its write, has passed. (Which answer is the
// request's, the device's store answers decide: store_answers_test.cpp.)
#include "core/hard_feature_request.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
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
  clock->advance(1);
  EXPECT_FALSE(r.Outstanding(log.id(), kWho));
  EXPECT_FALSE(r.Outstanding(log.id(), kWho));
  EXPECT_EQ(log.count("WARN:  Port: no answer within 500 ms -> request ended"), 1);
}

// A request made again before it was written (a new session) has not begun:
// the first one's write does not start its time-out.
TEST(HardFeatureRequest, ARequestMadeAgainWaitsForItsOwnWrite) {
  testsupport::ScopedFakeClock clock;
  testsupport::LogCapture log;
  THardFeatureRequest r;
  r.Requested(500);
  r.Sent();
  clock->advance(400);
  r.Requested(500);
  clock->advance(5000);
  EXPECT_TRUE(r.Outstanding(log.id(), kWho));
  r.Sent();
  clock->advance(499);
  EXPECT_TRUE(r.Outstanding(log.id(), kWho));
  clock->advance(1);
  EXPECT_FALSE(r.Outstanding(log.id(), kWho));
}

// A request that will never be written (its queue or thread went away) ends
// at once; one already written is not dropped.
TEST(HardFeatureRequest, ARequestDroppedBeforeItsWriteEnds) {
  testsupport::ScopedFakeClock clock;
  testsupport::LogCapture log;
  THardFeatureRequest r;
  r.Requested(500);
  r.Dropped();
  EXPECT_FALSE(r.Outstanding(log.id(), kWho));
  r.Requested(500);
  r.Sent();
  r.Dropped();
  EXPECT_TRUE(r.Outstanding(log.id(), kWho));
}

}  // namespace
