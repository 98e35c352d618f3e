#pragma once
// Helpers of the serial device tests: a device object on an emulated port
// (a pseudo-terminal reached through a symlink) and the ESP stream a test
// writes to it.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "library/devices/serial/serial_device.h"
#include "tests/support/eventually.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_link.h"

namespace serialtest {

inline std::shared_ptr<TQX_SerialDevice> MakeSerialDevice(const testsupport::PtyLink& link, int logId,
                                                          uint32_t baud = TQX_SerialDevice::kDefaultBaud) {
  return std::make_shared<TQX_SerialDevice>(logId, 0, nullptr, false, link.path(), baud);
}

// Opens d and takes the open command $01 $BE off the line.
inline void OpenAndTakeOpenCommand(TQX_SerialDevice& d, testsupport::PtyLink& link) {
  std::string err;
  ASSERT_TRUE(d.OpenPort(err)) << err;
  ASSERT_EQ(link.readFromHost(2, 2000), std::string("\x01\xBE", 2));
}

// Reads until the peer is decided (a ColdFire device may need more than one read).
inline std::string ReadUntilPeerKnown(TQX_SerialDevice& d, uint8_t len) {
  std::string got;
  testsupport::Eventually([&] {
    got += d.DeviceRead(len);
    return d.PeerType() != ptUnknown;
  });
  return got;
}

// An ESP device found: `frames` (complete frames) went out first; the
// hardware-feature request is taken off the line.
inline void DetectEsp(TQX_SerialDevice& d, testsupport::PtyLink& link, const std::string& frames) {
  ASSERT_TRUE(link.writeToHost(frames));
  // A read of 255 takes nothing from the ring here (all or nothing), so the
  // test sees every frame the thread delivers.
  testsupport::Eventually([&] {
    d.DeviceRead(255);
    return d.PeerType() != ptUnknown;
  });
  ASSERT_EQ(d.PeerType(), ptESP);
  ASSERT_EQ(link.readFromHost(5, 3000), std::string("\x04\x85\x45\x69\x05", 5));
}

inline bool RingHolds(TQX_BaseDevice& d, size_t amount, int timeoutMs = 5000) {
  return testsupport::Eventually([&] { return d.ReceiveBuffer().Amount() >= amount; }, timeoutMs);
}

inline bool LogShows(const testsupport::DeviceLogs& logs, const std::string& part, int which = 0,
                     int timeoutMs = 5000) {
  return testsupport::Eventually([&] { return logs.has(part, which); }, timeoutMs);
}

// Position of the first line containing part in log `which`; npos when none.
inline size_t LogPosition(const testsupport::DeviceLogs& logs, const std::string& part, int which = 0) {
  return logs.text(which).find(part);
}

// A serial device open on a pseudo-terminal, with low-level logging;
// Detect() makes its peer an ESP device with the first frame of `chain`.
class SerialEspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d->SetLowLevelLog(true);
    OpenAndTakeOpenCommand(*d, link);
  }
  // Detects the peer with one counter frame of the chain.
  void Detect() {
    first = chain.append(testsupport::EspCounterFrame(1));
    DetectEsp(*d, link, first);
    ASSERT_TRUE(RingHolds(*d, first.size()));
    d->ReceiveBuffer().Clear();
    d->ReceiveBufferCleared();  // read and clear the flag, or peeks fail
  }

  testsupport::DeviceLogs logs{"serial"};
  testsupport::PtyLink link{"ttyTEST0"};
  std::shared_ptr<TQX_SerialDevice> d = MakeSerialDevice(link, logs.id());
  testsupport::EspFrameChain chain{1, 0x40};
  std::string first;
};

}  // namespace serialtest
