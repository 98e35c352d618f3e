// Firmware image transfer time against the emulated devices, beside the
// floor that the device protocol's own pacing sets for the same image:
//   - ESP over CDC (pseudo-terminal emulator): 128-byte $85 $26 commands, each
//     followed by the 5 ms pause an ESP peer on USB needs before the next one;
//     from the first command to the arrival of the last, (k - 1) * 5 ms.
//   - ESP over the network (loopback device): one block transfer in 1440-byte
//     pieces, each sent 20 ms after the step before it; from the start to the
//     device's verdict, pieces * 20 ms.
// The ratio printed at the end is floor / measured time: 1 means the host adds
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

#include "bench/ratio_reporter.h"
#include "core/log.h"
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
constexpr double kUsbPauseSeconds = 0.005;
constexpr double kNetPieceSeconds = 0.020;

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

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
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
    const auto end = Clock::now();
    engine.CloseDevice(device, false);
    if (r != fw::kNoError || !arrived) {
      state.SkipWithError(("transfer failed: " + FWResultToText(r)).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  finish(state);
}
BENCHMARK(BM_EspImageCdc)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EspImageCdcFloor(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(static_cast<double>(usbCommands() - 1) * kUsbPauseSeconds);
  finish(state);
}
BENCHMARK(BM_EspImageCdcFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
  for (auto _ : state) {
    if (engine.OpenDevice(device, true, false) != fw::kNoError) {
      state.SkipWithError(("open failed: " + engine.OpenErrorMsg()).c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const auto start = Clock::now();
    const int r = engine.TransmitESPCode(device, imageFile().path());
    const auto end = Clock::now();
    engine.CloseDevice(device, false);
    if (r != fw::kNoError) {
      state.SkipWithError(("transfer failed: " + FWResultToText(r)).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  finish(state);
}
BENCHMARK(BM_EspImageNetwork)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EspImageNetworkFloor(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(static_cast<double>(netPieces()) * kNetPieceSeconds);
  finish(state);
}
BENCHMARK(BM_EspImageNetworkFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(
      argc, argv,
      {{"BM_EspImageCdc/iterations:3/manual_time", "BM_EspImageCdcFloor/iterations:1/manual_time", 0.95},
       {"BM_EspImageNetwork/iterations:3/manual_time", "BM_EspImageNetworkFloor/iterations:1/manual_time", 0.95}});
}
