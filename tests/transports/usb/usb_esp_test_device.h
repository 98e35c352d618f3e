#pragma once
// An ESP device on USB at firmware 108 whose store holds a value of its own
// in each integer key used (key 5 is the word), and the fixture of the tests
// that read its store through a device object.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/eventually.h"
#include "tests/transports/usb/usb_test_util.h"

namespace usbesptest {

using testsupport::Eventually;
using testsupport::UsbEmulator;
using How = testsupport::EspStore::HardFeatureAnswer;

inline constexpr uint32_t kWord = 0x47;
// Store integers, each a value of its own (key 5 is the word).
inline const std::map<uint8_t, uint32_t> kIntegers = {{0, 0x1A2B3C4D}, {2, 0x0501A8C0}, {3, 0x00FFFFFF}, {5, kWord}};

inline std::string Le32(uint32_t v) { return testsupport::EspStoreIntegerBytes(v); }
inline std::string ReadInt(uint8_t key) { return testsupport::EspStoreReadCommand('i', key); }
inline uint32_t Value(uint8_t key) { return kIntegers.at(key); }

class UsbEspAnswers : public ::testing::Test {
 protected:
  std::unique_ptr<UsbEmulator> esp108() {
    auto dev = std::make_unique<UsbEmulator>(UsbEmulator::Options{.personality = UsbEmulator::Personality::Esp,
                                                                  .firmwareVersion = 108,
                                                                  .hardFeature = kWord,
                                                                  .dataIntervalMs = 0});
    for (const auto& [key, value] : kIntegers) dev->setStoreInt(key, value);
    return dev;
  }
  // The answer the device object kept for the read of key, once there.
  std::string taken(TQX_UsbDevice& d, uint8_t key) {
    std::string payload;
    Eventually([&] { return d.StoreAnswers().Take('i', key, payload, logs.id(), "Test"); }, 3000);
    return payload;
  }
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
};

}  // namespace usbesptest
