// Throughput of the network data connection's decoder: a stream of CDC blocks
// (ColdFire peer) or ESP frames, fed in reads of 4 KiB or 64 KiB as the data
// server's thread reads them, into a device's receive ring, with loggers that
// have no file. After every pass the ring must hold exactly the data the
// stream carries (each block's payload, each frame whole). Beside it, in the
// same run and interleaved in rounds, a plain byte-sum scan of the same
// amount: the ratio is what decoding costs per byte against merely touching
// it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/circular_buffer.h"
#include "core/frames/esp_frame.h"
#include "core/log/log.h"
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
  // Kept as the device keeps it: a slot that changes on every frame would
  // have each frame pay for the log line that tells the change.
  uint8_t UserID() const override { return FUserID; }
  void SetCFUserID(uint8_t id) override { FUserID = id; }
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
  uint8_t FUserID = 0;
  uint32_t FRepeat = 0;
  std::unique_ptr<TCircularBuffer> FReceive = std::make_unique<TCircularBuffer>(-1, nullptr, true);
  std::unique_ptr<TCircularBuffer> FTools = std::make_unique<TCircularBuffer>(-1, nullptr, true);
};

void PutBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A stream as the device sends it, and what the receive ring must hold
// after it.
struct Stream {
  std::string bytes;
  std::string ring;
};

// Blocks of `payload` bytes, each with its own pointers (no duplicates).
Stream CdcStream(size_t payload) {
  Stream st;
  std::string& s = st.bytes;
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
    const size_t at = s.size();
    for (size_t i = 0; i < payload; ++i) s.push_back(static_cast<char>((address + i) * 7));
    st.ring.append(s, at, payload);
    address += static_cast<uint32_t>(payload);
  }
  return st;
}

// Data frames of `frameBytes` bytes (16-byte header, 8-byte values).
Stream EspStream(size_t frameBytes) {
  Stream st;
  std::string& s = st.bytes;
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
  st.ring = s;
  return st;
}

// Where the ring differs from what it must hold; empty when it does not.
std::string RingDifference(TCircularBuffer& ring, const std::string& expected) {
  const std::string held = ring.PeekAnsiString(ring.Amount());
  if (held == expected) return {};
  size_t at = 0;
  while (at < held.size() && at < expected.size() && held[at] == expected[at]) ++at;
  return "the ring holds " + std::to_string(held.size()) + " bytes, " + std::to_string(expected.size()) +
         " expected, first difference at " + std::to_string(at);
}

void Run(benchmark::State& state, const Stream& stream, TQX_PeerType peer, size_t readBytes) {
  BenchTarget target(peer);
  NetworkStreamDecoder decoder(target);
  // The reads as the data server's thread hands them over.
  std::vector<std::string> reads;
  for (size_t at = 0; at < stream.bytes.size(); at += readBytes) reads.push_back(stream.bytes.substr(at, readBytes));
  for (auto _ : state) {
    for (const std::string& read : reads) decoder.Feed(read);
    state.PauseTiming();
    std::string wrong = RingDifference(target.ReceiveBuffer(), stream.ring);
    if (wrong.empty() && (target.errors != 0 || decoder.RemainingDataSize() != 0)) wrong = "an error or a tail left";
    if (!wrong.empty()) {
      state.SkipWithError(("data lost or changed: " + wrong).c_str());
      break;
    }
    target.ReceiveBuffer().Clear();
    target.ReceiveBuffer().BufferCleared();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
}

const std::vector<size_t> kReadBytes = {4096, 65536};

}  // namespace

int main(int argc, char** argv) {
  // Subjects first, then the baseline, in every round.
  std::vector<bench::RoundEntry> entries;
  for (size_t reads : kReadBytes) {
    for (size_t payload : {64, 1024, 65536})
      entries.push_back({"BM_NetworkCdcBlocks/" + std::to_string(payload) + "/" + std::to_string(reads),
                         [payload, reads](benchmark::State& s) { Run(s, CdcStream(payload), ptColdfire, reads); }});
    for (size_t frame : {24, 80, 208})
      entries.push_back({"BM_NetworkEspFrames/" + std::to_string(frame) + "/" + std::to_string(reads),
                         [frame, reads](benchmark::State& s) { Run(s, EspStream(frame), ptESP, reads); }});
  }
  // The baseline: every byte of the same amount read once.
  entries.push_back({"BM_ByteSumScan", [](benchmark::State& s) { bench::ByteSumScan(s, CdcStream(1024).bytes); }});
  bench::RegisterRounds(entries, [](benchmark::internal::Benchmark*) {});
  std::vector<bench::Ratio> ratios;
  for (const char* reads : {"4096", "65536"}) {
    ratios.push_back({std::string("BM_NetworkCdcBlocks/1024/") + reads, "BM_ByteSumScan", 0.1});
    ratios.push_back({std::string("BM_NetworkEspFrames/80/") + reads, "BM_ByteSumScan", 0.05});
    for (const char* size : {"64", "65536"})
      ratios.push_back({std::string("BM_NetworkCdcBlocks/") + size + "/" + reads, "BM_ByteSumScan", 0});
    for (const char* size : {"24", "208"})
      ratios.push_back({std::string("BM_NetworkEspFrames/") + size + "/" + reads, "BM_ByteSumScan", 0});
  }
  const int rc = bench::RunWithRoundRatios(argc, argv, ratios);
  LogShutdown();
  return rc;
}
