#include "platform/serial_port.h"

#include "platform/hid_device.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tests/support/pty_link.h"

using platform::IoError;
using platform::IoFail;
using platform::SerialPort;
using testsupport::PtyLink;

namespace {

std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---------------------------------------------------------------------------
// Classification and names

// The one errno table: serial ports classify as General (their lock's
// EWOULDBLOCK as Flock), HID devices (ClassifyIoError) as Flock.
TEST(IoFail, ErrnoClassesAsTransportsBranchOnThem) {
  struct Case {
    int e;
    platform::ErrnoSource source;
    IoFail expected;
  };
  const Case cases[] = {
      {ENOENT, platform::ErrnoSource::General, IoFail::NotFound},
      {ENOTDIR, platform::ErrnoSource::General, IoFail::NotFound},
      {EBUSY, platform::ErrnoSource::General, IoFail::InUse},
      {EBUSY, platform::ErrnoSource::Flock, IoFail::InUse},
      {EWOULDBLOCK, platform::ErrnoSource::Flock, IoFail::InUse},
      // Only flock's EWOULDBLOCK means "held by another".
      {EWOULDBLOCK, platform::ErrnoSource::General, IoFail::Other},
      {EACCES, platform::ErrnoSource::General, IoFail::AccessDenied},
      {EACCES, platform::ErrnoSource::Flock, IoFail::AccessDenied},
      {EPERM, platform::ErrnoSource::General, IoFail::AccessDenied},
      {EIO, platform::ErrnoSource::General, IoFail::LinkLost},
      {ENXIO, platform::ErrnoSource::General, IoFail::LinkLost},
      {ENODEV, platform::ErrnoSource::General, IoFail::LinkLost},
      {EPIPE, platform::ErrnoSource::General, IoFail::LinkLost},
      {ESHUTDOWN, platform::ErrnoSource::Flock, IoFail::LinkLost},
      {ETIMEDOUT, platform::ErrnoSource::General, IoFail::WriteTimeout},
      {EBADF, platform::ErrnoSource::General, IoFail::InvalidHandle},
      {EINVAL, platform::ErrnoSource::General, IoFail::Other},
      {EPROTO, platform::ErrnoSource::Flock, IoFail::Other},
  };
  EXPECT_EQ(platform::ClassifyErrno(0), IoFail::None);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e);
    EXPECT_EQ(platform::ClassifyErrno(c.e, c.source), c.expected);
    if (c.source == platform::ErrnoSource::Flock) {
      EXPECT_EQ(platform::ClassifyIoError(c.e), c.expected);
    }
    const IoError err = platform::IoErrorFromErrno(c.e, c.source);
    EXPECT_EQ(err.fail, c.expected);
    EXPECT_EQ(err.errnoValue, c.e);
    EXPECT_FALSE(err.text.empty());
  }
}

// A missing udev rule shows as "permission denied", never as "in use".
TEST(IoFail, AccessDeniedHasItsOwnText) {
  const IoError denied = platform::IoErrorFromErrno(EACCES);
  const IoError busy = platform::IoErrorFromErrno(EBUSY);
  EXPECT_NE(denied.text, busy.text);
  EXPECT_NE(denied.text.find("udev"), std::string::npos) << denied.text;
  EXPECT_EQ(denied.text.find("in use"), std::string::npos) << denied.text;
}

TEST(SerialPortNames, PathsAndDisplayNames) {
  EXPECT_EQ(platform::SerialPortPath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(platform::SerialPortPath("/dev/serial/by-id/usb-X-if00"), "/dev/serial/by-id/usb-X-if00");
  EXPECT_EQ(platform::SerialPortPath("/tmp/dev/device"), "/tmp/dev/device");
  EXPECT_EQ(platform::PortDisplayName("/dev/ttyACM0"), "ttyACM0");
  EXPECT_EQ(platform::PortDisplayName("ttyACM0"), "ttyACM0");
  EXPECT_EQ(platform::PortDisplayName("/tmp/dev/device"), "/tmp/dev/device");
}

// ---------------------------------------------------------------------------
// Over a pseudo-terminal

class SerialPortOverPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(port.open(link.path(), err)) << err.text; }

  PtyLink link;
  SerialPort port;
  IoError err;
};

