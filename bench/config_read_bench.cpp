// Time of an ESP device's configuration read through the firmware engine, as
// the user waits for it, against the emulated devices: on USB (the
// pseudo-terminal emulator, no stream data) and on the network (the loopback
// device, the program's own timings), at firmware 108 (every store answer a
// "q" frame naming no key) and 114 (integers answered with NVS frames naming
// their key, texts with "q" frames). Two reads:
//   - Config: ReadConfig(), tools mode: open, the store reads, close.
//   - Selection: GetDeviceFirmwareVersionAndFlash(false), streaming: open,
//     version, the store reads, close.
// Each iteration is one whole read, checked against what the device holds,
// on the device object the engine keeps or (NewObject) on a new one, as a
// device list made anew hands it over: nothing learnt on an earlier open.
// Counters: the median milliseconds of the iterations (ms), and per read the
// store reads and version commands that reached the device (the version
// command is also the marker that closes the window of an answer naming no
// key). The baseline is an earlier build's time: build this same source
// there and run the binaries alternately (same machine, same load).
// With TRELVOR_BENCH_LOG_DIR set, the engine's three logs are written into
// that folder (as the program's debug logs: where the time goes), and cost
// what they cost the program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/log/log.h"
#include "core/login_scramble.h"
#include "tests/support/fake_net_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/usb_emulator.h"
#include "tests/support/usb_test_ids.h"
#include "tool/engine/firmware_engine.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReads = 7;
// Not an address the tests use: a test run beside the bench keeps its own.
constexpr const char* kNetIp = "127.0.0.95";
// kNetIp as the version report tells it: hex of its number, first octet in
// the lowest byte.
constexpr const char* kNetIpHex = "5F00007F";
constexpr uint32_t kHardFeature = 0x47;
constexpr uint32_t kSerial = 0x1A2B3C4D;
const std::string kNick = "bench-host";
const std::string kSpare = "bench spare";

enum class Link { Usb, Network };
enum class Read { Config, Selection };

// Key k holds a value of its own (key 0 the serial number the device is
// known by, key 2 its address 192.168.1.5, key 5 its word).
uint32_t storeValue(uint8_t key) {
  switch (key) {
    case flashcfg::kKeySerial:
      return kSerial;
    case flashcfg::kKeyIP:
      return 0x0501A8C0;
    case flashcfg::kKeyHardFeature32:
      return kHardFeature;
    default:
      return 0x00B10000u + key;
  }
}

template <class Emulator>
void fillStore(Emulator& dev) {
  for (uint8_t key = 0; key < flashcfg::kEspIntegerKeys; ++key) dev.setStoreInt(key, storeValue(key));
  dev.setStoreString(flashcfg::kKeyNickName, kNick);
  dev.setStoreString(flashcfg::kKeyReservedString1, kSpare);
}

int engineLogId() {
  static const int id = [] {
    const int first = CreateLoggers(3);
    if (const char* dir = std::getenv("TRELVOR_BENCH_LOG_DIR"); dir && *dir) {
      const std::string folder = std::string(dir) + "/";
      SetLogFileName(first, folder + "Trelvor.txt");
      SetLogFileName(first + 1, folder + "Stream_Trelvor.txt");
      SetLogFileName(first + 2, folder + "StreamDbg_Trelvor.txt");
    }
    return first;
  }();
  return id;
}

// One ESP device on its link with the engine that reads it.
class ReadRig {
 public:
  ReadRig(Link link, int firmware) : engine_(engineLogId()) {
    if (link == Link::Usb) {
      usb_ = std::make_unique<testsupport::UsbEmulator>(
          testsupport::UsbEmulator::Options{.personality = testsupport::UsbEmulator::Personality::Esp,
                                            .firmwareVersion = firmware,
                                            .hardFeature = kHardFeature,
                                            .dataIntervalMs = 0});
      fillStore(*usb_);
      newDeviceObject();
      return;
    }
    auto o = testsupport::FakeNetDevice::Options::at(kNetIp, testsupport::FakeNetDevice::Kind::ESP);
    o.version = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-" + std::to_string(firmware / 100) + "." +
                std::to_string(firmware % 100 / 10) + std::to_string(firmware % 10) +
                " 230405 / HW: 230101.01 / IP: " + kNetIpHex;
    o.firmwareVersion = firmware;
    o.hardFeature = kHardFeature;
    o.releaseOnDataClose = true;  // as the device does when the program closes
    net_ = std::make_unique<testsupport::FakeNetDevice>(o);
    if (!net_->start()) {
      error_ = std::string("the emulated device cannot listen on ") + kNetIp;
      return;
    }
    fillStore(*net_);
    newDeviceObject();
    // Any login passes: the device has no password set.
    engine_.SetCryptPassword(ScrambleLogin(0x12345678, 0x1234567));
  }
  ~ReadRig() { engine_.SetBaseDevice(nullptr); }

