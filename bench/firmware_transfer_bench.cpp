// Firmware image transfer time against the emulated devices, beside the
// floor that the device protocol's own pacing sets for the same image:
//   - ESP over CDC (pseudo-terminal emulator): 128-byte $85 $26 commands, each
//     followed by the 5 ms pause an ESP peer on USB needs before the next one;
//     from the first command to the arrival of the last, k - 1 pauses.
//   - ESP over the network (loopback device): one block transfer in 1440-byte
//     pieces, each sent 20 ms after the step before it; from the start to the
//     device's verdict, one pause per piece.
// A pause lasts what this machine's sleep of that length lasts, not its
// nominal length: after every transfer the floor is timed as the same number
// of sleeps in a row (the engine waits with the same clock), so transfer and
// floor meet the same load. Counters hold the medians of five transfers; the
// ratio printed at the end is floor / transfer time: 1 means the host adds
// nothing to what the protocol requires. ColdFire transfers have no such
// pacing (memory writes are not delayed), so they have no floor to compare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/log/log.h"
#include "platform/clock.h"
#include "tests/support/fake_net_device.h"
#include "tests/support/usb_emulator.h"
#include "tests/support/usb_test_ids.h"
#include "tool/engine/firmware_engine.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kImageBytes = 32 * 1024;
constexpr size_t kUsbCommandBytes = 128;
constexpr uint32_t kUsbPauseMs = 5;
constexpr uint32_t kNetPieceMs = TQX_NetworkDevice::kBlockDelayMs;
constexpr int kTransfers = 5;

size_t usbCommands() { return (kImageBytes + kUsbCommandBytes - 1) / kUsbCommandBytes; }
size_t netPieces() {
  return (kImageBytes + TQX_NetworkDevice::kBlockPieceSize - 1) / TQX_NetworkDevice::kBlockPieceSize;
}

const std::string& image() {
  static const std::string bytes = [] {
    std::string b(kImageBytes, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 31 + 7);
    return b;
  }();
  return bytes;
}

// The image as the file the engine reads; removed at exit.
class ImageFile {
 public:
  ImageFile() : path_(std::filesystem::temp_directory_path() / "trelvor_transfer_bench.bin") {
    std::ofstream(path_, std::ios::binary) << image();
  }
  ~ImageFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

const ImageFile& imageFile() {
  static const ImageFile file;
  return file;
}

int engineLogId() {
  static const int id = CreateLoggers(3);
  return id;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor as this machine keeps it now: count sleeps of ms in a row.
double timedPauses(size_t count, uint32_t ms) {
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) platform::clock().sleepMs(ms);
  return secondsSince(start);
}

void BM_EspImageCdc(benchmark::State& state) {
  testsupport::ScopedUsbIds ids;
  const auto& k = testsupport::kTestUsbIds;
  testsupport::UsbEmulator dev({.personality = testsupport::UsbEmulator::Personality::Esp,
                                .firmwareVersion = 114,
                                .dataIntervalMs = 0});
  TQXFirmwareClass engine(engineLogId());
  std::shared_ptr<TQX_BaseDevice> device = std::make_shared<TQX_UsbDevice>(
      engineLogId(), -1, nullptr, false, QX_CDC, dev.path(), k.SharedVid, k.SharedEspPid, "1A2B3C4D", "Counter", "Maker");
  engine.SetBaseDevice(device);
  const size_t lastOffset = (usbCommands() - 1) * kUsbCommandBytes;
  const std::string last =
      std::string("\x85\x26", 2) + CardinalToByteString(static_cast<uint32_t>(lastOffset)) + image().substr(lastOffset);
  bench::PairedTimes times("transfer", "floor");
  for (auto _ : state) {
    if (engine.OpenDevice(device, true, false) != fw::kNoError) {
      state.SkipWithError(("open failed: " + engine.OpenErrorMsg()).c_str());
      break;
    }
    // The pause after the open's own commands is over before the clock runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dev.clearCommands();
    const auto start = Clock::now();
    const int r = engine.TransmitESPCode(device, imageFile().path());
    const bool arrived = dev.waitForCommand(last, 10000);
    const double transfer = secondsSince(start);
    engine.CloseDevice(device, false);
    if (r != fw::kNoError || !arrived) {
      state.SkipWithError(("transfer failed: " + FWResultToText(r)).c_str());
      break;
    }
    times.add(state, transfer, timedPauses(usbCommands() - 1, kUsbPauseMs));
  }
  times.report(state, static_cast<double>(kImageBytes));
}
BENCHMARK(BM_EspImageCdc)->UseManualTime()->Iterations(kTransfers)->Unit(benchmark::kMillisecond);

void BM_EspImageNetwork(benchmark::State& state) {
  auto options = testsupport::FakeNetDevice::Options::at("127.0.0.91", testsupport::FakeNetDevice::Kind::ESP);
  options.version = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 5B00007F";
  testsupport::FakeNetDevice dev(options);
  if (!dev.start()) {
    state.SkipWithError("the emulated device cannot listen on 127.0.0.91");
    return;
  }
  TQXFirmwareClass engine(engineLogId());
  std::shared_ptr<TQX_BaseDevice> device =
      std::make_shared<TQX_NetworkDevice>(engineLogId(), -1, nullptr, false, dev.ip(), "", dev.port());
  engine.SetBaseDevice(device);
  bench::PairedTimes times("transfer", "floor");
  for (auto _ : state) {
    if (engine.OpenDevice(device, true, false) != fw::kNoError) {
      state.SkipWithError(("open failed: " + engine.OpenErrorMsg()).c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const auto start = Clock::now();
    const int r = engine.TransmitESPCode(device, imageFile().path());
    const double transfer = secondsSince(start);
    engine.CloseDevice(device, false);
    if (r != fw::kNoError) {
      state.SkipWithError(("transfer failed: " + FWResultToText(r)).c_str());
      break;
    }
    times.add(state, transfer, timedPauses(netPieces(), kNetPieceMs));
  }
  times.report(state, static_cast<double>(kImageBytes));
}
BENCHMARK(BM_EspImageNetwork)->UseManualTime()->Iterations(kTransfers)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string suffix = "/iterations:" + std::to_string(kTransfers) + "/manual_time";
  std::vector<bench::Ratio> ratios;
  for (const char* run : {"BM_EspImageCdc", "BM_EspImageNetwork"})
    ratios.push_back(bench::RatioOf(run + suffix, "transfer", "floor", 0.95));
  return bench::RunWithRatios(argc, argv, ratios);
}
