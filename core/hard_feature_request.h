#pragma once
// The hard-feature request of an ESP peer ($85 'E' 'i' $05) while it waits
// for its answer. While it is outstanding, a store answer ("x" frame) is not
// tools data: the request's answer is one. A device that never answers (one
// that is still restarting, say) would keep it outstanding for good, and
// every later store read would lose its answer; so the request ends after a
// time-out, counted from when it went out (a request still waiting to be
// written has not begun), and the first to see that says so in the log.
//
// A request that ended without its answer is still owed one: a device that
// answers late answers it before the commands that came after it, so the
// next answer of the request's form is the request's answer, never a store
// answer. Its form: an NVS "i" 5 frame; on firmware below 109 also a "q"
// frame of 4 bytes, which looks like any store answer of that firmware and
// is told from one only by its place. Once the device has answered a later
// command with anything else, the request's answer is not coming.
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
// The frame has the form of the request's answer: an NVS "i" 5 frame, or
// (firmware below 109, oldFirmware) a "q" frame of 4 bytes.
bool IsEspHardFeatureAnswerForm(const TESPFrame& frame, bool oldFirmware);

class THardFeatureRequest {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 2000;

  // A request is made (or made again): outstanding, and owed its answer; its
  // timeoutMs begin once it is sent.
  void Requested(uint32_t timeoutMs);
  // The request is on its way to the device: its time-out starts (again),
  // so the device has all of it to answer. Nothing when it is not
  // outstanding.
  void Sent();
  // The request will not be written (its queue or its thread went away): it
  // ends, owed nothing.
  void Dropped();
  void Answered();
  // True while outstanding. One whose time-out has passed is ended here,
  // logged once as a warning to logId: who + ": no answer within <ms> ms ->
  // request ended".
  bool Outstanding(int logId, const std::string& who);
  // A tools answer came while the request is not outstanding; itsForm: it
  // has the form of the request's answer (see top). True when it is the
  // answer to a request that ended without one (the request is then
  // answered, and who + ": answer after the request ended" logged as a
  // warning to logId). False otherwise; an answer of another form also
  // means that the request's answer is not coming.
  bool TakeLateAnswer(bool itsForm, int logId, const std::string& who);
  // The request ended without its answer, which may still come.
  bool AnswerOwed() const { return FOwed.load() && !FOutstanding.load(); }
  // The flag alone, without the time-out (tests force it); the answer is
  // owed exactly while it is set.
  bool Flag() const { return FOutstanding.load(); }
  void SetFlag(bool v);

 private:
  std::atomic<bool> FOutstanding{false};
  std::atomic<bool> FOwed{false};  // no answer since the last request
  std::mutex FLock;  // leaf: the fields below, ending the request once, the owed answer
  bool FSent = false;  // the time-out runs
  uint32_t FSince = 0;
  uint32_t FTimeoutMs = kDefaultTimeoutMs;
};
