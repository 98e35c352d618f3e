#pragma once
// The hard-feature request of an ESP peer ($85 'E' 'i' $05) while it waits
// for its answer. While it is outstanding, a store answer ("x" frame) is not
// tools data: the request's answer is one. A device that never answers (one
// that is still restarting, say) would keep it outstanding for good, and
// every later store read would lose its answer; so the request ends after a
// time-out, counted from when it went out, and the first to see that says so
// in the log.
//
// Threads: requested by the device's caller (or a request thread), answered
// and asked on the reader's thread; every member may be called from any
// thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class THardFeatureRequest {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 2000;

  // A request is made (or made again): outstanding for timeoutMs from now.
  void Requested(uint32_t timeoutMs);
  // The request is on its way to the device: the time-out starts again, so
  // the device has all of it to answer. Nothing when it is not outstanding.
  void Sent();
  void Answered();
  // True while outstanding. One whose time-out has passed is ended here,
  // logged once as a warning to logId: who + ": no answer within <ms> ms ->
  // request ended".
  bool Outstanding(int logId, const std::string& who);
  // The flag alone, without the time-out (tests force it).
  bool Flag() const { return FOutstanding.load(); }
  void SetFlag(bool v);

 private:
  std::atomic<bool> FOutstanding{false};
  std::mutex FLock;  // leaf: the two fields below, and ending the request once
  uint32_t FSince = 0;
  uint32_t FTimeoutMs = kDefaultTimeoutMs;
};
