#pragma once
// HID devices through their hidraw node, with reports laid out the way the
// HID link expects them from the Windows HID driver:
//  - byte 0 of every report is the report id; a device that does not number
//    its reports has 0 there (hidraw leaves that byte out of what it reads,
//    so the read puts it in front);
//  - report lengths count that byte (longest report + 1), taken from the
//    report descriptor (see hid_report_descriptor.h);
//  - a read gives at least inputReportLength() bytes, a shorter report is
//    padded with zero bytes; a write takes exactly outputReportLength() bytes.
//
// Open through OpenHidDevice(path), which tests redirect to a fake device
// (tests/support/fake_hid_device.h). The real backend is hidapi's hidraw
// backend plus one descriptor of our own on the node, which holds an exclusive
// flock for as long as the device is open (a second open, in this process or
// another, fails with InUse) and reads the report descriptor.
//
// Threads: readReport, writeReport and close run on one thread at a time (the
// HID thread in streaming mode, the caller in tools mode). cancel(),
// resetCancel() and the getters may be called from any thread. To stop a
// reader: cancel(), join the reader, then close().
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/io_fail.h"

namespace platform {

// A HID device's node is opened with flock, so EWOULDBLOCK means "in use".
inline IoFail ClassifyIoError(int errnoValue) { return ClassifyErrno(errnoValue, ErrnoSource::Flock); }

// Why a HID operation failed; ENODEV for a hang-up that came without errno.
using HidError = IoError;

enum class HidReadStatus : uint8_t {
  Report,     // a report was read
  Timeout,    // nothing arrived in time (with a 0 ms time-out: nothing was waiting); no error
  Cancelled,  // cancel() is in force
  Failed,     // see the HidError; LinkLost when the device went away
};

// Longest a cancelled read keeps waiting before it returns.
constexpr int kHidCancelLatencyMs = 20;

class HidDevice {
 public:
  static constexpr int kWaitForever = -1;

  virtual ~HidDevice() = default;

  // The path the device was opened with.
  virtual const std::string& path() const = 0;

  // Report lengths including the report-id byte; 0 when the device has no report of that kind.
  virtual uint32_t inputReportLength() const = 0;
  virtual uint32_t outputReportLength() const = 0;
  virtual uint32_t featureReportLength() const = 0;

  // Device strings as raw bytes, one byte per character (characters above
  // U+00FF become "?"); empty when the device gives none. Untrusted text.
  virtual const std::string& productString() const = 0;
  virtual const std::string& manufacturerString() const = 0;
  virtual const std::string& serialNumberString() const = 0;

  // Writes one output report: byte 0 the report id (0 for a device that does
  // not number its reports), then the data; exactly outputReportLength()
  // bytes, else refused (Other, EINVAL). True when the whole report went out.
  virtual bool writeReport(std::string_view report, HidError& error) = 0;

  // Reads one input report into `report` (byte 0 = report id). timeoutMs 0:
  // only a report that is already waiting; kWaitForever: until a report
  // arrives, the device fails or cancel(); else at most that many ms.
  virtual HidReadStatus readReport(std::string& report, int timeoutMs, HidError& error) = 0;

  // A read waiting now returns Cancelled within kHidCancelLatencyMs, and so
  // does every read started later, until resetCancel(). The reader is never
  // killed and nothing is closed under it. Writes are not affected, so a
  // stopping reader can still send its last command.
  virtual void cancel() = 0;
  virtual void resetCancel() = 0;

  // Closes the device (also done by the destructor); later reads and writes
  // fail with InvalidHandle.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

struct HidOpenResult {
  std::unique_ptr<HidDevice> device;  // null when the open failed
  HidError error;                     // why it failed
};

// Opens the HID device at `path` through the process-wide opener: the hidraw
// backend unless a test installed another.
HidOpenResult OpenHidDevice(const std::string& path);

using HidOpener = std::function<HidOpenResult(const std::string& path)>;
// Installs the opener that OpenHidDevice uses (an empty one restores the
// hidraw backend) and returns the previous one.
HidOpener SetHidOpener(HidOpener opener);

// The hidraw backend itself. `path` is a hidraw node (/dev/hidrawN), a link to
// one, or the sysfs directory of a HID device or of the USB interface that
// carries it (a key that survives a replug into the same port); it is
// resolved to its /dev/hidrawN at every open.
HidOpenResult OpenHidrawDevice(const std::string& path);

// The node a path opens: a directory is searched for its one hidraw child
// (<dir>/hidraw/hidrawN or <dir>/<sub>/hidraw/hidrawN) giving "/dev/hidrawN",
// empty when there is none or more than one; any other path is returned as is.
std::string ResolveHidrawNode(const std::string& path);

}  // namespace platform
