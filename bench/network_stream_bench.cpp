// Throughput of the network data connection's decoder: a stream of CDC blocks
// (ColdFire peer) or ESP frames, fed in reads of 4 KiB or 64 KiB as the data
// server's thread reads them, into a device's receive ring, with loggers that
// have no file. Beside it, in the same run, a plain byte-sum scan of the same
// buffer: the ratio is what decoding costs per byte against merely touching it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/circular_buffer.h"
#include "core/esp_frame.h"
#include "core/log.h"
#include "transports/network/network_stream.h"

namespace {

// Stays below the 1 MiB ring, which is emptied between iterations.
constexpr size_t kStreamBytes = 768 * 1024;

class BenchTarget final : public NetworkStreamTarget {
 public:
  explicit BenchTarget(TQX_PeerType peer) : FLogId(CreateLoggers(3)), FPeer(peer) {}
  int LogId() const override { return FLogId; }
  TCircularBuffer& ReceiveBuffer() override { return *FReceive; }
  TCircularBuffer& ToolsBuffer() override { return *FTools; }
  TQX_PeerType PeerType() const override { return FPeer; }
  void SetPeerType(TQX_PeerType p) override { FPeer = p; }
  uint8_t UserID() const override { return 0; }
  void SetCFUserID(uint8_t) override {}
  void SetCFBufferAmount(uint32_t) override {}
  uint32_t PeerRepeatAddr() const override { return FRepeat; }
  void SetPeerRepeatAddr(uint32_t addr) override { FRepeat = addr; }
  void SetError(TQX_Result, const std::string&) override { ++errors; }
  void SetHardFeature32(uint32_t) override {}
  int FirmwareVersionNumber() const override { return 120; }
  bool Opt7019() const override { return false; }
  TQX_DeviceStartState DeviceStartState() const override { return ds_WarmStart; }
  bool LowLevelLog() const override { return false; }
  void CheckTimeStampBytes(const std::string&) override {}
  void SaveBinaryData(const std::string&) override {}
  void DataDelivered() override {}
  void RequestHardFeature() override {}
  int errors = 0;

 private:
  int FLogId;
  TQX_PeerType FPeer;
  uint32_t FRepeat = 0;
  std::unique_ptr<TCircularBuffer> FReceive = std::make_unique<TCircularBuffer>(-1, nullptr, true);
  std::unique_ptr<TCircularBuffer> FTools = std::make_unique<TCircularBuffer>(-1, nullptr, true);
};

void PutBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Blocks of `payload` bytes, each with its own pointers (no duplicates).
std::string CdcStream(size_t payload) {
  std::string s;
  uint32_t address = 0;
  while (s.size() + 32 + payload <= kStreamBytes || s.empty()) {
    PutBE32(s, 0xBFBFBFBF);
    PutBE32(s, static_cast<uint32_t>(payload));  // BufferSize
    PutBE32(s, static_cast<uint32_t>(payload));  // ByteCount
    PutBE32(s, 0);                               // Offset
    PutBE32(s, 0);                               // Flags
    PutBE32(s, address);                         // PointerA
    PutBE32(s, address + static_cast<uint32_t>(payload));
    PutBE32(s, 0);
    for (size_t i = 0; i < payload; ++i) s.push_back(static_cast<char>((address + i) * 7));
    address += static_cast<uint32_t>(payload);
  }
  return s;
}

// Data frames of `frameBytes` bytes (16-byte header, 8-byte values).
std::string EspStream(size_t frameBytes) {
  std::string s;
  uint32_t ptr = 0;
  while (s.size() + frameBytes <= kStreamBytes) {
    TESPFrame f;
    f.Magic = {'Z', 'E', 'B', '2'};
    f.Type = 0x03;
    f.ValueCount = static_cast<uint8_t>((frameBytes - kEspHeaderSize) / kEspValueSize);
    f.Code = static_cast<uint16_t>(ptr);
    f.Control = ptr;
    for (int v = 0; v < f.ValueCount; ++v)
      for (size_t b = 0; b < kEspValueSize; ++b) f.Values[v][b] = static_cast<uint8_t>(v * 8 + b + ptr);
    s += ESPFrameToAnsi(f);
    ptr = ESPFrameNextBufferPtr(f);
  }
  return s;
}

void Run(benchmark::State& state, const std::string& stream, TQX_PeerType peer) {
  const size_t readBytes = static_cast<size_t>(state.range(1));
  BenchTarget target(peer);
  NetworkStreamDecoder decoder(target);
  // The reads as the data server's thread hands them over.
  std::vector<std::string> reads;
  for (size_t at = 0; at < stream.size(); at += readBytes) reads.push_back(stream.substr(at, readBytes));
  for (auto _ : state) {
    for (const std::string& read : reads) decoder.Feed(read);
    state.PauseTiming();
    const uint32_t amount = target.ReceiveBuffer().Amount();
    if (amount == 0 || target.errors != 0 || decoder.RemainingDataSize() != 0) state.SkipWithError("data lost");
    target.ReceiveBuffer().Clear();
    target.ReceiveBuffer().BufferCleared();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_NetworkCdcBlocks(benchmark::State& state) {
  Run(state, CdcStream(static_cast<size_t>(state.range(0))), ptColdfire);
}
void BM_NetworkEspFrames(benchmark::State& state) {
  Run(state, EspStream(static_cast<size_t>(state.range(0))), ptESP);
}

// The baseline: every byte of the same amount read once.
void BM_ByteSumScan(benchmark::State& state) { bench::ByteSumScan(state, CdcStream(1024)); }

BENCHMARK(BM_ByteSumScan);
BENCHMARK(BM_NetworkCdcBlocks)->ArgsProduct({{64, 1024, 65536}, {4096, 65536}});
BENCHMARK(BM_NetworkEspFrames)->ArgsProduct({{24, 80, 208}, {4096, 65536}});

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Ratio> ratios;
  for (const char* reads : {"4096", "65536"}) {
    ratios.push_back({std::string("BM_NetworkCdcBlocks/1024/") + reads, "BM_ByteSumScan", 0.1});
    ratios.push_back({std::string("BM_NetworkEspFrames/80/") + reads, "BM_ByteSumScan", 0.05});
    for (const char* size : {"64", "65536"})
      ratios.push_back({std::string("BM_NetworkCdcBlocks/") + size + "/" + reads, "BM_ByteSumScan", 0});
    for (const char* size : {"24", "208"})
      ratios.push_back({std::string("BM_NetworkEspFrames/") + size + "/" + reads, "BM_ByteSumScan", 0});
  }
  const int rc = bench::RunWithRatios(argc, argv, ratios);
  LogShutdown();
  return rc;
}
