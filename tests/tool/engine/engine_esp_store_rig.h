#pragma once
// The engine against one ESP device on USB (UsbEmulator) or on the network
// (FakeNetDevice), its configuration store filled with a value of its own in
// every key, for the tests that read and write that store through the
// engine.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/ip_text.h"
#include "core/login_scramble.h"
#include "core/number_text.h"
#include "tests/support/temp_folder.h"
#include "tests/tool/engine/engine_emulator_fixture.h"

namespace enginetest {

enum class Link { Usb, Network };

// A value of its own in every integer key (key 0 is the serial number the
// device is found again by after a restart, key 5 the hardware-feature
// word), so that a value taken for another key's shows.
inline const std::pair<uint8_t, uint32_t> kEspStoreIntegers[] = {
    {0, 0x1A2B3C4D}, {1, 0x0BADF00D}, {2, 0x0501A8C0}, {3, 0x00FFFFFF}, {4, 0x0101A8C0}, {5, 0x47},
    {6, 0x00000601}, {7, 0x00000581}, {8, 0x00002468}, {9, 0x00001357}, {10, 25},
};
inline constexpr uint32_t kHardFeature = 0x47;

// The version text of an ESP device at ip: its address as hex of its
// number, first octet in the lowest byte.
inline std::string EspVersionText(int firmware, const std::string& ip) {
  const int minor = firmware % 100;
  std::string address;
  const std::string bytes = IPStrToBytes(ip);
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) address += IntToHex(static_cast<uint8_t>(*it), 2);
  return std::string("ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-") + std::to_string(firmware / 100) + "." +
         (minor < 10 ? "0" : "") + std::to_string(minor) + " 230405 / HW: 230101.01 / IP: " + address;
}

// The engine against one ESP device on USB or on the network, restarting
// as a real one does after a reset or a partition switch.
class EspStoreRig : public EngineEmulator {
 protected:
  using Forms = testsupport::EspStore::AnswerForms;
  using HowAnswered = testsupport::EspStore::HardFeatureAnswer;
  using Fate = testsupport::EspStore::Fate;

  ~EspStoreRig() override {
    engine.SetBaseDevice(nullptr);
    if (net) {
      EXPECT_TRUE(net->violations().empty()) << net->violations().front();
    }
  }

