/*
 * Tracks the hard-feature request's outstanding flag. FOutstanding is atomic so that Outstanding
 * can return early without locking; the other fields change under FLock. Requested arms the
 * request, Sent starts its time-out, Dropped ends it only before it is sent, and Outstanding
 * expires it.
 */
#include "core/hard_feature_request.h"

#include "core/log/log.h"
#include "core/qx_types.h"

bool IsEspToolsAnswerFrame(const TESPFrame& frame) {
  return IsFrameQorV(frame) || (IsNVSFrame(frame) && ESPFrameNVSId(frame) != kEspNvsIdB);
}

void THardFeatureRequest::Requested(uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(FLock);
  FSent = false;
  FTimeoutMs = timeoutMs;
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
  FOutstanding = false;
}

void THardFeatureRequest::Answered() { FOutstanding = false; }

void THardFeatureRequest::SetFlag(bool v) {
  std::lock_guard<std::mutex> lock(FLock);
  FSent = true;
  FSince = GetTicks();
  FOutstanding = v;
}

bool THardFeatureRequest::Outstanding(int logId, const std::string& who) {
  // This check takes no lock; it is repeated under the lock because another thread may have ended
  // the request meanwhile.
  if (!FOutstanding.load()) return false;
  uint32_t timeout;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FOutstanding.load()) return false;
    if (!FSent || TicksSince(FSince) < FTimeoutMs) return true;
    FOutstanding = false;
    timeout = FTimeoutMs;
  }
  // Logged after FLock is released. Only the thread that cleared the flag gets here, so the
  // warning is written once.
  LogWarning(logId, who + ": no answer within " + std::to_string(timeout) + " ms -> request ended");
  return false;
}
