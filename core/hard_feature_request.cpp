#include "core/hard_feature_request.h"

#include "core/log/log.h"
#include "core/qx_types.h"

bool IsEspToolsAnswerFrame(const TESPFrame& frame) {
  return IsFrameQorV(frame) || (IsNVSFrame(frame) && ESPFrameNVSId(frame) != kEspNvsIdB);
}

bool IsEspHardFeatureAnswerForm(const TESPFrame& frame, bool oldFirmware) {
  return IsNVSFrameI5(frame) || (oldFirmware && IsFrameQ(frame) && ESPFramePayloadText(frame).size() == 4);
}

void THardFeatureRequest::Requested(uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(FLock);
  FSent = false;
  FTimeoutMs = timeoutMs;
  FOwed = true;
  FOutstanding = true;
}

void THardFeatureRequest::Sent() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FOutstanding.load()) return;
  FSent = true;
  FSince = GetTicks();
}

void THardFeatureRequest::Dropped() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FOutstanding.load() || FSent) return;
  FOwed = false;
  FOutstanding = false;
}

void THardFeatureRequest::Answered() {
  FOwed = false;
  FOutstanding = false;
}

void THardFeatureRequest::SetFlag(bool v) {
  std::lock_guard<std::mutex> lock(FLock);
  FSent = true;
  FSince = GetTicks();
  FOwed = v;
  FOutstanding = v;
}

bool THardFeatureRequest::Outstanding(int logId, const std::string& who) {
  if (!FOutstanding.load()) return false;
  uint32_t timeout;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FOutstanding.load()) return false;
    if (!FSent || TicksSince(FSince) < FTimeoutMs) return true;
    FOutstanding = false;
    timeout = FTimeoutMs;
  }
  LogWarning(logId, who + ": no answer within " + std::to_string(timeout) + " ms -> request ended");
  return false;
}

bool THardFeatureRequest::TakeLateAnswer(bool itsForm, int logId, const std::string& who) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // A request made again meanwhile is outstanding: its answer is no late one.
    if (FOutstanding.load() || !FOwed.load()) return false;
    FOwed = false;
    if (!itsForm) return false;
  }
  LogWarning(logId, who + ": answer after the request ended");
  return true;
}
