// The hidraw backend's refusals (no hidraw device is needed for them), path
// resolution, error classification and the replaceable opener.
#include "platform/hid_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/support/fake_hid_device.h"

namespace fs = std::filesystem;
using platform::IoFail;

namespace {

// A scratch folder below the build tree's test home.
class HidScratch : public testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("TRELVOR_HOME");
    dir_ = fs::path(home ? home : fs::temp_directory_path().string()) /
           ("hid-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }

  fs::path dir_;
};

TEST_F(HidScratch, MissingNodeIsNotFound) {
  const auto r = platform::OpenHidrawDevice((dir_ / "hidraw9").string());
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.error.fail, IoFail::NotFound);
  EXPECT_EQ(r.error.errnoValue, ENOENT);
}

// A file that is no hidraw node is refused, and the refused open leaves no
// lock behind.
TEST_F(HidScratch, OtherFileIsRefusedAndNotLeftLocked) {
  const std::string file = touch(dir_ / "not-hidraw");
  const auto r = platform::OpenHidrawDevice(file);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.error.fail, IoFail::Other);
  EXPECT_EQ(r.error.errnoValue, ENOTTY);
  EXPECT_NE(r.error.text.find("not a hidraw device"), std::string::npos) << r.error.text;

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A node that another open file holds locked is "in use", for root too.
TEST_F(HidScratch, LockedNodeIsInUse) {
  const std::string file = touch(dir_ / "hidraw-held");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto r = platform::OpenHidrawDevice(file);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.error.fail, IoFail::InUse);
  ::close(fd);
}

TEST_F(HidScratch, ResolvesAKeyDirectoryToItsHidrawNode) {
  // The USB interface folder holds the HID device folder, which holds hidraw/hidrawN.
  touch(dir_ / "1-2:1.0" / "0003:1234:5678.0007" / "hidraw" / "hidraw7" / "dev");
  EXPECT_EQ(platform::ResolveHidrawNode((dir_ / "1-2:1.0").string()), "/dev/hidraw7");
  EXPECT_EQ(platform::ResolveHidrawNode((dir_ / "1-2:1.0" / "0003:1234:5678.0007").string()), "/dev/hidraw7");
  // A node path, or anything that is not a folder, is opened as given.
  EXPECT_EQ(platform::ResolveHidrawNode("/dev/hidraw3"), "/dev/hidraw3");
  // No hidraw child, or two of them: nothing to open.
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(platform::ResolveHidrawNode((dir_ / "empty").string()), "");
  touch(dir_ / "two" / "a" / "hidraw" / "hidraw1" / "dev");
  touch(dir_ / "two" / "b" / "hidraw" / "hidraw2" / "dev");
  EXPECT_EQ(platform::ResolveHidrawNode((dir_ / "two").string()), "");
}

TEST_F(HidScratch, KeyWithoutHidrawNodeIsNotFound) {
  fs::create_directories(dir_ / "gone");
  const auto r = platform::OpenHidrawDevice((dir_ / "gone").string());
  EXPECT_EQ(r.error.fail, IoFail::NotFound);
}

TEST(HidOpener, InstalledOpenerServesOpensUntilRestored) {
  auto device = std::make_shared<testsupport::FakeHidDevice>();
  {
    testsupport::ScopedFakeHidOpener opener("/dev/hidraw-fake", device);
    auto r = platform::OpenHidDevice("/dev/hidraw-fake");
    ASSERT_NE(r.device, nullptr) << r.error.text;
    EXPECT_EQ(r.device->path(), "/dev/hidraw-fake");
    EXPECT_EQ(device->openCount(), 1);
    // Paths the fake does not know are not handed to the real backend.
    const auto other = platform::OpenHidDevice("/dev/hidraw0");
    EXPECT_EQ(other.error.fail, IoFail::NotFound);
    EXPECT_EQ(opener.openedPaths(), (std::vector<std::string>{"/dev/hidraw-fake", "/dev/hidraw0"}));
  }
  // The real backend is back: it finds no such node.
  const auto r = platform::OpenHidDevice("/dev/hidraw-fake");
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.error.fail, IoFail::NotFound);
  EXPECT_EQ(device->openCount(), 1);
}

TEST(HidOpener, ScopesNest) {
  auto outer = std::make_shared<testsupport::FakeHidDevice>();
  auto inner = std::make_shared<testsupport::FakeHidDevice>();
  testsupport::ScopedFakeHidOpener a("/k", outer);
  {
    testsupport::ScopedFakeHidOpener b("/k", inner);
    EXPECT_NE(platform::OpenHidDevice("/k").device, nullptr);
  }
  EXPECT_NE(platform::OpenHidDevice("/k").device, nullptr);
  EXPECT_EQ(inner->openCount(), 1);
  EXPECT_EQ(outer->openCount(), 1);
}

}  // namespace