TEST_F(SerialPortOverPty, CarriesEveryByteValueBothWays) {
  const std::string bytes = AllByteValues();
  ASSERT_TRUE(port.write(bytes, err)) << err.text;
  EXPECT_EQ(link.readFromHost(bytes.size(), 5000), bytes);

  ASSERT_TRUE(link.writeToHost(bytes));
  port.setReadTimeoutMs(5000);
  std::string got;
  ASSERT_TRUE(port.read(bytes.size(), got, err)) << err.text;
  EXPECT_EQ(got, bytes);
}

// The total time-out: a 32-byte header that arrives as 20 + 12 bytes is read
// whole, not as a short read.
TEST_F(SerialPortOverPty, ReadCollectsPiecesUntilAllBytesArrived) {
  std::string header(32, '\0');
  header[0] = header[1] = header[2] = header[3] = '\xBF';
  ASSERT_TRUE(link.writeToHost(header.substr(0, 20)));
  std::thread rest([&] {
    SleepMs(50);
    link.writeToHost(header.substr(20));
  });
  port.setReadTimeoutMs(5000);
  std::string got;
  const bool ok = port.read(32, got, err);
  rest.join();
  ASSERT_TRUE(ok) << err.text;
  EXPECT_EQ(got, header);
}

TEST_F(SerialPortOverPty, TimeOutIsSuccessWithWhatArrived) {
  port.setReadTimeoutMs(100);
  std::string got;
  ASSERT_TRUE(port.read(10, got, err)) << err.text;
  EXPECT_EQ(got, "");
  EXPECT_FALSE(err.failed());

  ASSERT_TRUE(link.writeToHost("\x01\x02\x03"));
  port.setReadTimeoutMs(300);
  ASSERT_TRUE(port.read(10, got, err)) << err.text;
  EXPECT_EQ(got, "\x01\x02\x03");
}

TEST_F(SerialPortOverPty, ZeroTimeOutReturnsAtOnceWithWhatIsThere) {
  ASSERT_TRUE(link.writeToHost("ab"));
  port.setReadTimeoutMs(2000);
  std::string first;
  ASSERT_TRUE(port.read(1, first, err));  // waits until the bytes are in
  port.setReadTimeoutMs(0);
  std::string rest;
  ASSERT_TRUE(port.read(10, rest, err)) << err.text;
  EXPECT_EQ(first + rest, "ab");
  rest.clear();
  ASSERT_TRUE(port.read(10, rest, err));
  EXPECT_EQ(rest, "");
}

// A thread the system did not run for a while (a loaded machine) may come
// to the port only after its deadline has passed: the port is still looked
// at once, so bytes it can take go out and bytes waiting are read, never a
// time-out for a port that was ready all along.
std::atomic<int> deadlineClockReadings{0};

TEST_F(SerialPortOverPty, ADeadlinePassedBeforeTheFirstLookStillLooksOnce) {
  // The clock the deadlines read jumps an hour after its first reading.
  port.setTimeSourceForTests([] {
    return std::chrono::steady_clock::now() + std::chrono::hours(deadlineClockReadings++ == 0 ? 0 : 1);
  });
  deadlineClockReadings = 0;
  ASSERT_TRUE(port.write("\x02\x85\x10", err)) << err.text;
  EXPECT_EQ(link.readFromHost(3, 5000), "\x02\x85\x10");

  ASSERT_TRUE(link.writeToHost("abc"));
  port.setTimeSourceForTests(nullptr);
  port.setReadTimeoutMs(5000);
  std::string got;
  ASSERT_TRUE(port.read(1, got, err));  // waits until the bytes are in
  port.setTimeSourceForTests([] {
    return std::chrono::steady_clock::now() + std::chrono::hours(deadlineClockReadings++ == 0 ? 0 : 1);
  });
  deadlineClockReadings = 0;
  ASSERT_TRUE(port.read(10, got, err)) << err.text;
  EXPECT_EQ(got, "abc");
}

