// The fake HID device keeps the HidDevice contract that the HID link and its
// recovery tests rely on: cancel and unplug free a waiting reader, reopening
// after a loss, scripted answers, recorded writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/hid_device.h"
#include "tests/support/fake_hid_device.h"

using platform::HidError;
using platform::HidReadStatus;
using platform::IoFail;
using testsupport::FakeHidDevice;
using testsupport::ScopedFakeHidOpener;

namespace {

// Passed as the read time-out where a read may only end by cancel, unplug or queued input from
// another thread.
constexpr int kForever = platform::HidDevice::kWaitForever;
// The one path the fixture's opener answers for; every open in these tests goes through it.
const std::string kPath = "/dev/hidraw-test";

// Puts the given bytes first and pads with zeros to length, e.g. Report({0x00, 0x0A}) is 0x00,
// 0x0A and 63 zeros. The default 65 is the fake's report length, so a length of 64 builds a report
// that writeReport refuses.
std::string Report(std::initializer_list<int> bytes, size_t length = 65) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  s.resize(length, '\0');
  return s;
}

// Each test gets a fresh fake installed at kPath; device_ is declared first, so it exists when
// opener_ is built from it.
class FakeHid : public testing::Test {
 protected:
  // Goes through platform::OpenHidDevice, so the installed opener is exercised rather than the
  // fake called directly.
  std::unique_ptr<platform::HidDevice> open() {
    auto r = platform::OpenHidDevice(kPath);
    EXPECT_NE(r.device, nullptr) << r.error.text;
    return std::move(r.device);
  }

  std::shared_ptr<FakeHidDevice> device_ = std::make_shared<FakeHidDevice>();
  ScopedFakeHidOpener opener_{kPath, device_};
};

TEST_F(FakeHid, ReadsQueuedReportsPaddedAndTimesOutWhenEmpty) {
  auto hid = open();
  EXPECT_EQ(hid->inputReportLength(), 65u);
  EXPECT_EQ(hid->outputReportLength(), 65u);
  // Four bytes, shorter than a report: the read returns them padded to 65 with zeros.
  device_->queueInput(std::string("\x00\x0A\x01\x02", 4));
  std::string report;
  HidError error;
  ASSERT_EQ(hid->readReport(report, 0, error), HidReadStatus::Report);
  EXPECT_EQ(report, Report({0x00, 0x0A, 0x01, 0x02}));
  // Nothing waiting: a time-out, not a failure.
  EXPECT_EQ(hid->readReport(report, 0, error), HidReadStatus::Timeout);
  EXPECT_EQ(hid->readReport(report, 30, error), HidReadStatus::Timeout);
}

TEST_F(FakeHid, AnswersCommandsAndRecordsWrites) {
  device_->setResponder([](const std::string& out) {
    std::vector<std::string> answer;
    if (out[2] == '\x01') answer.push_back(Report({0x00, 0x0B, 'V'}));
    return answer;
  });
  auto hid = open();
  HidError error;
  ASSERT_TRUE(hid->writeReport(Report({0x00, 0x01, 0x01}), error)) << error.text;
  ASSERT_TRUE(hid->writeReport(Report({0x00, 0x02, 0x85, 0x10}), error)) << error.text;
  // A report of the wrong length is refused and not recorded.
  EXPECT_FALSE(hid->writeReport(Report({0x00, 0x01, 0x01}, 64), error));
  EXPECT_EQ(error.fail, IoFail::Other);
  EXPECT_EQ(device_->writtenReports(),
            (std::vector<std::string>{Report({0x00, 0x01, 0x01}), Report({0x00, 0x02, 0x85, 0x10})}));
  std::string report;
  ASSERT_EQ(hid->readReport(report, 0, error), HidReadStatus::Report);
  EXPECT_EQ(report[2], 'V');
  EXPECT_EQ(hid->readReport(report, 0, error), HidReadStatus::Timeout);
}

// The way a HID thread is stopped: cancel from another thread, the waiting
// reader returns, can still write its last command, and is joined.
TEST_F(FakeHid, CancelReleasesAWaitingReaderWhichCanStillWrite) {
  auto hid = open();
  std::thread reader([&] {
    std::string report;
    HidError error;
    EXPECT_EQ(hid->readReport(report, kForever, error), HidReadStatus::Cancelled);
    EXPECT_TRUE(hid->writeReport(Report({0x00, 0x02, 0x85, 0x60}), error)) << error.text;
    // Cancel holds until reset, so a reader that loops once more does not block.
    EXPECT_EQ(hid->readReport(report, kForever, error), HidReadStatus::Cancelled);
  });
  // Waits (up to 5000 ms) until the reader is inside readReport, so the cancel lands on a waiting
  // read and not before it starts.
  ASSERT_TRUE(device_->waitForWaitingRead(5000));
  hid->cancel();
  reader.join();
  EXPECT_EQ(device_->writtenReports().size(), 1u);

  // Without this the kForever read below would return Cancelled again, as the reader's second read
  // did.
  hid->resetCancel();
  device_->queueInput(Report({0x00, 0x09}));
  std::string report;
  HidError error;
  EXPECT_EQ(hid->readReport(report, kForever, error), HidReadStatus::Report);
}

