/*
 * Scripts the port, write and peek side of a TQX_BaseDevice, while the rings, read rule and error
 * state stay the base class's. Every scripted setting lives under m_. Each override copies what it
 * needs out of that lock before it calls hooks, SetError or base-class code, so a hook may call
 * back into the fake without blocking on m_. A write passes through takeFailure, which consumes at
 * most one scripted failure, and is then appended to writes_, which wakes waitForWrites. Peeks and
 * confirms run their one-shot hooks before the base class reads the ring.
 */
#include "tests/support/fake_device.h"

#include <algorithm>
#include <utility>

#include "core/log/log.h"

namespace testsupport {

// FDevType, FPeerType and FPortIsOpened belong to the base class and cannot appear in this
// initializer list, so they are set in the body.
FakeDevice::FakeDevice(const Options& o)
    : TQX_BaseDevice(o.logId, o.multiId, o.receiveEvent, o.doResetEvent),
      name_(o.name),
      oneStepFrames_(o.oneStepFrames) {
  FDevType = o.devType;
  FPeerType = o.peerType;
  FPortIsOpened = o.open;
}

FakeDevice::~FakeDevice() = default;

bool FakeDevice::CheckDeviceClosed() {
  ++checkClosedCalls_;
  std::function<void(FakeDevice&)> hook;
  {
    std::lock_guard<std::mutex> lock(m_);
    // std::exchange empties the slot, so the hook runs at most once and runs unlocked. The result
    // is read after it, so a hook that opens or closes the port changes this very answer.
    hook = std::exchange(checkClosedHook_, nullptr);
  }
  if (hook) hook(*this);
  bool closed;
  TQX_Result code;
  std::string message;
  {
    std::lock_guard<std::mutex> lock(m_);
    closed = closedResult_.value_or(!FPortIsOpened.load());
    code = closedCode_;
    message = closedMessage_;
  }
  // Only a closed answer records the error; false leaves the error state as it was.
  if (closed) SetError(code, message);
  return closed;
}

bool FakeDevice::ClosePort() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // The flag is sampled per call; a switch that closes, sets the flag and reopens shows
    // "ClosePort(tools=0)" then "OpenPort(tools=1)".
    portCalls_.push_back(std::string("ClosePort(tools=") + (FContextTool.load() ? "1" : "0") + ")");
  }
  FPortIsOpened = false;
  return true;
}

bool FakeDevice::OpenPort(std::string& ErrorMsg) {
  bool ok;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(m_);
    portCalls_.push_back(std::string("OpenPort(tools=") + (FContextTool.load() ? "1" : "0") + ")");
    ok = openOk_;
    error = openError_;
  }
  // A failed open leaves FPortIsOpened unchanged, so an already open port stays marked open.
  if (!ok) {
    SetError(QX_DeviceNotFound, error);
    ErrorMsg = error;
    return false;
  }
  FPortIsOpened = true;
  return true;
}

// Called with m_ held. An index entry wins, then the first matching prefix in insertion order,
// then the failNext_ counter; a matched entry is erased, so it fires once. Example: with
// failWriteAt(0) and failNextWrites(1), write 0 uses the index entry and write 1 uses the counter.
std::optional<FakeWriteFailure> FakeDevice::takeFailure(size_t index, const std::string& data) {
  auto at = std::find_if(failAt_.begin(), failAt_.end(), [&](const auto& f) { return f.first == index; });
  if (at != failAt_.end()) {
    FakeWriteFailure how = at->second;
    failAt_.erase(at);
    return how;
  }
  auto prefixed = std::find_if(failPrefix_.begin(), failPrefix_.end(),
                               [&](const auto& f) { return data.compare(0, f.first.size(), f.first) == 0; });
  if (prefixed != failPrefix_.end()) {
    FakeWriteFailure how = prefixed->second;
    failPrefix_.erase(prefixed);
    return how;
  }
  if (failNext_ > 0) {
    --failNext_;
    return failNextHow_;
  }
  return std::nullopt;
}

bool FakeDevice::DeviceWrite(const std::string& Data) {
  std::optional<FakeWriteFailure> failure;
  std::function<void(FakeDevice&, const std::string&)> onWrite;
  {
    std::lock_guard<std::mutex> lock(m_);
    // The index is the record count, so it counts every call since the last clearWrites, failed
    // ones included.
    failure = takeFailure(writes_.size(), Data);
    writes_.push_back({Data, !failure.has_value()});
    onWrite = onWrite_;
  }
  // Waiters recheck writes_.size() themselves.
  writesChanged_.notify_all();
  if (failure) {
    // Without setsError the write still returns false but the error state is untouched.
    if (failure->setsError) SetError(failure->code, failure->message);
    return false;
  }
  // onWrite_ was copied under the lock and runs unlocked, so it may feed the rings or call other
  // locking methods.
  if (onWrite) onWrite(*this, Data);
  return true;
}

void FakeDevice::ResetDevice() {
  // Counted even when no replay data makes the reset do anything.
  ++resets_;
  std::string replay;
  {
    std::lock_guard<std::mutex> lock(m_);
    replay = replay_;
  }
  if (replay.empty()) return;
  Log(LogId(), "FakeDevice.ResetDevice");
  // Marking the port closed sends the reopen through OpenPort, so it is logged in portCalls and
  // obeys setOpenResult. A scripted open failure leaves the port closed and skips the replay.
  FPortIsOpened = false;
  std::string error;
  if (OpenPort(error)) feed(replay);
}