  // The device with its store filled (texts as given; no nickname: none
  // written); the engine's device.
  void start(Link link, int firmware, Forms forms, const std::optional<std::string>& nick = "esp-host",
             const std::string& spare = "spare") {
    link_ = link;
    if (link == Link::Usb) {
      usb = std::make_unique<UsbEmulator>(UsbEmulator::Options{.personality = UsbEmulator::Personality::Esp,
                                                                .firmwareVersion = firmware,
                                                                .hardFeature = kHardFeature,
                                                                .dataIntervalMs = 0,
                                                                .replugAfterResetMs = 300});
      usb->setStoreAnswerForms(forms);
      fill(*usb, nick, spare);
      restartingUsb(*usb, "1A2B3C4D");
      listOnlyWhilePlugged(*usb);
      return;
    }
    auto o = FakeNetDevice::Options::at(netIp, FakeNetDevice::Kind::ESP);
    o.version = EspVersionText(firmware, netIp);
    o.firmwareVersion = firmware;
    o.hardFeature = kHardFeature;
    o.releaseOnDataClose = true;  // as the device does when the program closes
    net = std::make_unique<FakeNetDevice>(o);
    ASSERT_TRUE(net->start());
    net->setStoreAnswerForms(forms);
    // The ready signal after the programming command comes once the engine
    // waits for it: a device takes a while to program its image.
    net->setHoldReadySignal(true);
    engine.OnProgress = [this](TQXFirmwareClass*, TProgressType kind, int, const std::string& unit) {
      if (kind == tpt_SetMax && unit == "seconds" && net) net->releaseReadySignal();
    };
    net->setToolsAnswer(std::string("\x85\x42\x01", 3), std::string(16, '\0'));
    fill(*net, nick, spare);
    // From the engine's wait for the restart (a reset, a partition switch)
    // on, the device answers no ping until the program has seen its data
    // connection end (a restarting device takes far longer to come back than
    // the program to notice). Set by the engine's own message, so that no
    // ping of the wait comes before it.
    engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType) {
      messages.push_back(t);
      if (t != "Waiting for device reset...") return;
      ping->setAnswering(netIp, false);
      restarted = true;
    };
    pump.setPoll([this] {
      if (restarted && logs.count(kDataConnectionLost) > lostBeforeRestart) {
        restarted = false;
        ping->setAnswering(netIp, true);
      }
    });
    TQX_NetworkTimings t;
    t.ConnectReplyMs = 5000;
    t.DataConnectPollMs = 250;
    t.CloseWaitPollMs = 100;
    t.HardFeatureAnswerMs = hardFeatureTimeoutMs;
    t.AnswerBoundMs = answerBoundMs;
    engine.SetBaseDevice(
        std::make_shared<TQX_NetworkDevice>(logs.id(), -1, nullptr, false, net->ip(), "", net->port(), t));
    // Any login passes: the device has no password set.
    engine.SetCryptPassword(ScrambleLogin(0x12345678, 0x1234567));
  }
  template <class Emulator>
  void fill(Emulator& dev, const std::optional<std::string>& nick, const std::string& spare) {
    for (const auto& [key, value] : kEspStoreIntegers) dev.setStoreInt(key, value);
    if (nick) dev.setStoreString(flashcfg::kKeyNickName, *nick);
    dev.setStoreString(flashcfg::kKeyReservedString1, spare);
  }
  // The device gone, before the next case starts another.
  void stop() {
    engine.SetBaseDevice(nullptr);
    usb.reset();
    if (net) {
      EXPECT_TRUE(net->violations().empty()) << net->violations().front();
    }
    net.reset();
  }
  bool withPassword() const { return link_ == Link::Usb; }
  void setNextHardFeatureAnswer(HowAnswered how, uint32_t lateMs = 0) {
    if (usb) usb->setNextHardFeatureAnswer(how, lateMs);
    if (net) net->setNextHardFeatureAnswer(how, lateMs);
  }
  void releaseHardFeatureAnswer() {
    if (usb) usb->releaseHardFeatureAnswer();
    if (net) net->releaseHardFeatureAnswer();
  }
  void setNextAnswerFate(char id, uint8_t key, Fate fate, uint32_t lateMs = 0) {
    if (usb) usb->setNextAnswerFate(id, key, fate, lateMs);
    if (net) net->setNextAnswerFate(id, key, fate, lateMs);
  }
  void setVersionReportFate(Fate fate, uint32_t lateMs, int skip) {
    if (usb) usb->setVersionReportFate(fate, lateMs, skip);
    if (net) net->setVersionReportFate(fate, lateMs, skip);
  }
  void clearFaults() {
    if (usb) usb->clearFaults();
    if (net) net->clearFaults();
  }
  // What the device's store holds now.
  uint32_t deviceInt(uint8_t key) const { return usb ? usb->storeInt(key) : net->storeInt(key); }
  std::string deviceString(uint8_t key) const { return usb ? usb->storeString(key) : net->storeString(key); }
  void setHardFeatureTimeoutMs(uint32_t ms) { hardFeatureTimeoutMs = ms; }
  // The device's answer bound (set before start(); a USB device's by
  // applyHardFeatureTimeout()).
  void setAnswerBoundMs(uint32_t ms) { answerBoundMs = ms; }
  // Store reads of integers and texts that reached the device (the
  // hard-feature request not counted).
  int storeReadsSent() const {
    auto isRead = [](const std::string& c) {
      return c.size() >= 4 && c[0] == '\x85' && c[1] == 'E' && (c[2] == 'i' || c[2] == 's') &&
             !(c[2] == 'i' && c[3] == '\x05');
    };
    int n = 0;
    if (usb)
      for (const auto& c : usb->commands()) n += isRead(c.bytes);
    if (net)
      for (const auto& r : net->requests()) n += isRead(r.command);
    return n;
  }
  void applyHardFeatureTimeout() {
    if (auto* u = dynamic_cast<TQX_UsbDevice*>(engine.BaseDevice().get())) {
      u->SetHardFeatureTimeoutMs(hardFeatureTimeoutMs);
      u->StoreAnswers().SetAnswerBoundMs(answerBoundMs);
    }
  }

  // Every key and both texts as the device holds them.
  void expectStore(const std::string& stage, const std::map<uint8_t, uint32_t>& changed = {},
                   const std::string& spare = "spare") {
    SCOPED_TRACE(stage);
    const TQX_FlashVariables& v = engine.FlashVariables();
    EXPECT_TRUE(v.updated);
    for (auto [key, value] : kEspStoreIntegers) {
      if (auto it = changed.find(key); it != changed.end()) value = it->second;
      EXPECT_EQ(v.EspInteger(key), key == flashcfg::kKeyPassword && !withPassword() ? 0xFFFFFFFFu : value)
          << "key " << int(key);
    }
    EXPECT_EQ(v.IPAddress, "192.168.1.5");
    EXPECT_EQ(v.NickName, "esp-host");
    EXPECT_EQ(v.ReservedString1, spare);
    ASSERT_TRUE(engine.BaseDevice());
    EXPECT_EQ(engine.BaseDevice()->HardFeature32(), kHardFeature);
  }
  int select(bool force = false) {
    std::string error;
    const int r = engine.GetDeviceFirmwareVersionAndFlash(force, error);
    EXPECT_EQ(error, "");
    return r;
  }

  static constexpr const char* kDataConnectionLost = "ServerDisconnect -> QX_Err_Disconnected";
  // The network device's address: one of its own per test file, set before
  // start().
  std::string netIp = "127.0.0.91";
  std::unique_ptr<UsbEmulator> usb;
  std::unique_ptr<FakeNetDevice> net;
  std::atomic<bool> restarted{false};
  int lostBeforeRestart = 0;  // the data connection's losses seen before the restart
  Link link_ = Link::Usb;
  uint32_t hardFeatureTimeoutMs = TQX_NetworkTimings{}.HardFeatureAnswerMs;
  uint32_t answerBoundMs = TStoreAnswers::kDefaultAnswerBoundMs;
  testsupport::TempFolder temp;
};

}  // namespace enginetest