TEST_F(FakeHid, QueuedReportWakesAWaitingReader) {
  auto hid = open();
  auto read = std::async(std::launch::async, [&] {
    std::string report;
    HidError error;
    const auto status = hid->readReport(report, kForever, error);
    return std::make_pair(status, report);
  });
  ASSERT_TRUE(device_->waitForWaitingRead(5000));
  // Queueing must wake the reader; otherwise its kForever read never returns and get() blocks.
  device_->queueInput(Report({0x00, 0x0C, 0x42}));
  const auto [status, report] = read.get();
  EXPECT_EQ(status, HidReadStatus::Report);
  EXPECT_EQ(report, Report({0x00, 0x0C, 0x42}));
}

TEST_F(FakeHid, UnplugFailsTheWaitingReaderAndReplugAllowsAFreshOpen) {
  auto hid = open();
  // Input queued before the unplug is dropped: even a read with time-out 0 fails with LinkLost
  // instead of returning it.
  device_->queueInput(Report({0x00, 0x0C}));
  device_->unplug();  // what was waiting is gone with the device
  std::string report;
  HidError error;
  EXPECT_EQ(hid->readReport(report, 0, error), HidReadStatus::Failed);
  EXPECT_EQ(error.fail, IoFail::LinkLost);

  // A replug makes the path openable again, but the handle hid stays dead.
  device_->replug();
  auto fresh = open();
  ASSERT_NE(fresh, nullptr);
  auto read = std::async(std::launch::async, [&] {
    HidError e;
    std::string r;
    const auto status = fresh->readReport(r, kForever, e);
    return std::make_pair(status, e.fail);
  });
  ASSERT_TRUE(device_->waitForWaitingRead(5000));
  device_->unplug();
  EXPECT_EQ(read.get(), std::make_pair(HidReadStatus::Failed, IoFail::LinkLost));
  // Opens fail while unplugged; the old handles stay dead after a replug.
  EXPECT_EQ(platform::OpenHidDevice(kPath).error.fail, IoFail::NotFound);
  device_->replug();
  EXPECT_FALSE(fresh->writeReport(Report({0x00, 0x01, 0x01}), error));
  EXPECT_EQ(error.fail, IoFail::LinkLost);
  EXPECT_NE(open(), nullptr);
  EXPECT_EQ(device_->openCount(), 3);
}

TEST_F(FakeHid, OpenIsExclusiveUntilClosed) {
  auto hid = open();
  EXPECT_EQ(platform::OpenHidDevice(kPath).error.fail, IoFail::InUse);
  hid->close();
  std::string report;
  HidError error;
  EXPECT_EQ(hid->readReport(report, 0, error), HidReadStatus::Failed);
  // A closed handle fails with InvalidHandle, a different class from LinkLost for a lost device.
  EXPECT_EQ(error.fail, IoFail::InvalidHandle);
  EXPECT_NE(open(), nullptr);
}

// Each injected errno hits only the next call, mapped to its class: EACCES to AccessDenied, EIO to
// LinkLost with the errno kept, ETIMEDOUT to WriteTimeout; the call after it behaves normally.
TEST_F(FakeHid, InjectedFailuresHitOnceWithTheirClass) {
  device_->failNextOpen(EACCES);
  EXPECT_EQ(platform::OpenHidDevice(kPath).error.fail, IoFail::AccessDenied);
  auto hid = open();
  std::string report;
  HidError error;
  device_->failNextRead(EIO);
  EXPECT_EQ(hid->readReport(report, 0, error), HidReadStatus::Failed);
  EXPECT_EQ(error.fail, IoFail::LinkLost);
  EXPECT_EQ(error.errnoValue, EIO);
  EXPECT_EQ(hid->readReport(report, 0, error), HidReadStatus::Timeout);
  device_->failNextWrite(ETIMEDOUT);
  EXPECT_FALSE(hid->writeReport(Report({0x00}), error));
  EXPECT_EQ(error.fail, IoFail::WriteTimeout);
  EXPECT_TRUE(hid->writeReport(Report({0x00}), error));
}

}  // namespace