void FakeDevice::beforePeek() {
  // index is this peek's 0-based number. After setPeekHook(2, h) with 5 peeks done, peekHookAt_ is
  // 7: peeks 5 and 6 pass, peek 7 runs h first.
  size_t index = peeks_++;
  std::function<void(FakeDevice&)> hook;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (peekHook_ && index == peekHookAt_) hook = std::exchange(peekHook_, nullptr);
  }
  if (hook) hook(*this);
}

std::string FakeDevice::PeekAnsi(uint32_t len) {
  beforePeek();
  return TQX_BaseDevice::PeekAnsi(len);
}

bool FakeDevice::PeekChar(char& Zeichen) {
  beforePeek();
  return TQX_BaseDevice::PeekChar(Zeichen);
}

std::string FakeDevice::PeekData(uint32_t len) {
  beforePeek();
  return TQX_BaseDevice::PeekData(len);
}

void FakeDevice::setOpenResult(bool ok, const std::string& errorMsg) {
  std::lock_guard<std::mutex> lock(m_);
  openOk_ = ok;
  openError_ = errorMsg;
}

void FakeDevice::setClosedError(TQX_Result code, const std::string& message) {
  std::lock_guard<std::mutex> lock(m_);
  closedCode_ = code;
  closedMessage_ = message;
}

void FakeDevice::setCheckDeviceClosedResult(std::optional<bool> result) {
  std::lock_guard<std::mutex> lock(m_);
  closedResult_ = result;
}

void FakeDevice::setCheckClosedHook(std::function<void(FakeDevice&)> hook) {
  std::lock_guard<std::mutex> lock(m_);
  checkClosedHook_ = std::move(hook);
}

std::vector<std::string> FakeDevice::portCalls() const {
  std::lock_guard<std::mutex> lock(m_);
  return portCalls_;
}

void FakeDevice::clearPortCalls() {
  std::lock_guard<std::mutex> lock(m_);
  portCalls_.clear();
}

std::vector<std::string> FakeDevice::writes() const {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<std::string> out;
  out.reserve(writes_.size());
  for (const auto& w : writes_) out.push_back(w.data);
  return out;
}

std::vector<FakeWriteRecord> FakeDevice::writeRecords() const {
  std::lock_guard<std::mutex> lock(m_);
  return writes_;
}

size_t FakeDevice::writeCount() const {
  std::lock_guard<std::mutex> lock(m_);
  return writes_.size();
}

void FakeDevice::clearWrites() {
  std::lock_guard<std::mutex> lock(m_);
  writes_.clear();
  // The failure scripts go too: with writes_ restarting at size zero, an old failWriteAt index
  // would hit a different write.
  failAt_.clear();
  failPrefix_.clear();
  failNext_ = 0;
}

bool FakeDevice::waitForWrites(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_);
  // The predicate form survives spurious wakeups and returns true at once when n writes are
  // already recorded.
  return writesChanged_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
}

void FakeDevice::failNextWrites(size_t count, const WriteFailure& how) {
  std::lock_guard<std::mutex> lock(m_);
  // Replaces any remaining count and its failure rather than adding to them.
  failNext_ = count;
  failNextHow_ = how;
}

void FakeDevice::failWriteAt(size_t index, const WriteFailure& how) {
  std::lock_guard<std::mutex> lock(m_);
  failAt_.emplace_back(index, how);
}

void FakeDevice::failNextWriteStartingWith(const std::string& prefix, const WriteFailure& how) {
  std::lock_guard<std::mutex> lock(m_);
  failPrefix_.emplace_back(prefix, how);
}

void FakeDevice::setOnWrite(std::function<void(FakeDevice&, const std::string&)> onWrite) {
  std::lock_guard<std::mutex> lock(m_);
  onWrite_ = std::move(onWrite);
}

void FakeDevice::setPeekHook(size_t n, std::function<void(FakeDevice&)> hook) {
  std::lock_guard<std::mutex> lock(m_);
  peekHookAt_ = peeks_.load() + n;
  peekHook_ = std::move(hook);
}

void FakeDevice::setConfirmHook(std::function<void(FakeDevice&)> hook) {
  std::lock_guard<std::mutex> lock(m_);
  confirmHook_ = std::move(hook);
}

bool FakeDevice::ConfirmPeekedData(uint16_t len) {
  std::function<void(FakeDevice&)> hook;
  {
    std::lock_guard<std::mutex> lock(m_);
    hook = std::exchange(confirmHook_, nullptr);
  }
  if (hook) hook(*this);
  return TQX_BaseDevice::ConfirmPeekedData(len);
}

bool FakeDevice::TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength,
                           uint32_t lookAhead, FrameTake take, void* context, uint32_t& taken) {
  // One-step mode takes the frame straight from the ring; otherwise the base class's frame rule
  // runs.
  const bool ok = oneStepFrames_
                      ? TakeFrameFromRing(head, frame, headLen, frameLength, lookAhead, take, context, taken)
                      : TQX_BaseDevice::TakeFrame(head, frame, headLen, frameLength, lookAhead, take, context, taken);
  // Counts takes that consumed more bytes than frameLength reports for the taken head, e.g. taken
  // 11 for a length of 10.
  if (taken > 0 && taken > frameLength(head.data())) ++takesBeyondFrame_;
  return ok;
}

void FakeDevice::ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) {
  if (oneStepFrames_)
    ReadFrameFromRing(out, headLen, frameLength);
  else
    TQX_BaseDevice::ReadFrame(out, headLen, frameLength);
}

void FakeDevice::setReplayData(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_);
  replay_ = bytes;
}

std::shared_ptr<FakeDevice> MakeFakeDevice(const FakeDevice::Options& o) { return std::make_shared<FakeDevice>(o); }

}  // namespace testsupport
