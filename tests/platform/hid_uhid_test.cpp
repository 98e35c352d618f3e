// The hidraw backend against a real kernel HID device made through /dev/uhid.
// Needs /dev/uhid (the uhid module, and root or access to it); every test
// skips with the reason where that is missing.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/hid_device.h"
#include "platform/system_error.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using platform::HidError;
using platform::HidReadStatus;
using platform::IoFail;

namespace {

// Vendor collection with 64-byte input and output reports, no report ids.
const unsigned char kDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                                     0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,
                                     0x09, 0x01, 0x91, 0x02, 0xC0};
const char kName[] = "Trelvor uhid test";

// One virtual HID device; destroyed with the object.
class Uhid {
 public:
  // destroy() only sends UHID_DESTROY for a device that was made; fd_ stays -1 when /dev/uhid
  // never opened.
  ~Uhid() {
    destroy();
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty on success, else why the device could not be made.
  std::string create(const std::string& uniq) {
    fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return "cannot open /dev/uhid: " + platform::SystemErrorText(errno);
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    // ev{} zeroes the event, so copying at most size - 1 bytes leaves a terminating zero in name
    // and uniq.
    std::strncpy(reinterpret_cast<char*>(ev.u.create2.name), kName, sizeof ev.u.create2.name - 1);
    std::strncpy(reinterpret_cast<char*>(ev.u.create2.uniq), uniq.c_str(), sizeof ev.u.create2.uniq - 1);
    std::memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
    ev.u.create2.rd_size = sizeof kDescriptor;
    // hidapi takes product and serial strings of a Bluetooth device from the
    // HID name and unique id; a "USB" device without a USB parent gives none.
    ev.u.create2.bus = BUS_BLUETOOTH;
    ev.u.create2.vendor = 0x1234;
    ev.u.create2.product = 0x5678;
    // send fails on a short write too; created_ is set only after success, so destroy() never
    // removes a device that was not made.
    if (!send(ev)) return "UHID_CREATE2 failed: " + platform::SystemErrorText(errno);
    created_ = true;
    return {};
  }

  // The kernel delivers data as one input report of the device, which the hidraw reader then
  // returns.
  bool input(const std::string& data) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = static_cast<uint16_t>(data.size());
    std::memcpy(ev.u.input2.data, data.data(), data.size());
    return send(ev);
  }

  // The next event of `type`, skipping others (start, open, close).
  bool waitFor(uint32_t type, uhid_event& out, int timeoutMs) {
    // Polls in 50 ms slices against a fixed deadline, so events of other types are read and
    // skipped without stretching the wait; an empty poll retries, a failed read ends it with
    // false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::read(fd_, &out, sizeof out) <= 0) return false;
      if (out.type == type) return true;
    }
    return false;
  }

  void destroy() {
    // created_ makes repeated calls harmless: RemovedDeviceIsLinkLost destroys explicitly and the
    // destructor then sends nothing.
    if (!created_) return;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    send(ev);
    created_ = false;
  }

 private:
  // uhid takes one whole event per write; anything less than sizeof ev counts as failure.
  bool send(const uhid_event& ev) { return ::write(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev); }

  int fd_ = -1;
  bool created_ = false;
};

