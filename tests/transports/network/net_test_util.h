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
#include "tests/support/log_capture.h"

namespace nettest {

using testsupport::DeviceLogs;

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
