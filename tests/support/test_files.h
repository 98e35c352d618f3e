#pragma once
// Files in tests: a fresh folder of the running test's own below the test
// home, and whole files read and written as bytes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace testsupport {

// An empty folder below the test home, unique to the running test and this
// process (so parallel runs and same-named tests never share it), with a
// trailing "/". what names the kind of test ("text_file_test").
inline std::string UniqueTestDir(const std::string& what) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("outside-a-test");
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised names
  const std::string dir =
      platform::Paths::writableBase() + what + "/" + name + "_" + std::to_string(::getpid()) + "/";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

// The whole file as bytes (empty when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace testsupport
