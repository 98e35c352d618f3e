#pragma once
// Polling with a bound, the one helper every test uses to wait for another
// thread's effect. The bound is generous: it only matters when a test fails,
// and a loaded two-core machine must never make a passing test fail. A
// costly pred may be asked less often (pollMs).
#include <chrono>
#include <thread>

namespace testsupport {

template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 10000, int pollMs = 2) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

}  // namespace testsupport