TEST_F(SerialPortOverPty, PurgeInputDropsUnreadBytes) {
  ASSERT_TRUE(link.writeToHost("xyz"));
  port.setReadTimeoutMs(2000);
  std::string got;
  ASSERT_TRUE(port.read(1, got, err));
  ASSERT_TRUE(port.purgeInput(err)) << err.text;
  port.setReadTimeoutMs(100);
  got.clear();
  ASSERT_TRUE(port.read(10, got, err));
  EXPECT_EQ(got, "");
}

// A pulled cable must never look like a quiet device.
TEST_F(SerialPortOverPty, HangUpAfterUnplugIsLinkLostNotAnEmptyRead) {
  port.setReadTimeoutMs(1000);
  link.unplug();
  std::string got;
  EXPECT_FALSE(port.read(10, got, err));
  EXPECT_EQ(err.fail, IoFail::LinkLost) << platform::IoFailName(err.fail) << ": " << err.text;
  EXPECT_NE(err.errnoValue, 0);
  // Every further read fails the same way, at once.
  EXPECT_FALSE(port.read(10, got, err));
  EXPECT_EQ(err.fail, IoFail::LinkLost);
  EXPECT_FALSE(port.write("\x01\xBE", err));
  EXPECT_EQ(err.fail, IoFail::LinkLost) << err.text;
}

TEST_F(SerialPortOverPty, UnpluggedPortIsAbsentUntilPluggedAgain) {
  EXPECT_TRUE(platform::PortPresent(link.path()));
  link.unplug();
  EXPECT_FALSE(platform::PortPresent(link.path()));
  port.close();
  EXPECT_FALSE(port.open(link.path(), err));
  EXPECT_EQ(err.fail, IoFail::NotFound) << err.text;
  EXPECT_EQ(err.errnoValue, ENOENT);

  link.plug();
  EXPECT_TRUE(platform::PortPresent(link.path()));
  ASSERT_TRUE(port.open(link.path(), err)) << err.text;
  ASSERT_TRUE(port.write("\x85\x10", err));
  EXPECT_EQ(link.readFromHost(2, 2000), "\x85\x10");
}

// flock keeps a second open out, also for root (where TIOCEXCL does not).
TEST_F(SerialPortOverPty, SecondOpenIsRefusedAsInUseUntilTheFirstCloses) {
  SerialPort second;
  EXPECT_FALSE(second.open(link.path(), err));
  EXPECT_EQ(err.fail, IoFail::InUse) << platform::IoFailName(err.fail) << ": " << err.text;
  EXPECT_FALSE(second.isOpen());

  ASSERT_TRUE(port.close(err));
  ASSERT_TRUE(second.open(link.path(), err)) << err.text;
  ASSERT_TRUE(second.write("ok", err));
  EXPECT_EQ(link.readFromHost(2, 2000), "ok");
}

// What the program wrote before it closed the port is the device's: a reopen
// (after a reset, for the next operation) must not throw it away before the
// device has read it.
TEST_F(SerialPortOverPty, AReopenKeepsWhatTheLastSessionWrote) {
  // More than the device side takes before it reads: the rest waits in the
  // driver, which is where a flush at the open would drop it.
  std::string bytes;
  while (bytes.size() < 8192) bytes += AllByteValues();
  ASSERT_TRUE(port.write(bytes, err)) << err.text;
  ASSERT_TRUE(port.close(err)) << err.text;
  ASSERT_TRUE(port.open(link.path(), err)) << err.text;
  EXPECT_EQ(link.readFromHost(bytes.size(), 5000).size(), bytes.size());
}

TEST_F(SerialPortOverPty, CallsOnAClosedPortFailAsInvalidHandle) {
  port.close();
  std::string got;
  EXPECT_FALSE(port.read(1, got, err));
  EXPECT_EQ(err.fail, IoFail::InvalidHandle);
  EXPECT_FALSE(port.write("x", err));
  EXPECT_EQ(err.fail, IoFail::InvalidHandle);
  EXPECT_TRUE(port.close(err));  // closing twice is harmless
}

