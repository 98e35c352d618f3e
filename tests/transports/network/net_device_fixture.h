#pragma once
// What the network device tests share: a device object against the loopback
// emulator, the fake pinger, the device's logs, and the emulator's request
// log in a compact form ("CONNECT_", "CONNECT0", "DISCONN0", "TRYBABY0",
// "CMD 8510", "BLO 3000@0"; "_" is the blank user character).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_string.h"
#include "tests/support/fake_net_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/port_retry.h"
#include "tests/transports/network/net_test_util.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_device.h"

namespace nettest {

using testsupport::FakeNetDevice;

// The device protocol's timings, with waits that are not under test made
// generous, so a loaded machine (sanitizers, parallel tests) never misses a
// window the emulator meets at once. Nothing is shortened.
inline TQX_NetworkTimings RelaxedTimings() {
  TQX_NetworkTimings t;
  t.ConnectReplyMs = 5000;
  t.DataConnectPollMs = 250;  // 20 x 250 ms for the device's data connection
  t.CloseWaitPollMs = 100;    // 20 x 100 ms for it to go after DISCONN
  return t;
}

inline std::string Describe(const FakeNetDevice::Request& r) {
  using K = FakeNetDevice::RequestKind;
  const std::string user(1, r.userChar == ' ' ? '_' : r.userChar);
  switch (r.kind) {
    case K::Connect: return "CONNECT" + user;
    case K::Disconnect: return "DISCONN" + user;
    case K::Try: return "TRYBABY" + user;
    case K::Cmd: return "CMD " + AnsiToHex(r.command);
    case K::Block:
    case K::BlockStop:
      return std::string(r.crypted ? "BLO " : "BLK ") + std::to_string(r.blockLength) + "@" +
             std::to_string(r.blockAddress);
    case K::SetPort: return "PO " + AnsiToHex(std::string(1, static_cast<char>(r.setPortValue)));
  }
  return "?";
}

inline std::vector<std::string> RequestLog(const FakeNetDevice& dev) {
  std::vector<std::string> out;
  for (const auto& r : dev.requests()) out.push_back(Describe(r));
  return out;
}

inline const char* const kCmdHardFeature = "CMD 85456905";

// How often part occurs in text.
inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// 4 upper-case hex digits (the port in an owed-disconnect entry).
inline std::string Hex4(uint16_t v) {
  static const char* digits = "0123456789ABCDEF";
  return {digits[v >> 12], digits[(v >> 8) & 15], digits[(v >> 4) & 15], digits[v & 15]};
}

// One emulated device on 127.0.0.5 and the device objects of a test. The
// device objects are freed before the emulator.
class NetDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { MissingDisconnects().Clear(); }
  void TearDown() override {
    devices_.clear();
    for (auto* d : emulators_) EXPECT_TRUE(d->violations().empty()) << d->violations().front();
    MissingDisconnects().Clear();
  }

  // Starts an emulator (kept for the test's life).
  FakeNetDevice& emulator(FakeNetDevice::Options o) {
    owned_.push_back(std::make_unique<FakeNetDevice>(o));
    FakeNetDevice& d = *owned_.back();
    EXPECT_TRUE(d.start());
    emulators_.push_back(&d);
    return d;
  }
  // An emulator whose violations the test looks at itself: the end of the
  // test no longer expects them empty.
  void checkViolationsInTheTest(const FakeNetDevice& d) {
    emulators_.erase(std::remove(emulators_.begin(), emulators_.end(), &d), emulators_.end());
  }
  FakeNetDevice& coldFire(bool releaseOnDataClose = false) {
    auto o = FakeNetDevice::Options::at("127.0.0.5");
    o.releaseOnDataClose = releaseOnDataClose;
    return emulator(o);
  }
  FakeNetDevice& esp(bool releaseOnDataClose = false) {
    auto o = FakeNetDevice::Options::at("127.0.0.5", FakeNetDevice::Kind::ESP);
    o.releaseOnDataClose = releaseOnDataClose;
    o.hardFeature = 0x00C0FFEE;
    return emulator(o);
  }

  std::shared_ptr<TQX_NetworkDevice> device(const FakeNetDevice& dev,
                                            const TQX_NetworkTimings& t = RelaxedTimings()) {
    auto d = std::make_shared<TQX_NetworkDevice>(logs.id(), -1, nullptr, false, dev.ip(), "zeb-test", dev.port(), t);
    devices_.push_back(d);
    return d;
  }

  // Opens and waits until the data connection told the peer and its slot
  // (and, for an ESP peer, its hardware-feature word).
  static void openAndSettle(TQX_NetworkDevice& d, uint8_t slot = 1) {
    std::string err;
    ASSERT_TRUE(d.OpenPort(err)) << err;
    settle(d, slot);
  }

  // openAndSettle for an object that binds the port it had before again:
  // sets taken (closes it again and settles nothing) when another process
  // took the port meanwhile, so that the object listens on one the system
  // picked (see testsupport::RetryWhilePortTaken).
  static void reopenAndSettle(TQX_NetworkDevice& d, bool& taken, uint8_t slot = 1) {
    const uint16_t before = d.ServerPort();
    std::string err;
    ASSERT_TRUE(d.OpenPort(err)) << err;
    if (before != 0 && d.ServerPort() != before) {
      taken = true;
      d.ClosePort();
      return;
    }
    settle(d, slot);
  }
  // Waits until the data connection told the peer and its slot (and the
  // hardware-feature word of an ESP peer).
  static void settle(TQX_NetworkDevice& d, uint8_t slot) {
    ASSERT_TRUE(testsupport::Eventually([&] { return d.PeerType() != ptUnknown && d.UserID() == slot; }))
        << "peer " << int(d.PeerType()) << " slot " << int(d.UserID());
    if (d.PeerType() == ptESP) {
      // Answered, and the version command that follows the request (its
      // answer names no key while the firmware is not known) answered too.
      ASSERT_TRUE(testsupport::Eventually([&] {
        return !d.ReadHardFeatureRequested() && !d.StoreAnswers().WindowOpen() && d.StoreAnswers().VersionsOwed() == 0;
      }));
    }
  }

  // Everything the receive ring holds.
  static std::string drain(TQX_NetworkDevice& d) {
    d.ReceiveBuffer().BufferCleared();
    return d.ReceiveBuffer().ReadAnsiString(d.ReceiveBuffer().Amount());
  }

  testsupport::ScopedFakePinger ping;
  DeviceLogs logs{"netdev"};

 private:
  std::vector<std::unique_ptr<FakeNetDevice>> owned_;
  std::vector<FakeNetDevice*> emulators_;
  std::vector<std::shared_ptr<TQX_NetworkDevice>> devices_;
};

}  // namespace nettest
