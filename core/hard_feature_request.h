#pragma once
// The hard-feature request of an ESP peer ($85 'E' 'i' $05) while it waits
// for its answer. While it is outstanding, a store answer ("x" frame) is not
// tools data: the request's answer is one. A device that never answers (one
// that is still restarting, say) would keep it outstanding for good, and
// every later store read would lose its answer; so the request ends after a
// time-out, counted from when it went out, and the first to see that says so
// in the log.
//
// A request that ended without its answer is still owed one: a device that
// answers late answers it before the store reads that came after it, so the
// next NVS "i" 5 frame is the request's answer, never a store answer. Once
// the device has answered a store read of another key meanwhile, the
// request's answer is not coming, and an "i" 5 frame is a store answer again.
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

  // A request is made (or made again): outstanding for timeoutMs from now,
  // and owed its answer.
  void Requested(uint32_t timeoutMs);
  // The request is on its way to the device: the time-out starts again, so
  // the device has all of it to answer. Nothing when it is not outstanding.
  void Sent();
  void Answered();
  // True while outstanding. One whose time-out has passed is ended here,
  // logged once as a warning to logId: who + ": no answer within <ms> ms ->
  // request ended".
  bool Outstanding(int logId, const std::string& who);
  // An NVS "i" 5 frame came while the request is not outstanding: true when
  // it is the answer to a request that ended without one (the request is
  // then answered, and who + ": answer after the request ended" logged as a
  // warning to logId); false when it is a store answer.
  bool TakeLateAnswer(int logId, const std::string& who);
  // The device answered a store read of another key: a request that ended
  // without its answer will not get one.
  void OtherStoreAnswer();
  // The flag alone, without the time-out (tests force it); the answer is
  // owed exactly while it is set.
  bool Flag() const { return FOutstanding.load(); }
  void SetFlag(bool v);

 private:
  std::atomic<bool> FOutstanding{false};
  std::atomic<bool> FOwed{false};  // no answer since the last request
  std::mutex FLock;  // leaf: the two fields below, ending the request once, the owed answer
  uint32_t FSince = 0;
  uint32_t FTimeoutMs = kDefaultTimeoutMs;
};