// A device that stops taking bytes: the write gives up after its deadline.
TEST_F(SerialPortOverPty, WriteGivesUpWhenTheDeviceStopsReading) {
  port.setWriteMsPerByte(1);
  size_t total = 0;
  bool ok = true;
  while (ok && total < (8u << 20)) {
    size_t written = 0;
    ok = port.write("\x55", 1, written, err);
    total += written;
  }
  ASSERT_FALSE(ok) << "the pty never filled up";
  EXPECT_EQ(err.fail, IoFail::WriteTimeout) << err.text;
  EXPECT_EQ(err.errnoValue, ETIMEDOUT);
}

TEST_F(SerialPortOverPty, CloseFromAnotherThreadWakesABlockedRead) {
  port.setReadTimeoutMs(60000);
  std::promise<void> reading;
  auto reader = std::async(std::launch::async, [&] {
    IoError readErr;
    std::string got;
    reading.set_value();
    const bool ok = port.read(10, got, readErr);
    return std::make_pair(ok, readErr);
  });
  reading.get_future().wait();
  SleepMs(100);  // let the reader block in poll
  IoError closeErr;
  EXPECT_TRUE(port.close(closeErr)) << closeErr.text;
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "close() did not wake the reader";
  const auto [ok, readErr] = reader.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(readErr.fail, IoFail::InvalidHandle) << readErr.text;
  EXPECT_FALSE(port.isOpen());
}

TEST_F(SerialPortOverPty, ReadAndWriteRunTogetherOnTwoThreads) {
  port.setReadTimeoutMs(5000);
  const std::string toHost = AllByteValues();
  auto reader = std::async(std::launch::async, [&] {
    IoError readErr;
    std::string got;
    port.read(toHost.size(), got, readErr);
    return got;
  });
  ASSERT_TRUE(port.write("\x02\x85\x10", err)) << err.text;
  EXPECT_EQ(link.readFromHost(3, 2000), "\x02\x85\x10");
  ASSERT_TRUE(link.writeToHost(toHost));
  EXPECT_EQ(reader.get(), toHost);
}

// ---------------------------------------------------------------------------
// Open failures

TEST(SerialPortOpen, FailuresAreClassified) {
  const std::string file = (std::filesystem::temp_directory_path() / ("trelvor-notatty-" + std::to_string(getpid()))).string();
  std::ofstream(file) << "x";
  PtyLink link;
  struct Case {
    const char* what;
    std::string path;
    uint32_t baud;
    IoFail expected;
    int errnoValue;
  };
  const Case cases[] = {
      {"missing path", "/nonexistent-trelvor/ttyACM0", SerialPort::kDefaultBaud, IoFail::NotFound, ENOENT},
      {"missing tty name", "ttyTrelvorMissing7", SerialPort::kDefaultBaud, IoFail::NotFound, ENOENT},
      {"not a tty", file, SerialPort::kDefaultBaud, IoFail::Other, ENOTTY},
      {"odd baud rate", link.path(), 12345, IoFail::Other, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SerialPort port;
    IoError err;
    EXPECT_FALSE(port.open(c.path, err, c.baud));
    EXPECT_EQ(err.fail, c.expected) << err.text;
    EXPECT_EQ(err.errnoValue, c.errnoValue) << err.text;
    EXPECT_FALSE(port.isOpen());
  }
  std::filesystem::remove(file);
}

// The node exists but this user may not open it (no udev rule).
TEST(SerialPortOpen, NodeWithoutPermissionIsAccessDenied) {
  PtyLink link;
  const std::string node = link.slavePath();
  ASSERT_EQ(::chmod(node.c_str(), 0), 0);
  // As root, check as an unprivileged user would: the file-system uid of this
  // thread decides permission checks, and leaving uid 0 drops the override.
  const bool root = ::geteuid() == 0;
  if (root) {
    ::setfsuid(65534);
    if (::setfsuid(65534) != 65534) {
      ::setfsuid(0);
      GTEST_SKIP() << "cannot take an unprivileged file-system uid";
    }
  }
  SerialPort port;
  IoError err;
  const bool opened = port.open(node, err);
  if (root) ::setfsuid(0);
  EXPECT_FALSE(opened);
  EXPECT_EQ(err.fail, IoFail::AccessDenied) << err.text;
  EXPECT_EQ(err.errnoValue, EACCES);
  EXPECT_EQ(err.text.find("in use"), std::string::npos) << err.text;
}
