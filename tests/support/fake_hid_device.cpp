/*
 * Fakes platform::HidDevice. A FakeHidDevice holds the device side under one mutex and condition
 * variable: input queue, written reports, failure scripts and plug state. Each open hands out a
 * Handle that shares ownership of the device and takes its mutex for every operation. A generation
 * number ties handles to one plug period: unplug bumps it, so older handles report dead() and fail
 * with ENODEV, while opens after replug get the new generation. ScopedFakeHidOpener installs an
 * opener that looks paths up in a registry and routes hits to FakeHidDevice::open.
 */
#include "tests/support/fake_hid_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/system_error.h"

namespace testsupport {

using platform::HidError;
using platform::HidReadStatus;
using platform::IoFail;

namespace {

HidError ErrorFor(int err, const std::string& what) {
  // The message is the operation and path followed by the system's text for err.
  return HidError{platform::ClassifyIoError(err), err, what + ": " + platform::SystemErrorText(err)};
}

// Flags use of one handle from two threads at once.
class UseGuard {
 public:
  explicit UseGuard(std::atomic<int>& users) : users_(users) {
    // fetch_add returns the previous count, so non-zero means another thread is inside a call on
    // this handle; ADD_FAILURE is non-fatal and the call proceeds.
    if (users_.fetch_add(1) != 0) ADD_FAILURE() << "FakeHidDevice: a handle was used from two threads at once";
  }
  ~UseGuard() { users_.fetch_sub(1); }

 private:
  std::atomic<int>& users_;
};

}  // namespace

class FakeHidDevice::Handle final : public platform::HidDevice {
 public:
  Handle(std::shared_ptr<FakeHidDevice> device, std::string path, uint64_t generation)
      : device_(std::move(device)), path_(std::move(path)), generation_(generation) {}
  // Destroying an unclosed handle closes it, so the device's live count drops.
  ~Handle() override { close(); }

  const std::string& path() const override { return path_; }
  uint32_t inputReportLength() const override { return device_->config_.inputReportLength; }
  uint32_t outputReportLength() const override { return device_->config_.outputReportLength; }
  uint32_t featureReportLength() const override { return device_->config_.featureReportLength; }
  const std::string& productString() const override { return device_->config_.product; }
  const std::string& manufacturerString() const override { return device_->config_.manufacturer; }
  const std::string& serialNumberString() const override { return device_->config_.serialNumber; }

  bool writeReport(std::string_view report, HidError& error) override {
    UseGuard guard(users_);
    FakeHidDevice& d = *device_;
    Responder responder;
    std::string written(report);
    {
      std::lock_guard<std::mutex> lock(d.m_);
      // Order: closed (EBADF), dead (ENODEV), scripted errno, length. A scripted failure is
      // consumed only by a write that passes the first two checks.
      if (closed_) {
        error = ErrorFor(EBADF, "HID write " + path_);
        return false;
      }
      if (dead()) {
        error = ErrorFor(ENODEV, "HID write " + path_);
        return false;
      }
      if (d.failWrite_ != 0) {
        error = ErrorFor(std::exchange(d.failWrite_, 0), "HID write " + path_);
        return false;
      }
      const uint32_t length = d.config_.outputReportLength;
      // Failed writes are not recorded. With the default 65 bytes, a 64-byte report fails with
      // EINVAL: "report of 64 bytes, the device takes 65".
      if (length == 0 || report.size() != length) {
        error = HidError{IoFail::Other, EINVAL,
                         "HID write " + path_ + ": report of " + std::to_string(report.size()) +
                             " bytes, the device takes " + std::to_string(length)};
        return false;
      }
      d.written_.push_back(written);
      responder = d.responder_;
    }
    // Notified before the responder runs, so a waitForWrites caller sees the write before any
    // answer is queued.
    d.cv_.notify_all();
    if (responder)
      for (std::string& answer : responder(written)) d.queueInput(std::move(answer));
    return true;
  }

