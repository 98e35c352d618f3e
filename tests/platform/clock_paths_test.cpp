#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/resolver.h"
#include "platform/system_error.h"
#include "tests/support/fake_clock.h"

TEST(Clock, FakeClockIsInstalledForItsScopeAndSleepsAdvanceIt) {
  platform::Clock* before = &platform::clock();
  {
    testsupport::ScopedFakeClock clk;
    uint32_t t0 = platform::clock().ticks32();
    platform::clock().sleepMs(1500);
    EXPECT_EQ(platform::clock().ticks32() - t0, 1500u);
    EXPECT_EQ(clk->sleptMs(), 1500u);
  }
  EXPECT_EQ(&platform::clock(), before);
}

// A thread of the process (the log's flusher, say) may have taken the
// process clock just before a test's fake clock goes out of scope, and read
// it just after: the fake clock it reads must still be whole.
TEST(Clock, AThreadReadingTheClockWhileAFakeClockGoesIsSafe) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      platform::clock().now();
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    testsupport::ScopedFakeClock clk;
    const uint64_t before = reads.load();
    while (reads.load() == before) std::this_thread::yield();  // read while installed
  }
  stop = true;
  reader.join();
}

// A thread waiting alone on the fake clock, slice by slice, runs at full
// speed: on a loaded machine every yield may cost a whole time slice. Once
// another thread keeps time by the clock too, a sleep lets it run.
TEST(Clock, FakeClockSleepsYieldOnlyWhenAnotherThreadKeepsTimeByIt) {
  testsupport::ScopedFakeClock clk;
  for (int i = 0; i < 1000; ++i) platform::clock().sleepMs(1);
  EXPECT_EQ(clk->yields(), 0u);
  std::thread([] { platform::clock().ticks32(); }).join();
  platform::clock().sleepMs(1);
  EXPECT_EQ(clk->yields(), 1u);
}

// The coarse count shares the precise count's origin: it never leads it and
// lags it by at most a kernel tick (a few milliseconds). A fake clock's
// coarse count is its own count, so tests that stamp with it stay exact.
TEST(Clock, CoarseTicksFollowThePreciseTicks) {
  platform::Clock& sys = platform::systemClock();
  for (int i = 0; i < 1000; ++i) {
    const uint32_t before = sys.ticks32();
    const uint32_t coarse = sys.coarseTicks32();
    const uint32_t after = sys.ticks32();
    EXPECT_GE(static_cast<int32_t>(after - coarse), 0) << "coarse leads";
    EXPECT_LT(static_cast<int32_t>(before - coarse), 50) << "coarse lags more than a tick";
  }
  testsupport::ScopedFakeClock clk;
  platform::clock().sleepMs(1234);
  EXPECT_EQ(platform::clock().coarseTicks32(), platform::clock().ticks32());
}

TEST(Clock, UtcCivilOfAKnownInstant) {
  using namespace std::chrono;
  auto t = sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(58) + milliseconds(7);
  platform::CivilTime c = platform::ToUtcCivil(t);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 58);
  EXPECT_EQ(c.millisecond, 7);
}

TEST(Paths, EnvironmentOverrideRedirectsEveryWritableLocation) {
  const char* home = std::getenv(platform::kHomeEnvVar);
  ASSERT_NE(home, nullptr) << "tests run with TRELVOR_HOME set";
  std::string base = platform::IncludeTrailingPathDelimiter(home);
  EXPECT_EQ(platform::Paths::writableBase(), base);
  EXPECT_EQ(platform::Paths::logDir(), base + "Debug/");
  EXPECT_EQ(platform::Paths::settingsFile(), base + "Trelvor.ini");
  EXPECT_EQ(platform::Paths::commonDocuments().rfind(base, 0), 0u);
}

TEST(Paths, ProgramDirEndsWithDelimiterAndFileExistsMeansRegularFile) {
  std::string dir = platform::Paths::programDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(platform::FileExists(platform::Paths::exeFileName()));
  EXPECT_FALSE(platform::FileExists(dir));  // a folder is not a file
  EXPECT_EQ(platform::IncludeTrailingPathDelimiter("a"), "a/");
  EXPECT_EQ(platform::IncludeTrailingPathDelimiter("a/"), "a/");
}

TEST(Resolver, LocalhostGivesExactlyOneAddress) {
  platform::ResolveResult r = platform::resolver().resolveIPv4("localhost");
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(r.addresses.size(), 1u);  // no duplicates per socket type
  EXPECT_EQ(r.addresses[0], 0x0100007Fu);
}

TEST(Resolver, UnknownNameIsHostNotFound) {
  platform::ResolveResult r = platform::resolver().resolveIPv4("no-such-host.invalid");
  EXPECT_TRUE(r.addresses.empty());
  EXPECT_NE(r.error, 0);
}

TEST(SystemError, TextIsOneLine) {
  std::string t = platform::SystemErrorText(2);
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.find('\n'), std::string::npos);
}
