#pragma once
// A pinger for tests, installed for the whole process with ScopedFakePinger.
// Every address has an outcome that tests change at any time, also while
// other threads ping; outcomes come back at once (an unanswered ping does not
// wait out its time-out), and every call is counted. A ping can also be
// held, as one on the wire is while its echo is awaited: it returns when the
// test releases it or when its time-out has passed (in real time; then with
// noAnswer()), whichever comes first.
//
//   ScopedFakePinger ping;                    // every address answers
//   ping->setAnswering("127.0.0.5", false);   // this one times out (11010)
//   ping->setResult("127.0.0.6", FakePinger::icmpError(11003));
//   ping->queue("127.0.0.7", FakePinger::answer(), 2);    // two answers,
//   ping->queue("127.0.0.7", FakePinger::noAnswer(), 3);  // three silences,
//                                             // then its fixed outcome again
//   EXPECT_EQ(ping->calls("127.0.0.5"), 1);
//   ping->hold("127.0.0.8");                  // the next ping to it waits
//   ... Eventually([&] { return ping->held("127.0.0.8") == 1; }) ...
//   ping->release("127.0.0.8", FakePinger::answer());
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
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
  // The next count pings to the address are held (see above); the pings
  // after them come back at once again.
  void hold(const std::string& ip, int count = 1);
  void hold(uint32_t address, int count = 1);
  // Pings to the address held now.
  int held(const std::string& ip) const;
  int held(uint32_t address) const;
  // Ends every ping to the address held now with result.
  void release(const std::string& ip, const platform::PingResult& result);
  void release(uint32_t address, const platform::PingResult& result);
  // Forgets every outcome, count and hold still to come (pings held now
  // stay held).
  void clear();

  int calls(const std::string& ip) const;
  int calls(uint32_t address) const;
  int totalCalls() const;
  // The addresses pinged, in order.
  std::vector<uint32_t> history() const;
  uint32_t lastTimeoutMs() const;

  platform::PingResult ping(uint32_t address, uint32_t timeoutMs) override;

  FakePinger() = default;
  // Ends the pings held now (noAnswer()) and waits until they have returned.
  ~FakePinger() override;
  FakePinger(const FakePinger&) = delete;
  FakePinger& operator=(const FakePinger&) = delete;

 private:
  struct Held {
    uint32_t address;
    std::optional<platform::PingResult> result;
  };
  static uint32_t parse(const std::string& ip);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, int> toHold_;
  std::list<Held> held_;  // the pings waiting now
  bool ending_ = false;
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
