#pragma once
// The fixture of the CAN tests: the fake adapter library bound by its path,
// devices on it, and the bytes written per identifier.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "library/devices/can/can_channel.h"
#include "library/devices/can/can_device.h"
#include "library/devices/can/pcan_basic.h"
#include "tests/support/fake_pcan/fake_pcan.h"
#include "tests/support/log_capture.h"

namespace cantest {

inline constexpr uint8_t kType = 0x20;

class CanFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A registered device (node, channel 1 unless given).
  std::shared_ptr<TQX_CANDeviceItem> Make(uint8_t node, uint8_t channel = 1);
  // Make + OpenPort, which must succeed.
  std::shared_ptr<TQX_CANDeviceItem> Open(uint8_t node, uint8_t channel = 1);
  // Waits until the reader has read every queued frame and handled it.
  void Drain();
  // The bytes written on one identifier, frames joined.
  static std::string Sent(uint32_t id);

  testsupport::DeviceLogs logs{"can"};
};

// A ColdFire report's frame that ends with these bytes before its end byte
// (the last of them its check byte), longer than a piece.
std::string FrameEndingWith(const std::string& end);

}  // namespace cantest