  // The engine's device as a new object, as a device list made anew hands
  // it over: nothing learnt on an earlier open (firmware, hard feature).
  void newDeviceObject() {
    if (usb_) {
      const auto& k = testsupport::kTestUsbIds;
      engine_.SetBaseDevice(std::make_shared<TQX_UsbDevice>(engineLogId(), -1, nullptr, false, QX_CDC, usb_->path(),
                                                            k.SharedVid, k.SharedEspPid, "1A2B3C4D", "Counter",
                                                            "Maker"));
      return;
    }
    // The program's own timings; only the connect reply may take longer
    // than on a real device (a loaded machine), which costs nothing when it
    // comes at once.
    TQX_NetworkTimings t;
    t.ConnectReplyMs = 5000;
    engine_.SetBaseDevice(
        std::make_shared<TQX_NetworkDevice>(engineLogId(), -1, nullptr, false, net_->ip(), "", net_->port(), t));
  }

  const std::string& error() const { return error_; }

  // One read; its time in seconds, or a failure in error().
  double read(Read kind) {
    const auto start = Clock::now();
    std::string text;
    const int r = kind == Read::Config ? engine_.ReadConfig() : engine_.GetDeviceFirmwareVersionAndFlash(false, text);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r != fw::kNoError) {
      error_ = "the read failed: " + FWResultToText(r) + (text.empty() ? "" : " (" + text + ")");
    } else {
      error_ = wrongValue();
    }
    return seconds;
  }

  // What reached the device: store reads of integers and texts (not the
  // hard-feature request's read of key 5), and version commands.
  struct Sent {
    int storeReads = 0, versionCommands = 0;
  };
  Sent sent() const {
    std::vector<std::string> commands;
    if (usb_)
      for (const auto& c : usb_->commands()) commands.push_back(c.bytes);
    if (net_)
      for (const auto& r : net_->requests())
        if (r.kind == testsupport::FakeNetDevice::RequestKind::Cmd) commands.push_back(r.command);
    Sent s;
    for (const std::string& c : commands) {
      s.storeReads += c.size() >= 4 && c[0] == '\x85' && c[1] == 'E' && (c[2] == 'i' || c[2] == 's') &&
                      !(c[2] == 'i' && c[3] == '\x05');
      s.versionCommands += c == std::string(1, '\x01');
    }
    return s;
  }

 private:
  // The first key whose value the read did not get right; empty when all are.
  std::string wrongValue() const {
    const TQX_FlashVariables& v = engine_.FlashVariables();
    if (!v.updated) return "the record was not filled";
    for (uint8_t key = 0; key < flashcfg::kEspIntegerKeys; ++key) {
      // A network read leaves the password out.
      if (key == flashcfg::kKeyPassword && net_) continue;
      if (v.EspInteger(key) != storeValue(key)) return "key " + std::to_string(key) + " read wrong";
    }
    if (v.NickName != kNick || v.ReservedString1 != kSpare) return "a text read wrong";
    return {};
  }

  testsupport::ScopedUsbIds ids_;
  testsupport::ScopedFakePinger ping_;
  std::unique_ptr<testsupport::UsbEmulator> usb_;
  std::unique_ptr<testsupport::FakeNetDevice> net_;
  TQXFirmwareClass engine_;
  std::string error_;
};

// fresh: each read on a new device object.
void BM_EspConfigRead(benchmark::State& state, Link link, int firmware, Read kind, bool fresh) {
  ReadRig rig(link, firmware);
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  std::vector<double> times;
  const ReadRig::Sent before = rig.sent();
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      rig.newDeviceObject();
      state.ResumeTiming();
    }
    const double seconds = rig.read(kind);
    if (!rig.error().empty()) {
      state.SkipWithError(rig.error().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  const ReadRig::Sent after = rig.sent();
  const double reads = static_cast<double>(times.size());
  state.counters["ms"] = bench::Median(times) * 1000;
  state.counters["store_reads"] = (after.storeReads - before.storeReads) / reads;
  state.counters["version_cmds"] = (after.versionCommands - before.versionCommands) / reads;
}

}  // namespace

int main(int argc, char** argv) {
  for (const Link link : {Link::Usb, Link::Network})
    for (const int firmware : {108, 114})
      for (const Read kind : {Read::Config, Read::Selection})
        for (const bool fresh : {false, true}) {
          const std::string name = std::string("BM_EspConfigRead/") + (link == Link::Usb ? "Usb" : "Network") + "/" +
                                   std::to_string(firmware) + "/" + (kind == Read::Config ? "Config" : "Selection") +
                                   (fresh ? "/NewObject" : "");
          benchmark::RegisterBenchmark(name.c_str(), BM_EspConfigRead, link, firmware, kind, fresh)
              ->UseManualTime()
              ->Iterations(kReads)
              ->Unit(benchmark::kMillisecond);
        }
  // No baseline of this run: the earlier build's figures are the baseline.
  const int rc = bench::RunWithRatios(argc, argv, {});
  LogShutdown();
  return rc;
}
