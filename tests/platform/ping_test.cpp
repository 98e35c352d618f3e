#include "platform/ping.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/tcp_address.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_pinger.h"

using platform::PingResult;
using Outcome = platform::PingResult::Outcome;
using testsupport::FakePinger;
using testsupport::ScopedFakePinger;

namespace {

uint32_t ip(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(platform::ParseIPv4(text, a)) << text;
  return a;
}

constexpr const char* kNoIcmp =
    "this process may open no ICMP socket (net.ipv4.ping_group_range excludes its group and it lacks CAP_NET_RAW)";

TEST(SystemPinger, LoopbackAnswers) {
  PingResult r = platform::systemPinger().ping(ip("127.0.0.1"), 1500);
  if (r.outcome == Outcome::Unavailable) GTEST_SKIP() << kNoIcmp;
  EXPECT_EQ(r.outcome, Outcome::Echo) << "status " << r.status << " " << r.message;
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(r.status, 0);
}

// Pings on several threads at once each get their own answer (on a raw
// socket every reply reaches every pinger, so they must be told apart).
TEST(SystemPinger, ConcurrentPingsEachGetTheirAnswer) {
  if (platform::systemPinger().ping(ip("127.0.0.1"), 1500).outcome == Outcome::Unavailable) GTEST_SKIP() << kNoIcmp;
  std::vector<std::future<PingResult>> pings;
  for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 3; ++i)
      pings.push_back(std::async(std::launch::async, [a] { return platform::systemPinger().ping(ip(a), 1500); }));
  for (auto& f : pings) EXPECT_EQ(f.get().outcome, Outcome::Echo);
}

TEST(FakePinger, StandsInForTheSystemWhileInstalled) {
  platform::Pinger* system = &platform::systemPinger();
  EXPECT_EQ(&platform::pinger(), system);
  {
    ScopedFakePinger fake;
    EXPECT_EQ(&platform::pinger(), &fake.get());
    // Unknown addresses answer.
    EXPECT_TRUE(platform::pinger().ping(ip("192.0.2.1"), 1500).answered());
  }
  EXPECT_EQ(&platform::pinger(), system);
}

TEST(FakePinger, UnreachableHostTimesOutAtOnceAndIsCounted) {
  ScopedFakePinger fake;
  fake->setAnswering("10.1.2.3", false);
  PingResult r = platform::pinger().ping(ip("10.1.2.3"), 1500);
  EXPECT_EQ(r.outcome, Outcome::TimedOut);
  EXPECT_EQ(r.status, platform::kIpRequestTimedOut);
  EXPECT_FALSE(r.answered());
  EXPECT_TRUE(platform::pinger().ping(ip("10.1.2.4"), 1500).answered()) << "other addresses are not affected";
  EXPECT_EQ(fake->calls("10.1.2.3"), 1);
  EXPECT_EQ(fake->calls(ip("10.1.2.4")), 1);
  EXPECT_EQ(fake->totalCalls(), 2);
  EXPECT_EQ(fake->lastTimeoutMs(), 1500u);
  EXPECT_EQ(fake->history(), (std::vector<uint32_t>{ip("10.1.2.3"), ip("10.1.2.4")}));
}

// A device that reboots: answers, goes silent, comes back; scripted ahead or
// switched by another thread while pings run.
TEST(FakePinger, ScriptsARebootAndChangesAtRunTime) {
  ScopedFakePinger fake;
  const uint32_t dev = ip("127.0.0.9");
  fake->queue(dev, FakePinger::answer(), 2);
  fake->queue(dev, FakePinger::noAnswer(), 2);
  fake->queue(dev, FakePinger::icmpError(platform::kIpDestHostUnreachable));
  std::vector<Outcome> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(platform::pinger().ping(dev, 1500).outcome);
  EXPECT_EQ(seen, (std::vector<Outcome>{Outcome::Echo, Outcome::Echo, Outcome::TimedOut, Outcome::TimedOut,
                                        Outcome::IcmpError, Outcome::Echo}));

  fake->setAnswering(dev, false);
  auto waiter = std::async(std::launch::async, [&] {
    int pings = 0;
    while (!platform::pinger().ping(dev, 1500).answered()) ++pings;
    return pings;
  });
  while (fake->calls(dev) < 10) std::this_thread::yield();
  fake->setAnswering(dev, true);
  EXPECT_GE(waiter.get(), 3);
}

TEST(FakePinger, UnavailableAndClear) {
  ScopedFakePinger fake;
  fake->setDefault(FakePinger::unavailable());
  EXPECT_EQ(platform::pinger().ping(ip("127.0.0.1"), 1500).outcome, Outcome::Unavailable);
  fake->clear();
  EXPECT_TRUE(platform::pinger().ping(ip("127.0.0.1"), 1500).answered());
  EXPECT_EQ(fake->totalCalls(), 1);
  EXPECT_THROW(fake->setAnswering("not an address", false), std::invalid_argument);
}

// A held ping returns when released, with the outcome given then; one that
// is not released returns at its time-out as unanswered; pings beyond the
// held ones, and to other addresses, come back at once.
TEST(FakePinger, AHeldPingWaitsForItsReleaseOrItsTimeOut) {
  ScopedFakePinger fake;
  fake->hold("127.0.0.9", 2);
  auto released = std::async(std::launch::async, [] { return platform::pinger().ping(ip("127.0.0.9"), 600000); });
  ASSERT_TRUE(testsupport::Eventually([&] { return fake->held("127.0.0.9") == 1; }));
  EXPECT_TRUE(platform::pinger().ping(ip("127.0.0.10"), 1500).answered());
  fake->release("127.0.0.9", FakePinger::icmpError(11003));
  EXPECT_EQ(released.get().status, 11003);
  EXPECT_EQ(fake->held("127.0.0.9"), 0);

  const PingResult timedOut = platform::pinger().ping(ip("127.0.0.9"), 1);  // the second held one
  EXPECT_EQ(timedOut.outcome, Outcome::TimedOut);
  EXPECT_TRUE(platform::pinger().ping(ip("127.0.0.9"), 600000).answered());  // no longer held
  EXPECT_EQ(fake->calls("127.0.0.9"), 3);
}

// Uninstalling the fake ends a ping it still holds, unanswered.
TEST(FakePinger, AHeldPingEndsWithTheFake) {
  std::future<PingResult> pending;
  {
    ScopedFakePinger fake;
    fake->hold("127.0.0.9");
    pending = std::async(std::launch::async, [&] { return fake->ping(ip("127.0.0.9"), 600000); });
    ASSERT_TRUE(testsupport::Eventually([&] { return fake->held("127.0.0.9") == 1; }));
  }
  EXPECT_EQ(pending.get().outcome, Outcome::TimedOut);
}

}  // namespace
