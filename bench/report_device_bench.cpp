// De-framing throughput of the report reader: reports per second and bytes
// per second taken out of a receive ring filled beforehand, for legacy frames
// (ColdFire peers) and ESP frames. The ring is refilled outside the timed
// part; every report goes through the full reader call a consumer makes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/base_device.h"
#include "core/frames/esp_frame.h"
#include "core/frames/legacy_frame.h"
#include "core/readers/report_device.h"

namespace {

// A connected device whose ring the benchmark fills itself.
class BenchDevice final : public TQX_BaseDevice {
 public:
  BenchDevice(TQX_DeviceType type, TQX_PeerType peer) : TQX_BaseDevice(-1, 0, nullptr, false) {
    FDevType = type;
    FPeerType = peer;
    FPortIsOpened = true;
  }
  bool CheckDeviceClosed() override { return false; }
  bool ClosePort() override { return true; }
  bool OpenPort(std::string&) override { return true; }
  bool DeviceWrite(const std::string&) override { return true; }
  // As the USB and network transports take frames while streaming.
  bool TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength, uint32_t lookAhead,
                 FrameTake take, void* context, uint32_t& taken) override {
    return TakeFrameFromRing(head, frame, headLen, frameLength, lookAhead, take, context, taken);
  }
  void ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) override {
    ReadFrameFromRing(out, headLen, frameLength);
  }
};

// Stays below the 1 MiB ring.
constexpr size_t kFillBytes = 900 * 1024;

std::string RandomValues(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(byte(rng));
  return s;
}

// Measurement reports of `values` 8-byte values (random bytes, so escapes
// occur as often as in real data), framed back to back.
void BM_LegacyFrames(benchmark::State& state) {
  const size_t values = static_cast<size_t>(state.range(0));
  std::mt19937 rng(1);
  std::string blob;
  size_t frames = 0;
  while (blob.size() < kFillBytes) {
    blob += BuildLegacyFrame(std::string("\x03\x10", 2) + RandomValues(rng, 8 * values));
    ++frames;
  }
  auto dev = std::make_shared<BenchDevice>(QX_CDC, ptColdfire);
  TQX_ReportDevice reader(dev);
  std::string data;
  size_t reports = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!dev->ReceiveBuffer().WriteAnsiString(blob)) state.SkipWithError("ring refused the frames");
    state.ResumeTiming();
    for (size_t i = 0; i < frames; ++i) {
      reader.DeviceGetReport(data);
      reports += data.empty() ? 0 : 1;
      benchmark::DoNotOptimize(data);
    }
  }
  if (reports != frames * state.iterations()) state.SkipWithError("reports lost");
  state.SetItemsProcessed(static_cast<int64_t>(reports));
  state.SetBytesProcessed(static_cast<int64_t>(blob.size() * state.iterations()));
  state.counters["frame_bytes"] = static_cast<double>(blob.size()) / static_cast<double>(frames);
}
BENCHMARK(BM_LegacyFrames)->Arg(1)->Arg(8)->Arg(24);

std::string EspFrameBytes(uint8_t type, uint16_t code, const std::string& values, uint32_t& bufferPtr) {
  TESPFrame f;
  f.Magic = {'Z', 'E', 'B', '2'};
  f.Type = type;
  f.ValueCount = static_cast<uint8_t>(values.size() / 8);
  f.Code = code;
  f.Control = bufferPtr | (0u << 20);
  for (size_t i = 0; i < values.size(); ++i) f.Values[i / 8][i % 8] = static_cast<uint8_t>(values[i]);
  std::string bytes = ESPFrameToAnsi(f);
  uint8_t sum = 0;
  for (char c : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  bytes[15] = static_cast<char>(0x100 - sum);  // check byte: frame sums to 0
  bufferPtr = ESPFrameNextBufferPtr(f);
  return bytes;
}

// Data frames with a 10 ms gate and consecutive FPGA stamps (firmware 1.14:
// every stamp is checked, none is synthesised).
void BM_EspFrames(benchmark::State& state) {
  const size_t values = static_cast<size_t>(state.range(0));
  std::mt19937 rng(2);
  const std::string payload = RandomValues(rng, 8 * values);
  uint32_t bufferPtr = 0;
  auto dev = std::make_shared<BenchDevice>(QX_CDC, ptESP);
  TQX_ReportDevice reader(dev);
  {
    const std::string text = "F / 1A2B3C4D 1 / FW: x-1.14 230405 / HW: X1 / IP: 0501A8C0";
    std::string msg(1, static_cast<char>(text.size()));
    msg += text;
    msg.resize((msg.size() + 7) / 8 * 8, '\0');
    dev->ReceiveBuffer().WriteAnsiString(EspFrameBytes('p', 0x7001, msg, bufferPtr));
    std::string data;
    reader.DeviceGetReport(data);
  }
  uint32_t ms = 0;
  std::string data;
  size_t reports = 0;
  size_t expected = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string blob;
    size_t frames = 0;
    while (blob.size() < kFillBytes) {
      blob += EspFrameBytes(0x03, static_cast<uint16_t>(ms), payload, bufferPtr);
      ms = (ms + 10) % 20000;
      ++frames;
    }
    if (!dev->ReceiveBuffer().WriteAnsiString(blob)) state.SkipWithError("ring refused the frames");
    bytes += static_cast<int64_t>(blob.size());
    expected += frames;
    state.ResumeTiming();
    for (size_t i = 0; i < frames; ++i) {
      reader.DeviceGetReport(data);
      reports += (!data.empty() && data[0] == '\x03') ? 1 : 0;
      benchmark::DoNotOptimize(data);
    }
  }
  if (reports != expected) state.SkipWithError("reports lost");
  state.SetItemsProcessed(static_cast<int64_t>(reports));
  state.SetBytesProcessed(bytes);
  state.counters["frame_bytes"] = static_cast<double>(kEspHeaderSize + 8 * values);
}
BENCHMARK(BM_EspFrames)->Arg(1)->Arg(8)->Arg(24);

// The baseline: a byte sum over a buffer of the same size.
void BM_ByteSumScan(benchmark::State& state) {
  std::mt19937 rng(3);
  bench::ByteSumScan(state, RandomValues(rng, kFillBytes));
}
BENCHMARK(BM_ByteSumScan);

}  // namespace

// Aim: at least 200 MB/s of device bytes, or 0.03 of the scan.
int main(int argc, char** argv) {
  std::vector<bench::Ratio> ratios;
  for (const char* n : {"1", "8", "24"}) {
    ratios.push_back({std::string("BM_LegacyFrames/") + n, "BM_ByteSumScan", 0.03});
    ratios.push_back({std::string("BM_EspFrames/") + n, "BM_ByteSumScan", 0.03});
  }
  return bench::RunWithRatios(argc, argv, ratios);
}
