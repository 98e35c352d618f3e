// The faults the ESP emulator on USB makes in its answers, seen by a plain
// host on its port: a late answer keeps the device's order (the answers to
// the commands after it follow it), a doubled one is followed at once by its
// copy, a lost one never comes, and one that comes while the host has the
// port closed never reaches the host's next open.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/frames/esp_frame.h"
#include "platform/serial_port.h"
#include "tests/support/esp_store.h"
#include "tests/support/eventually.h"
#include "tests/support/usb_emulator.h"

namespace {

using testsupport::EspStore;
using testsupport::UsbEmulator;
using Fate = EspStore::Fate;
using Clock = std::chrono::steady_clock;

// A frame as the host sees it: "version" for a version report, "i<key>"
// for an NVS answer of an integer, else its type.
struct SeenFrame {
  std::string what;
  Clock::time_point at;
};

class UsbEmulatorFaults : public ::testing::Test {
 protected:
  UsbEmulatorFaults() {
    for (uint8_t key = 6; key <= 9; ++key) dev.setStoreInt(key, 0x100u + key);
    open();
  }
  void open() {
    platform::IoError err;
    ASSERT_TRUE(port.open(dev.path(), err)) << err.text;
  }
  void send(const std::vector<std::string>& commands) {
    std::string bytes;
    for (const auto& c : commands) bytes += static_cast<char>(c.size()) + c;
    platform::IoError err;
    sentAt = Clock::now();  // before the device can have taken them
    ASSERT_TRUE(port.write(bytes, err)) << err.text;
  }
  // The frames that come until n are here, and any that follow them within
  // 200 ms, cut from the port's bytes as they come.
  std::vector<SeenFrame> frames(size_t n) {
    std::vector<SeenFrame> out;
    std::string bytes;
    port.setReadTimeoutMs(50);
    auto end = Clock::now() + std::chrono::seconds(30);
    for (bool all = false; Clock::now() < end;) {
      if (!all && out.size() >= n) {
        all = true;
        end = Clock::now() + std::chrono::milliseconds(200);
      }
      std::string part;
      platform::IoError err;
      if (!port.read(255, part, err)) break;
      bytes += part;
      TESPFrame f;
      while (ESPFrameFromAnsi(f, bytes, false)) {
        bytes.erase(0, static_cast<size_t>(ESPFrameSize(f)));
        std::string what(1, static_cast<char>(f.Type));
        if (f.Type == kEspTypeMessage && f.Code == 0x7001) what = "version";
        if (f.Type == kEspTypeNVS) what = "i" + std::to_string(f.Code >> 8);
        out.push_back({what, Clock::now()});
      }
    }
    EXPECT_EQ(bytes, "") << "a frame cut short";
    return out;
  }
  static std::vector<std::string> Names(const std::vector<SeenFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.what);
    return out;
  }

  UsbEmulator dev{UsbEmulator::Options{
      .personality = UsbEmulator::Personality::Esp, .firmwareVersion = 114, .dataIntervalMs = 0}};
  platform::SerialPort port;
  Clock::time_point sentAt;
  const std::string kVersion = std::string(1, '\x01');
  const std::string kRead6 = testsupport::EspStoreReadCommand('i', 6);
  const std::string kRead7 = testsupport::EspStoreReadCommand('i', 7);
};

// The device is slow over one read: its answer comes late, and the answers
// to the commands it took meanwhile come after it, in their order.
TEST_F(UsbEmulatorFaults, ALateAnswerHoldsTheAnswersAfterIt) {
  for (const bool report : {false, true}) {
    SCOPED_TRACE(report ? "a late version report" : "a late store answer");
    if (report)
      dev.setVersionReportFate(Fate::Late, 250);
    else
      dev.setNextAnswerFate('i', 6, Fate::Late, 250);
    send(report ? std::vector{kVersion, kRead6, kVersion, kRead7} : std::vector{kRead6, kVersion, kRead7, kVersion});
    const auto seen = frames(4);
    const std::vector<std::string> order = report ? std::vector<std::string>{"version", "i6", "version", "i7"}
                                                  : std::vector<std::string>{"i6", "version", "i7", "version"};
    ASSERT_EQ(Names(seen), order);
    EXPECT_GE(seen.front().at - sentAt, std::chrono::milliseconds(250));
  }
}

// A report lost is never sent; a doubled one's copy comes right after it.
// Each is the report after the number skipped; the rest go as they are.
TEST_F(UsbEmulatorFaults, AVersionReportLostOrDoubledAfterThoseSkipped) {
  const struct {
    const char* name;
    Fate fate;
    std::vector<std::string> seen;
  } rows[] = {
      {"lost", Fate::Lost, {"version", "i6", "i7", "version"}},
      {"doubled", Fate::Doubled, {"version", "i6", "version", "version", "i7", "version"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dev.setVersionReportFate(row.fate, 0, 1);
    send({kVersion, kRead6, kVersion, kRead7, kVersion});
    EXPECT_EQ(Names(frames(row.seen.size())), row.seen);
  }
}

// A doubled report whose copy waits for the next store read: the report
// comes once, its copy only once that read is sent, ahead of its answer.
TEST_F(UsbEmulatorFaults, AVersionReportsCopyComesBeforeTheNextReadsAnswer) {
  dev.setVersionReportFate(Fate::DoubledBeforeNextRead);
  send({kVersion});
  EXPECT_EQ(Names(frames(1)), std::vector<std::string>{"version"});
  send({kRead7});
  EXPECT_EQ(Names(frames(2)), (std::vector<std::string>{"version", "i7"}));
}

// A store answer lost never comes, a doubled one twice in a row; the next
// read of the key is answered once again.
TEST_F(UsbEmulatorFaults, AStoreAnswerLostOrDoubled) {
  dev.setNextAnswerFate('i', 6, Fate::Lost);
  dev.setNextAnswerFate('i', 7, Fate::Doubled);
  send({kRead6, kVersion, kRead7, kVersion, kRead6, kRead7});
  EXPECT_EQ(Names(frames(6)), (std::vector<std::string>{"version", "i7", "i7", "version", "i6", "i7"}));
}

// The answer comes while the host has the port closed: its next open drops
// it, and what the device answers afterwards comes.
TEST_F(UsbEmulatorFaults, ALateAnswerWhileThePortIsClosedNeverReachesTheNextOpen) {
  dev.setNextAnswerFate('i', 6, Fate::Late, 300);
  send({kRead6});
  ASSERT_TRUE(dev.waitForCommand(kRead6, 2000));
  platform::IoError err;
  ASSERT_TRUE(port.close(err)) << err.text;
  // Sent once its time has come (the only bytes the device sends here),
  // into the port the host has closed or, if it came first, left unread.
  ASSERT_TRUE(testsupport::Eventually([&] { return dev.bytesSent() > 0; }, 20000)) << "the late answer never went";
  open();
  send({kRead7});
  EXPECT_EQ(Names(frames(1)), std::vector<std::string>{"i7"});
}

// Faults set for answers still to come are forgotten; the late answer held
// goes all the same.
TEST_F(UsbEmulatorFaults, ClearedFaultsLeaveTheLateAnswerHeld) {
  dev.setNextAnswerFate('i', 6, Fate::Late, 300);
  dev.setNextAnswerFate('i', 7, Fate::Lost);
  dev.setVersionReportFate(Fate::Lost);
  send({kRead6});
  ASSERT_TRUE(dev.waitForCommand(kRead6, 2000));
  dev.clearFaults();
  send({kVersion, kRead7});
  EXPECT_EQ(Names(frames(3)), (std::vector<std::string>{"i6", "version", "i7"}));
}

}  // namespace
