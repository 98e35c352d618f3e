#pragma once
// A scripted HID device for tests of the HID link and its link-loss recovery.
// It keeps the contract of platform::HidDevice (hid_device.h): byte 0 of a
// report is the report id, reads are padded to inputReportLength(), writes
// must be exactly outputReportLength() bytes, a waiting read returns on
// cancel(), the device is exclusive (a second open fails with InUse).
//
// The device outlives its handles: the code under test opens it by path
// through platform::OpenHidDevice, closes it, and opens it again after a
// link loss, while the test scripts the device side.
//
//   auto dev = std::make_shared<FakeHidDevice>();           // 65/65-byte reports
//   ScopedFakeHidOpener opener("/dev/hidraw-test", dev);   // OpenHidDevice finds it
//   dev->queueInput(report);                               // the device sends a report
//   dev->setResponder([&](const std::string& out) {        // and answers commands
//     std::vector<std::string> answer;
//     if (out[2] == '\x01') answer.push_back(versionReport);
//     return answer;
//   });
//   ... code under test runs ...
//   dev->waitForWrites(1, 1000);
//   EXPECT_EQ(dev->writtenReports()[0].substr(0, 3), std::string("\x00\x01\x01", 3));
//   dev->unplug();     // reads and writes fail with LinkLost, opens with NotFound
//   dev->replug();     // opens succeed again; handles from before stay dead
//
// A handle used for reads or writes from two threads at once fails the test:
// the contract allows one thread at a time.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid_device.h"

namespace testsupport {

class FakeHidDevice : public std::enable_shared_from_this<FakeHidDevice> {
 public:
  struct Config {
    uint32_t inputReportLength = 65;  // with the report-id byte, as the HID link sees them
    uint32_t outputReportLength = 65;
    uint32_t featureReportLength = 0;
    std::string product = "Fake HID device";
    std::string manufacturer = "Trelvor tests";
    std::string serialNumber = "12345678";
  };
  // Answers one written output report (byte 0 = report id) with the input
  // reports the device sends back; called on the writing thread after the
  // write was recorded, with no lock of the fake held.
  using Responder = std::function<std::vector<std::string>(const std::string& outputReport)>;

  FakeHidDevice();
  explicit FakeHidDevice(Config config);

  // --- device side (the test) ---
  // A report the device sends, byte 0 = report id. Kept until read, also
  // while no handle is open; an unplug drops what is waiting.
  void queueInput(std::string report);
  void setResponder(Responder responder);
  // Open handles die: a waiting read returns Failed/LinkLost (ENODEV) at once,
  // later reads and writes too. Opens fail with NotFound (ENOENT).
  void unplug();
  // Opens succeed again. Handles from before the unplug stay dead.
  void replug();
  // The next open, read or write fails with this errno (classified as the
  // real backend does, e.g. EACCES → AccessDenied, EIO → LinkLost).
  void failNextOpen(int errnoValue);
  void failNextRead(int errnoValue);
  void failNextWrite(int errnoValue);
  // With instant time-outs a read with a finite time-out on an empty queue
  // returns Timeout at once instead of waiting that long in real time.
  void setInstantTimeouts(bool on);

  // --- observation ---
  std::vector<std::string> writtenReports() const;
  void clearWrittenReports();
  // Waits (real time) until at least `count` reports were written.
  bool waitForWrites(size_t count, int timeoutMs) const;
  // Waits (real time) until a read is waiting for input.
  bool waitForWaitingRead(int timeoutMs) const;
  size_t pendingInputCount() const;
  int openCount() const;    // successful opens so far
  bool isOpen() const;      // a live handle is open now
  bool isPlugged() const;

  // A handle on the device, as platform::OpenHidDevice gives it.
  platform::HidOpenResult open(const std::string& path);

 private:
  class Handle;
  friend class Handle;

  const Config config_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<std::string> input_;
  std::vector<std::string> written_;
  Responder responder_;
  bool plugged_ = true;
  uint64_t generation_ = 0;  // bumped by unplug(); older handles are dead
  int liveHandles_ = 0;
  int openCount_ = 0;
  int waitingReads_ = 0;
  int failOpen_ = 0, failRead_ = 0, failWrite_ = 0;
  bool instantTimeouts_ = false;
};

// Serves the registered paths with their fake devices through
// platform::OpenHidDevice for its scope, and answers every other path with
// NotFound (ENOENT). The previous opener comes back at the end of the scope.
class ScopedFakeHidOpener {
 public:
  ScopedFakeHidOpener();
  ScopedFakeHidOpener(const std::string& path, std::shared_ptr<FakeHidDevice> device);
  ~ScopedFakeHidOpener();
  ScopedFakeHidOpener(const ScopedFakeHidOpener&) = delete;
  ScopedFakeHidOpener& operator=(const ScopedFakeHidOpener&) = delete;

  void add(const std::string& path, std::shared_ptr<FakeHidDevice> device);
  // Paths asked for, in order (also those that were not found).
  std::vector<std::string> openedPaths() const;

 private:
  struct Registry {
    std::mutex m;
    std::map<std::string, std::shared_ptr<FakeHidDevice>> devices;
    std::vector<std::string> asked;
  };
  std::shared_ptr<Registry> registry_;
  platform::HidOpener previous_;
};

}  // namespace testsupport
