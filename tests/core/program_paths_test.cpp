/*
 * Checks the helpers that locate the running program and a shared documents folder against the
 * platform layer. It also checks that the performance counter never runs backwards and that its
 * ticks convert as nanoseconds.
 */
#include "core/program_paths.h"

#include <gtest/gtest.h>

#include "core/performance_counter.h"
#include "platform/paths.h"

TEST(ProgramPaths, ExeFileLiesInExePath) {
  std::string exe = GetExeFileName(), dir = GetExePath();
  ASSERT_FALSE(exe.empty());
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  // rfind with position 0 can only match at the start, so this checks that the directory is a
  // prefix of the executable's path.
  EXPECT_EQ(exe.rfind(dir, 0), 0u) << exe << " vs " << dir;
  EXPECT_TRUE(platform::FileExists(exe));
}

TEST(ProgramPaths, SpecialFolders) {
  std::string docs = GetSpecialFolder(kCsidlCommonDocuments);
  EXPECT_EQ(docs, platform::Paths::commonDocuments());
  EXPECT_EQ(docs.back(), '/');
  EXPECT_EQ(GetCommonDocumentsFolder(), docs);
  EXPECT_TRUE(platform::ForceDirectories(docs));  // exists already
  // Only kCsidlCommonDocuments is served; any other id, negative ones included, gives an empty
  // string.
  EXPECT_EQ(GetSpecialFolder(5), "");             // no other folder is provided
  EXPECT_EQ(GetSpecialFolder(-1), "");
}

TEST(PerformanceCounter, RunsForwardInNanoseconds) {
  int64_t a = GetPerformanceCounter();
  int64_t b = GetPerformanceCounter();
  EXPECT_GE(b, a);
  // One tick is one nanosecond: 1e9 ticks are 1e6 microseconds and 1500 ticks are 1.5.
  EXPECT_DOUBLE_EQ(PerformanceTicksToMicroseconds(1000000000), 1e6);
  EXPECT_DOUBLE_EQ(PerformanceTicksToMicroseconds(1500), 1.5);
}
