/*
 * A scriptable platform::Pinger whose ping() picks an outcome per address, in this order: a
 * pending hold, then the address's queued outcomes, then its fixed outcome, then the default.
 * Every ping is counted per address, appended to history and records its time-out, all under one
 * mutex, so tests may script while other threads ping. Held pings sit in held_ and block on
 * changed_ until release() gives them a result, their time-out passes or the destructor sets
 * ending_. Each change to held_ or to a held result notifies changed_, which is what the
 * destructor and the blocked pings wait on.
 */
#include "tests/support/fake_pinger.h"

#include <chrono>
#include <stdexcept>

#include "platform/tcp_address.h"

namespace testsupport {

using platform::PingResult;

PingResult FakePinger::answer() {
  PingResult r;
  r.outcome = PingResult::Outcome::Echo;
  return r;
}

PingResult FakePinger::noAnswer() {
  PingResult r;
  r.outcome = PingResult::Outcome::TimedOut;
  r.status = platform::kIpRequestTimedOut;
  return r;
}

PingResult FakePinger::icmpError(int status) {
  PingResult r;
  r.outcome = PingResult::Outcome::IcmpError;
  r.status = status;
  return r;
}

// A value-initialised PingResult, with whatever outcome and status that type gives by default.
PingResult FakePinger::unavailable() { return PingResult{}; }

uint32_t FakePinger::parse(const std::string& ip) {
  uint32_t address = 0;
  // Text that ParseIPv4 rejects throws instead of silently scripting some other address.
  if (!platform::ParseIPv4(ip, address)) throw std::invalid_argument("FakePinger: not an IPv4 address: " + ip);
  return address;
}

void FakePinger::setAnswering(const std::string& ip, bool answering) { setAnswering(parse(ip), answering); }

void FakePinger::setAnswering(uint32_t address, bool answering) {
  setResult(address, answering ? answer() : noAnswer());
}

void FakePinger::setResult(const std::string& ip, const PingResult& result) { setResult(parse(ip), result); }

void FakePinger::setResult(uint32_t address, const PingResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixed_[address] = result;
}

void FakePinger::queue(const std::string& ip, const PingResult& result, int count) {
  queue(parse(ip), result, count);
}

void FakePinger::queue(uint32_t address, const PingResult& result, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& q = queued_[address];
  // A count of zero or less appends nothing, though the address's empty deque is still created.
  for (int i = 0; i < count; ++i) q.push_back(result);
}

void FakePinger::setDefault(const PingResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = result;
}

void FakePinger::hold(const std::string& ip, int count) { hold(parse(ip), count); }

void FakePinger::hold(uint32_t address, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds add up: hold(a, 2) then hold(a) holds the next three pings to a.
  toHold_[address] += count;
}

int FakePinger::held(const std::string& ip) const { return held(parse(ip)); }

int FakePinger::held(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // Only pings still without a result count; a released ping that has not yet woken and erased
  // itself is no longer "held".
  for (const auto& h : held_) n += h.address == address && !h.result ? 1 : 0;
  return n;
}

void FakePinger::release(const std::string& ip, const PingResult& result) { release(parse(ip), result); }

void FakePinger::release(uint32_t address, const PingResult& result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pings that already have a result keep it, and with none held this changes nothing.
    for (auto& h : held_)
      if (h.address == address && !h.result) h.result = result;
  }
  changed_.notify_all();
}

FakePinger::~FakePinger() {
  std::unique_lock<std::mutex> lock(mutex_);
  ending_ = true;
  changed_.notify_all();
  // Each woken ping erases its entry and notifies, so this returns once the last one has left; a
  // ping with no result by then returns noAnswer().
  changed_.wait(lock, [&] { return held_.empty(); });
}

void FakePinger::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // held_ and ending_ are left alone, so pings blocked now keep waiting for release() or their
  // time-out.
  default_ = answer();
  fixed_.clear();
  queued_.clear();
  toHold_.clear();
  calls_.clear();
  history_.clear();
  lastTimeoutMs_ = 0;
}

int FakePinger::calls(const std::string& ip) const { return calls(parse(ip)); }

int FakePinger::calls(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(address);
  return it == calls_.end() ? 0 : it->second;
}

int FakePinger::totalCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(history_.size());
}

std::vector<uint32_t> FakePinger::history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_;
}

uint32_t FakePinger::lastTimeoutMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastTimeoutMs_;
}

PingResult FakePinger::ping(uint32_t address, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++calls_[address];
  history_.push_back(address);
  lastTimeoutMs_ = timeoutMs;
  // The call is counted before any branch, so held, queued and fixed outcomes all show in calls()
  // and history().
  if (auto h = toHold_.find(address); h != toHold_.end() && h->second > 0) {
    --h->second;
    // A std::list iterator stays valid while other pings insert or erase their own entries, so
    // each waiter can find its entry again after the lock is released.
    auto me = held_.insert(held_.end(), Held{address, std::nullopt});
    changed_.notify_all();
    // The echo is awaited in real time, as on the wire: a fake clock does
    // not move this wait.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return me->result || ending_; });
    // With timeoutMs 0 the wait only checks the predicate once, so an unreleased ping ends at once
    // with noAnswer().
    const PingResult r = me->result ? *me->result : noAnswer();
    held_.erase(me);
    changed_.notify_all();
    return r;
  }
  auto q = queued_.find(address);
  if (q != queued_.end() && !q->second.empty()) {
    PingResult r = q->second.front();
    q->second.pop_front();
    return r;
  }
  auto f = fixed_.find(address);
  return f != fixed_.end() ? f->second : default_;
}

}  // namespace testsupport