std::string ReadFile(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// SetUp makes a fresh virtual device per test, finds its hidraw node, and skips the test at
// whichever step this machine cannot support.
class HidUhid : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/uhid")) GTEST_SKIP() << "no /dev/uhid on this machine (uhid module not loaded)";
    // Process id plus a per-process counter gives each test's device its own unique id, so the
    // sysfs search below only finds this test's device.
    uniq_ = "TRELVOR-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    const std::string why = uhid_.create(uniq_);
    if (!why.empty()) GTEST_SKIP() << why;
    // The kernel names the hidraw node; find it by our unique id.
    std::string name;
    // The hidraw entry appears asynchronously, so the scan retries up to 60 times at 50 ms.
    // Matching the whole "HID_UNIQ=...\n" line keeps an id ending "-1" from matching one ending
    // "-10"; the error_code form keeps a missing /sys/class/hidraw from throwing.
    for (int i = 0; i < 60 && name.empty(); ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/sys/class/hidraw", ec))
        if (ReadFile(e.path() / "device" / "uevent").find("HID_UNIQ=" + uniq_ + "\n") != std::string::npos)
          name = e.path().filename().string();
      if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (name.empty()) GTEST_SKIP() << "uhid made no hidraw node";
    // The device folder behind the hidraw entry, opened as a key by OpensThroughTheSysfsKey.
    sysfsKey_ = "/sys/class/hidraw/" + name + "/device";
    node_ = "/dev/" + name;
    // Waits up to 40 x 50 ms for the /dev node to be created.
    for (int i = 0; i < 40 && !fs::exists(node_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(node_)) {
      // No devtmpfs here (a container): make the node ourselves.
      unsigned major = 0, minor = 0;
      // The dev file holds "major:minor"; when it does not parse, no node can be made.
      const std::string dev = ReadFile("/sys/class/hidraw/" + name + "/dev");
      if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) GTEST_SKIP() << "no device number for " << name;
      // A character node of the same device number in the temp folder, named by uniq_; ownNode_
      // makes TearDown unlink it.
      node_ = (fs::temp_directory_path() / ("trelvor-" + uniq_)).string();
      if (::mknod(node_.c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0)
        GTEST_SKIP() << "no " << "/dev/" << name << " and mknod failed: " << platform::SystemErrorText(errno);
      ownNode_ = true;
    }
  }
  void TearDown() override {
    if (ownNode_) ::unlink(node_.c_str());
  }

  // Uses the hidraw backend directly, not the replaceable opener.
  std::unique_ptr<platform::HidDevice> open() {
    auto r = platform::OpenHidrawDevice(node_);
    EXPECT_NE(r.device, nullptr) << r.error.text;
    return std::move(r.device);
  }

  // Shared by all tests in the process, so each SetUp takes the next number.
  static inline int counter_ = 0;
  Uhid uhid_;
  std::string uniq_, node_, sysfsKey_;
  bool ownNode_ = false;
};

TEST_F(HidUhid, OpensExclusivelyWithLengthsAndStrings) {
  auto hid = open();
  ASSERT_NE(hid, nullptr);
  // 65 is the descriptor's 64-byte report plus the leading id byte; the descriptor declares no
  // feature report, hence 0.
  EXPECT_EQ(hid->inputReportLength(), 65u);
  EXPECT_EQ(hid->outputReportLength(), 65u);
  EXPECT_EQ(hid->featureReportLength(), 0u);
  EXPECT_EQ(hid->productString(), kName);
  // The unique id comes back as the serial because the device is registered as Bluetooth.
  EXPECT_EQ(hid->serialNumberString(), uniq_);
  EXPECT_EQ(platform::OpenHidrawDevice(node_).error.fail, IoFail::InUse);
  hid->close();
  EXPECT_NE(open(), nullptr);
}

TEST_F(HidUhid, OpensThroughTheSysfsKey) {
  // Resolving the key leads to the /dev path, which does not exist when the node was made with
  // mknod.
  if (ownNode_) GTEST_SKIP() << "the node is not in /dev";
  auto r = platform::OpenHidrawDevice(sysfsKey_);
  EXPECT_NE(r.device, nullptr) << r.error.text;
}

TEST_F(HidUhid, WritesTheReportWithItsIdByte) {
  auto hid = open();
  ASSERT_NE(hid, nullptr);
  std::string report(65, '\0');
  report[1] = 0x02;
  report[2] = '\x85';
  report[3] = 0x10;
  HidError error;
  ASSERT_TRUE(hid->writeReport(report, error)) << error.text;
  uhid_event ev{};
  ASSERT_TRUE(uhid_.waitFor(UHID_OUTPUT, ev, 2000));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.u.output.data), ev.u.output.size), report);
  EXPECT_FALSE(hid->writeReport(report.substr(0, 64), error));
  EXPECT_EQ(error.fail, IoFail::Other);
}

TEST_F(HidUhid, ReadsReportsWithIdByteInFrontAndPadded) {
  auto hid = open();
  ASSERT_NE(hid, nullptr);
  std::string full(64, '\0');
  // Bytes 1 to 64, so each position is distinct and a shift by the id byte would show.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>(i + 1);
  ASSERT_TRUE(uhid_.input(full));
  std::string report;
  HidError error;
  ASSERT_EQ(hid->readReport(report, 2000, error), HidReadStatus::Report) << error.text;
  EXPECT_EQ(report, std::string(1, '\0') + full);
  // A short report reads as long as the others, padded with zeros.
  ASSERT_TRUE(uhid_.input("\x0A\x0B"));
  ASSERT_EQ(hid->readReport(report, 2000, error), HidReadStatus::Report) << error.text;
  EXPECT_EQ(report, std::string("\x00\x0A\x0B", 3) + std::string(62, '\0'));
}

TEST_F(HidUhid, TimesOutAndCancelsAWaitingRead) {
  auto hid = open();
  ASSERT_NE(hid, nullptr);
  std::string report;
  HidError error;
  EXPECT_EQ(hid->readReport(report, 0, error), HidReadStatus::Timeout);
  EXPECT_EQ(hid->readReport(report, 50, error), HidReadStatus::Timeout);
  auto reader = std::async(std::launch::async, [&] {
    std::string r;
    HidError e;
    return hid->readReport(r, platform::HidDevice::kWaitForever, e);
  });
  // Nothing here signals that the reader is waiting, so the test gives it 100 ms to enter
  // readReport before the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hid->cancel();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), HidReadStatus::Cancelled);
}

TEST_F(HidUhid, RemovedDeviceIsLinkLost) {
  auto hid = open();
  ASSERT_NE(hid, nullptr);
  // Removing the device under the open handle must end the read (within its 2000 ms) and the
  // following write with LinkLost.
  uhid_.destroy();
  std::string report;
  HidError error;
  EXPECT_EQ(hid->readReport(report, 2000, error), HidReadStatus::Failed);
  EXPECT_EQ(error.fail, IoFail::LinkLost) << error.text;
  EXPECT_FALSE(hid->writeReport(std::string(65, '\0'), error));
  EXPECT_EQ(error.fail, IoFail::LinkLost) << error.text;
}

}  // namespace
