#pragma once
// An ESP device on the network with integers and a text in its store, and
// the device object's answers to its store reads, for the tests of which
// read each answer goes to (network_esp_answers_test.cpp and its slow twin).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/byte_string.h"
#include "tests/support/eventually.h"
#include "tests/transports/network/net_device_fixture.h"

namespace nettest {

class NetworkEspAnswers : public NetDeviceTest {
 protected:
  using How = testsupport::EspStore::HardFeatureAnswer;
  using Fate = testsupport::EspStore::Fate;
  static constexpr uint32_t kWord = 0x47;
  static constexpr std::pair<uint8_t, uint32_t> kIntegers[] = {
      {0, 0x1A2B3C4D}, {2, 0x0501A8C0}, {3, 0x00FFFFFF}, {5, kWord}};

  static std::string Le32(uint32_t v) { return testsupport::EspStoreIntegerBytes(v); }
  static std::string ReadInt(uint8_t key) { return testsupport::EspStoreReadCommand('i', key); }
  static std::string ReadText(uint8_t key) { return testsupport::EspStoreReadCommand('s', key); }
  static std::string WriteInt(uint8_t key, uint32_t v) {
    return std::string("\x85%i", 3) + static_cast<char>(key) + Le32(v);
  }

  FakeNetDevice& espAt(int firmware) {
    auto o = FakeNetDevice::Options::at("127.0.0.5", FakeNetDevice::Kind::ESP);
    o.firmwareVersion = firmware;
    o.hardFeature = kWord;
    o.releaseOnDataClose = true;
    o.version = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1." + std::to_string(firmware % 100) +
                " 230405 / HW: 230101.01 / IP: 0500007F";
    FakeNetDevice& dev = emulator(o);
    for (const auto& [key, value] : kIntegers) dev.setStoreInt(key, value);
    dev.setStoreString(0, "esp-host");
    return dev;
  }
  static TQX_NetworkTimings Timings(uint32_t hardFeatureMs = 300) {
    auto t = RelaxedTimings();
    t.HardFeatureAnswerMs = hardFeatureMs;
    return t;
  }
  // The answer the device object kept for the read of id/key, once there.
  std::string taken(TQX_NetworkDevice& d, char id, uint8_t key, int timeoutMs = 3000) {
    std::string payload;
    testsupport::Eventually(
        [&] { return d.StoreAnswers().Take(static_cast<uint8_t>(id), key, payload, logs.id(), "Test"); },
        timeoutMs);
    return payload;
  }
  static uint32_t Value(uint8_t key) {
    for (const auto& [k, v] : kIntegers)
      if (k == key) return v;
    return 0;
  }
  // How many store reads of id/key reached the device.
  static int ReadsReceived(const FakeNetDevice& dev, char id, uint8_t key) {
    const std::string read = testsupport::EspStoreReadCommand(id, key);
    int n = 0;
    for (const auto& r : dev.requests()) n += r.kind == FakeNetDevice::RequestKind::Cmd && r.command == read;
    return n;
  }
  // A DeviceWrite, and how long it held its caller.
  struct TimedWrite {
    bool ok;
    std::chrono::milliseconds took;
  };
  static TimedWrite TimeWrite(TQX_NetworkDevice& d, const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = d.DeviceWrite(command);
    return {ok, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
};

}  // namespace nettest
