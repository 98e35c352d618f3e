#pragma once
// Helpers of the network transport tests: a device's three log files, read
// back as text, and polling with a bound.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/paths.h"

namespace nettest {

// Three consecutive loggers (main, raw data, debug) writing to files in the
// test home; text() gives what all three hold.
class DeviceLogs {
 public:
  // Test processes may run side by side: the files carry the test's name.
  explicit DeviceLogs(const std::string& name) : id_(CreateLoggers(3)) {
    const std::string dir = platform::Paths::writableBase() + "netlogs/";
    std::filesystem::create_directories(dir);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string prefix =
        test ? std::string(test->test_suite_name()) + "." + test->name() + "_" : std::string();
    for (int i = 0; i < 3; ++i) {
      paths_[i] = dir + prefix + name + "_" + std::to_string(id_) + "_" + std::to_string(i) + ".txt";
      std::remove(paths_[i].c_str());
      SetLogFileName(id_ + i, paths_[i]);
      EXPECT_TRUE(IsLogEnabled(id_ + i)) << GetLogErrorMsg(id_ + i);
    }
  }
  ~DeviceLogs() {
    for (int i = 0; i < 3; ++i) SetLogFileName(id_ + i, "");
  }
  int id() const { return id_; }
  std::string text(int which) const {
    LogFlush(id_ + which);
    std::ifstream in(paths_[which], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string all() const { return text(0) + text(1) + text(2); }

 private:
  int id_;
  std::string paths_[3];
};

// Polls pred until it holds or timeoutMs passed.
template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace nettest
