#pragma once
// Small helpers shared by the TCP client and server tests.
#include <chrono>
#include <thread>

namespace tcptest {

// Polls pred until it holds or about two seconds passed.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tcptest
