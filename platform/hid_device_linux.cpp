/*
 * Implements the hidraw backend behind HidDevice, plus the process-wide opener switch.
 * OpenHidrawDevice resolves the path to a node, opens it to hold an exclusive flock, reads and
 * parses the report descriptor for the report lengths, and then opens the same node through
 * hidapi. HidrawDevice owns both the lock descriptor and the hidapi handle until close(). Its
 * reads and writes go through hidapi and reshape reports so byte 0 always carries the report id.
 * hidapi opens and string queries are serialized by one mutex; the installed opener is guarded by
 * another.
 */
#include "platform/hid_device.h"

#include <fcntl.h>
#include <hidapi.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/hid_report_descriptor.h"
#include "platform/system_error.h"

namespace platform {

namespace {

// Classification goes through ClassifyIoError, so EWOULDBLOCK from flock becomes InUse; the text
// reads "what: system message".
HidError SystemError(int err, const std::string& what) {
  return HidError{ClassifyIoError(err), err, what + ": " + SystemErrorText(err)};
}

// hidapi keeps its last global error in an unguarded static: its opens (and
// its implicit init) run one at a time.
std::mutex& HidapiMutex() {
  static std::mutex m;
  return m;
}

std::string WideToBytes(const wchar_t* s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<uint32_t>(*s) <= 0xFF ? static_cast<char>(*s) : '?');
  return out;
}

std::string DeviceString(hid_device* dev, int (*get)(hid_device*, wchar_t*, size_t)) {
  wchar_t buf[256] = {};
  // A nonzero result from the hidapi getter means the device gives no string, so the result is
  // empty.
  if (get(dev, buf, std::size(buf)) != 0) return {};
  // Keeps the text terminated even when the getter filled the whole buffer.
  buf[std::size(buf) - 1] = L'\0';
  return WideToBytes(buf);
}

class HidrawDevice final : public HidDevice {
 public:
  HidrawDevice(std::string path, int lockFd, hid_device* dev, const HidReportLayout& layout)
      : path_(std::move(path)),
        lockFd_(lockFd),
        dev_(dev),
        numbered_(layout.numbered),
        inputLength_(layout.inputReportLength),
        outputLength_(layout.outputReportLength),
        featureLength_(layout.featureReportLength),
        buffer_(kHidMaxReportBytes + 1) {
    std::lock_guard<std::mutex> lock(HidapiMutex());
    product_ = DeviceString(dev_, hid_get_product_string);
    manufacturer_ = DeviceString(dev_, hid_get_manufacturer_string);
    serial_ = DeviceString(dev_, hid_get_serial_number_string);
  }
  ~HidrawDevice() override { close(); }

  const std::string& path() const override { return path_; }
  uint32_t inputReportLength() const override { return inputLength_; }
  uint32_t outputReportLength() const override { return outputLength_; }
  uint32_t featureReportLength() const override { return featureLength_; }
  const std::string& productString() const override { return product_; }
  const std::string& manufacturerString() const override { return manufacturer_; }
  const std::string& serialNumberString() const override { return serial_; }

  bool writeReport(std::string_view report, HidError& error) override {
    if (!dev_) {
      error = SystemError(EBADF, "HID write " + path_);
      return false;
    }
    // A device without an output report refuses every write; otherwise the size must match
    // exactly, e.g. 65 bytes when outputLength_ is 65.
    if (outputLength_ == 0 || report.size() != outputLength_) {
      error = HidError{IoFail::Other, EINVAL,
                       "HID write " + path_ + ": report of " + std::to_string(report.size()) +
                           " bytes, the device takes " + std::to_string(outputLength_)};
      return false;
    }
    // Cleared first, so a failure that hidapi reports without errno becomes EIO instead of a stale
    // value.
    errno = 0;
    const int n = hid_write(dev_, reinterpret_cast<const unsigned char*>(report.data()), report.size());
    if (n < 0) {
      error = SystemError(errno != 0 ? errno : EIO, "HID write " + path_);
      return false;
    }
    if (static_cast<size_t>(n) != report.size()) {
      error = HidError{IoFail::Other, EIO,
                       "HID write " + path_ + ": " + std::to_string(n) + " of " +
                           std::to_string(report.size()) + " bytes written"};
      return false;
    }
    return true;
  }

