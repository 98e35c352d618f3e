#pragma once
// The hard-feature request of an ESP peer ($85 'E' 'i' $05) while it waits
// for its answer. While it is outstanding, a store answer ("x" frame) is not
// tools data: the request's answer is one. A device that never answers (one
// that is still restarting, say) would keep it outstanding for good, and
// every later store read would lose its answer; so the request ends after a
// time-out, counted from when it went out (a request still waiting to be
// written has not begun), and the first to see that says so in the log.
//
// Which answer is the request's, also one that comes after the request
// ended, the device's store answers decide (core/store_answers.h): below
// firmware 109 it looks like any store answer.
//
// Threads: requested by the device's caller (or a request thread), answered
// and asked on the reader's thread; every member may be called from any
// thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/frames/esp_frame.h"

// The frame is a tools answer: "q", "v", or an NVS frame other than "b".
bool IsEspToolsAnswerFrame(const TESPFrame& frame);

class THardFeatureRequest {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 2000;

  // A request is made (or made again): outstanding; its timeoutMs begin
  // once it is sent.
  void Requested(uint32_t timeoutMs);
  // The request is on its way to the device: its time-out starts (again),
  // so the device has all of it to answer. Nothing when it is not
  // outstanding.
  void Sent();
  // The request will not be written (its queue or its thread went away, a
  // new session began): it ends.
  void Dropped();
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
  std::mutex FLock;  // leaf: the fields below, ending the request once
  bool FSent = false;  // the time-out runs
  uint32_t FSince = 0;
  uint32_t FTimeoutMs = kDefaultTimeoutMs;
};