  HidReadStatus readReport(std::string& report, int timeoutMs, HidError& error) override {
    UseGuard guard(users_);
    FakeHidDevice& d = *device_;
    report.clear();
    // Fixed once, so wakeups inside the loop do not stretch the wait; a negative timeout blocks
    // with no deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    std::unique_lock<std::mutex> lock(d.m_);
    for (;;) {
      if (closed_) {
        error = ErrorFor(EBADF, "HID read " + path_);
        return HidReadStatus::Failed;
      }
      // cancelled_ stays set until resetCancel, so every read after cancel returns at once, even
      // with input queued.
      if (cancelled_) return HidReadStatus::Cancelled;
      if (dead()) {
        error = ErrorFor(ENODEV, "HID read " + path_);
        return HidReadStatus::Failed;
      }
      if (d.failRead_ != 0) {
        error = ErrorFor(std::exchange(d.failRead_, 0), "HID read " + path_);
        return HidReadStatus::Failed;
      }
      if (!d.input_.empty()) {
        report = std::move(d.input_.front());
        d.input_.pop_front();
        // Only shorter reports are padded: a 3-byte report with length 65 comes back as 65 bytes,
        // the last 62 zero.
        if (report.size() < d.config_.inputReportLength) report.resize(d.config_.inputReportLength, '\0');
        return HidReadStatus::Report;
      }
      // Timeout 0 polls. Instant time-outs affect only positive timeouts; a negative one still
      // blocks.
      if (timeoutMs == 0 || (timeoutMs > 0 && d.instantTimeouts_)) return HidReadStatus::Timeout;
      // Counting and notifying lets waitForWaitingRead see that a reader is blocked.
      ++d.waitingReads_;
      d.cv_.notify_all();
      bool timedOut = false;
      if (timeoutMs < 0)
        d.cv_.wait(lock);
      else
        timedOut = d.cv_.wait_until(lock, deadline) == std::cv_status::timeout;
      --d.waitingReads_;
      // Timeout only if nothing else happened meanwhile; otherwise the loop head handles the
      // event, so input arriving at the deadline is still delivered.
      if (timedOut && d.input_.empty() && !cancelled_ && !dead() && !closed_ && d.failRead_ == 0)
        return HidReadStatus::Timeout;
    }
  }

  // All waiters wake; reads on other handles find nothing changed and wait again.
  void cancel() override {
    {
      std::lock_guard<std::mutex> lock(device_->m_);
      cancelled_ = true;
    }
    device_->cv_.notify_all();
  }
  void resetCancel() override {
    std::lock_guard<std::mutex> lock(device_->m_);
    cancelled_ = false;
  }

  void close() override {
    {
      std::lock_guard<std::mutex> lock(device_->m_);
      if (closed_) return;
      closed_ = true;
      // unplug already zeroed liveHandles_ for older generations, so only a current handle
      // decrements it, once.
      if (generation_ == device_->generation_) --device_->liveHandles_;
    }
    device_->cv_.notify_all();
  }
  bool isOpen() const override {
    std::lock_guard<std::mutex> lock(device_->m_);
    return !closed_;
  }

 private:
  // Under the device's mutex.
  bool dead() const { return generation_ != device_->generation_; }

  const std::shared_ptr<FakeHidDevice> device_;
  const std::string path_;
  const uint64_t generation_;
  bool closed_ = false;     // under the device's mutex
  bool cancelled_ = false;  // under the device's mutex
  std::atomic<int> users_{0};
};

FakeHidDevice::FakeHidDevice() : FakeHidDevice(Config{}) {}
FakeHidDevice::FakeHidDevice(Config config) : config_(std::move(config)) {}

void FakeHidDevice::queueInput(std::string report) {
  {
    std::lock_guard<std::mutex> lock(m_);
    input_.push_back(std::move(report));
  }
  cv_.notify_all();
}

void FakeHidDevice::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(m_);
  responder_ = std::move(responder);
}

void FakeHidDevice::unplug() {
  {
    std::lock_guard<std::mutex> lock(m_);
    plugged_ = false;
    ++generation_;
    // Zeroed so an open after replug is not refused as in use. The notify wakes blocked reads,
    // which then see dead().
    liveHandles_ = 0;
    input_.clear();
  }
  cv_.notify_all();
}

void FakeHidDevice::replug() {
  std::lock_guard<std::mutex> lock(m_);
  // The generation is untouched, so handles from before stay dead.
  plugged_ = true;
}

void FakeHidDevice::failNextOpen(int errnoValue) {
  std::lock_guard<std::mutex> lock(m_);
  failOpen_ = errnoValue;
}