  // hidapi hides its descriptor, so there is nothing to poll beside a wake-up
  // descriptor: the wait runs in slices of kHidCancelLatencyMs and looks at
  // the cancel flag between them. The kernel's poll does the waiting; the
  // slices cost a few wake-ups a second while no report comes.
  HidReadStatus readReport(std::string& report, int timeoutMs, HidError& error) override {
    using namespace std::chrono;
    report.clear();
    if (!dev_) {
      error = SystemError(EBADF, "HID read " + path_);
      return HidReadStatus::Failed;
    }
    const bool forever = timeoutMs < 0;
    // With no limit, the deadline is never consulted.
    const auto deadline = steady_clock::now() + milliseconds(forever ? 0 : timeoutMs);
    // hidraw leaves the id byte out for a device that does not number its reports.
    const size_t at = numbered_ ? 0 : 1;
    for (;;) {
      if (cancelled_.load()) return HidReadStatus::Cancelled;
      int slice = kHidCancelLatencyMs;
      if (!forever) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // Slices are the time left, clamped to [0, 20]: a 50 ms wait reads for 20, 20 and then 10
        // ms; timeoutMs 0 makes one 0 ms read and then returns Timeout.
        slice = static_cast<int>(std::clamp<long long>(left, 0, kHidCancelLatencyMs));
      }
      errno = 0;
      const int n = hid_read_timeout(dev_, buffer_.data() + at, buffer_.size() - at, slice);
      if (n > 0) {
        // A numbered report keeps the id hidraw read into byte 0; an unnumbered one gets 0 written
        // into the byte left free by at = 1.
        buffer_[0] = numbered_ ? buffer_[0] : 0;
        report.assign(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(n) + at);
        // A short report is padded with zero bytes to inputLength_; a longer one is kept whole.
        if (report.size() < inputLength_) report.resize(inputLength_, '\0');
        return HidReadStatus::Report;
      }
      if (n < 0) {
        const int err = errno;
        // An interrupted read retries; the cancel check and the deadline still bound the total
        // wait.
        if (err == EINTR) continue;
        // hidapi reports a hang-up seen by poll without an errno.
        error = err != 0 ? SystemError(err, "HID read " + path_)
                         : HidError{IoFail::LinkLost, ENODEV, "HID read " + path_ + ": device disconnected"};
        return HidReadStatus::Failed;
      }
      // An empty slice before the deadline loops back, which lets a cancel() be seen within one
      // slice.
      if (!forever && steady_clock::now() >= deadline) return HidReadStatus::Timeout;
    }
  }

  void cancel() override { cancelled_.store(true); }
  void resetCancel() override { cancelled_.store(false); }

  // Each handle is nulled after release, so a second close(), or the destructor after close(),
  // does nothing.
  void close() override {
    if (dev_) {
      hid_close(dev_);
      dev_ = nullptr;
    }
    if (lockFd_ >= 0) {
      ::close(lockFd_);  // drops the flock
      lockFd_ = -1;
    }
  }
  bool isOpen() const override { return dev_ != nullptr; }

 private:
  const std::string path_;
  int lockFd_;
  hid_device* dev_;
  const bool numbered_;
  const uint32_t inputLength_, outputLength_, featureLength_;
  std::string product_, manufacturer_, serial_;
  // Atomic because cancel() and resetCancel() may run on any thread while a read loops.
  std::atomic<bool> cancelled_{false};
  std::vector<unsigned char> buffer_;
};

std::mutex& OpenerMutex() {
  static std::mutex m;
  return m;
}

