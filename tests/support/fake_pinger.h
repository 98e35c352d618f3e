#pragma once
// A pinger for tests, installed for the whole process with ScopedFakePinger.
// Every address has an outcome that tests change at any time, also while
// other threads ping; outcomes come back at once (an unanswered ping does not
// wait out its time-out), and every call is counted.
//
//   ScopedFakePinger ping;                    // every address answers
//   ping->setAnswering("127.0.0.5", false);   // this one times out (11010)
//   ping->setResult("127.0.0.6", FakePinger::icmpError(11003));
//   ping->queue("127.0.0.7", FakePinger::answer(), 2);    // two answers,
//   ping->queue("127.0.0.7", FakePinger::noAnswer(), 3);  // three silences,
//                                             // then its fixed outcome again
//   EXPECT_EQ(ping->calls("127.0.0.5"), 1);
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ping.h"

namespace testsupport {

class FakePinger final : public platform::Pinger {
 public:
  static platform::PingResult answer();
  static platform::PingResult noAnswer();  // TimedOut, status 11010
  static platform::PingResult icmpError(int status);
  static platform::PingResult unavailable();

  // Addresses are given as dotted text or in the layer's uint32_t form.
  void setAnswering(const std::string& ip, bool answering);
  void setAnswering(uint32_t address, bool answering);
  // The outcome of every ping to the address (until changed).
  void setResult(const std::string& ip, const platform::PingResult& result);
  void setResult(uint32_t address, const platform::PingResult& result);
  // Appends count pings with this outcome ahead of the fixed one.
  void queue(const std::string& ip, const platform::PingResult& result, int count = 1);
  void queue(uint32_t address, const platform::PingResult& result, int count = 1);
  // The outcome for addresses without one of their own (first: answer()).
  void setDefault(const platform::PingResult& result);
  // Forgets every outcome and count.
  void clear();

  int calls(const std::string& ip) const;
  int calls(uint32_t address) const;
  int totalCalls() const;
  // The addresses pinged, in order.
  std::vector<uint32_t> history() const;
  uint32_t lastTimeoutMs() const;

  platform::PingResult ping(uint32_t address, uint32_t timeoutMs) override;

 private:
  static uint32_t parse(const std::string& ip);

  mutable std::mutex mutex_;
  platform::PingResult default_ = answer();
  std::map<uint32_t, platform::PingResult> fixed_;
  std::map<uint32_t, std::deque<platform::PingResult>> queued_;
  std::map<uint32_t, int> calls_;
  std::vector<uint32_t> history_;
  uint32_t lastTimeoutMs_ = 0;
};

// Installs a FakePinger as the process pinger for its scope.
class ScopedFakePinger {
 public:
  ScopedFakePinger() : previous_(platform::setPinger(&pinger_)) {}
  ~ScopedFakePinger() { platform::setPinger(previous_); }
  ScopedFakePinger(const ScopedFakePinger&) = delete;
  ScopedFakePinger& operator=(const ScopedFakePinger&) = delete;
  FakePinger* operator->() { return &pinger_; }
  FakePinger& get() { return pinger_; }

 private:
  FakePinger pinger_;
  platform::Pinger* previous_;
};

}  // namespace testsupport