void FakeHidDevice::failNextRead(int errnoValue) {
  {
    std::lock_guard<std::mutex> lock(m_);
    failRead_ = errnoValue;
  }
  // Wakes a blocked read so it takes the failure at once.
  cv_.notify_all();
}

void FakeHidDevice::failNextWrite(int errnoValue) {
  std::lock_guard<std::mutex> lock(m_);
  failWrite_ = errnoValue;
}

void FakeHidDevice::setInstantTimeouts(bool on) {
  std::lock_guard<std::mutex> lock(m_);
  instantTimeouts_ = on;
}

std::vector<std::string> FakeHidDevice::writtenReports() const {
  std::lock_guard<std::mutex> lock(m_);
  return written_;
}

void FakeHidDevice::clearWrittenReports() {
  std::lock_guard<std::mutex> lock(m_);
  written_.clear();
}

bool FakeHidDevice::waitForWrites(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return written_.size() >= count; });
}

bool FakeHidDevice::waitForWaitingRead(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_);
  // True while a read on any handle of this device blocks.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waitingReads_ > 0; });
}

size_t FakeHidDevice::pendingInputCount() const {
  std::lock_guard<std::mutex> lock(m_);
  return input_.size();
}

int FakeHidDevice::openCount() const {
  std::lock_guard<std::mutex> lock(m_);
  return openCount_;
}

bool FakeHidDevice::isOpen() const {
  std::lock_guard<std::mutex> lock(m_);
  return liveHandles_ > 0;
}

bool FakeHidDevice::isPlugged() const {
  std::lock_guard<std::mutex> lock(m_);
  return plugged_;
}

platform::HidOpenResult FakeHidDevice::open(const std::string& path) {
  platform::HidOpenResult result;
  std::lock_guard<std::mutex> lock(m_);
  // A scripted errno is consumed first, even while unplugged, then ENOENT for unplugged, then
  // EWOULDBLOCK for exclusivity.
  if (failOpen_ != 0) {
    result.error = ErrorFor(std::exchange(failOpen_, 0), "open " + path);
  } else if (!plugged_) {
    result.error = ErrorFor(ENOENT, "open " + path);
  } else if (liveHandles_ > 0) {
    result.error = ErrorFor(EWOULDBLOCK, "lock " + path);
  } else {
    ++liveHandles_;
    ++openCount_;
    // shared_from_this requires the device to be held by a std::shared_ptr.
    result.device = std::make_unique<Handle>(shared_from_this(), path, generation_);
  }
  return result;
}

ScopedFakeHidOpener::ScopedFakeHidOpener() : registry_(std::make_shared<Registry>()) {
  // The lambda captures the registry's shared_ptr, so it stays valid for as long as the platform
  // holds the lambda. Every path is recorded before lookup.
  previous_ = platform::SetHidOpener([registry = registry_](const std::string& path) {
    std::shared_ptr<FakeHidDevice> device;
    {
      std::lock_guard<std::mutex> lock(registry->m);
      registry->asked.push_back(path);
      auto it = registry->devices.find(path);
      if (it != registry->devices.end()) device = it->second;
    }
    // Opened after the registry lock is released, so the device's mutex is never taken while the
    // registry's is held.
    if (device) return device->open(path);
    platform::HidOpenResult result;
    result.error = ErrorFor(ENOENT, "open " + path);
    return result;
  });
}

ScopedFakeHidOpener::ScopedFakeHidOpener(const std::string& path, std::shared_ptr<FakeHidDevice> device)
    : ScopedFakeHidOpener() {
  add(path, std::move(device));
}

ScopedFakeHidOpener::~ScopedFakeHidOpener() { platform::SetHidOpener(std::move(previous_)); }

void ScopedFakeHidOpener::add(const std::string& path, std::shared_ptr<FakeHidDevice> device) {
  std::lock_guard<std::mutex> lock(registry_->m);
  // A second add for the same path replaces the device.
  registry_->devices[path] = std::move(device);
}

std::vector<std::string> ScopedFakeHidOpener::openedPaths() const {
  std::lock_guard<std::mutex> lock(registry_->m);
  return registry_->asked;
}

}  // namespace testsupport