HidOpener& InstalledOpener() {
  // Empty means OpenHidDevice uses the hidraw backend.
  static HidOpener opener;
  return opener;
}

}  // namespace

std::string ResolveHidrawNode(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A path that is not a directory, or cannot be examined, is returned unchanged, and the open
  // reports the failure.
  if (!fs::is_directory(path, ec)) return path;
  std::vector<std::string> found;
  auto scan = [&](const fs::path& dir) {
    std::error_code e;
    // The error_code overload makes a missing hidraw subdirectory yield no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(dir / "hidraw", e)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("hidraw", 0) == 0) found.push_back("/dev/" + name);
    }
  };
  scan(path);
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    std::error_code e;
    // sysfs links (driver, subsystem, port) lead away from this device.
    if (entry.is_symlink(e) || !entry.is_directory(e)) continue;
    scan(entry.path());
  }
  // No match, or several (an interface carrying two HID devices), yields empty, which the opener
  // reports as not found.
  return found.size() == 1 ? found.front() : std::string();
}

HidOpenResult OpenHidrawDevice(const std::string& path) {
  HidOpenResult result;
  const std::string node = ResolveHidrawNode(path);
  if (node.empty()) {
    result.error = HidError{IoFail::NotFound, ENOENT, "no hidraw node below " + path};
    return result;
  }
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    result.error = SystemError(errno, "open " + node);
    return result;
  }
  // Every failure after the open goes through here, so the lock descriptor is always closed on
  // error.
  auto fail = [&](HidError e) {
    ::close(fd);
    result.error = std::move(e);
    return std::move(result);
  };
  // flock holds against root too, and against a second open in this process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(SystemError(errno, "lock " + node));

  int descriptorSize = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &descriptorSize) != 0)
    return fail(SystemError(errno, node + " is not a hidraw device"));
  auto descriptor = std::make_unique<hidraw_report_descriptor>();
  // Clamped so the size handed to the kernel never exceeds the array it fills.
  descriptor->size = static_cast<uint32_t>(std::clamp(descriptorSize, 0, HID_MAX_DESCRIPTOR_SIZE));
  if (::ioctl(fd, HIDIOCGRDESC, descriptor.get()) != 0)
    return fail(SystemError(errno, "report descriptor of " + node));
  const HidDescriptorParse parsed = ParseHidReportDescriptor(
      std::string_view(reinterpret_cast<const char*>(descriptor->value), descriptor->size));
  if (!parsed.ok)
    return fail(HidError{IoFail::Other, EPROTO, "report descriptor of " + node + " refused: " + parsed.error});

  hid_device* dev = nullptr;
  int openErr = 0;
  {
    std::lock_guard<std::mutex> lock(HidapiMutex());
    errno = 0;
    dev = hid_open_path(node.c_str());
    // Captured right after the call; a null handle with errno 0 is reported as EIO.
    openErr = errno;
  }
  if (!dev) return fail(SystemError(openErr != 0 ? openErr : EIO, "hidapi open " + node));

  // The device keeps the caller's path, not the resolved node, and takes over the lock descriptor,
  // which it closes in close().
  result.device = std::make_unique<HidrawDevice>(path, fd, dev, parsed.layout);
  return result;
}

HidOpenResult OpenHidDevice(const std::string& path) {
  // The opener is copied under the lock and called outside it, so an opener that calls
  // SetHidOpener cannot deadlock.
  HidOpener opener;
  {
    std::lock_guard<std::mutex> lock(OpenerMutex());
    opener = InstalledOpener();
  }
  return opener ? opener(path) : OpenHidrawDevice(path);
}

HidOpener SetHidOpener(HidOpener opener) {
  std::lock_guard<std::mutex> lock(OpenerMutex());
  // After the swap, the parameter holds the previous opener, which is returned.
  std::swap(InstalledOpener(), opener);
  return opener;
}

}  // namespace platform
