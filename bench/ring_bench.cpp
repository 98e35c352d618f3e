// Throughput of the receive ring between a producer thread (a transport's
// reader writing what the device sent) and a consumer thread that takes one
// frame at a time: by a peek and a confirm (BM_Ring, as the readers of other
// devices do), or in one step (BM_RingFrameStep, as the USB and network
// report readers do). Beside them, in the same binary and run, a plain
// lock-free single-producer single-consumer byte ring with the peek-and-
// confirm pattern: the two-thread hand-over limit of the machine.
// Frames (and writes) of 64 B, 512 B, 4 KiB and 64 KiB. Subjects and
// baselines run interleaved, in rounds (bench/ratio_reporter.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/circular_buffer.h"

namespace {

constexpr size_t kBytesPerRun = 64u << 20;  // moved per benchmark iteration

// The reference: one writer, one reader, indices published with
// release/acquire, nothing else.
class SpscRing {
 public:
  static constexpr size_t kSize = TCircularBuffer::kSize;
  bool Write(const char* data, size_t len) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) + len > kSize) return false;
    copyIn(head, data, len);
    head_.store(head + len, std::memory_order_release);
    return true;
  }
  // Copies len bytes into out when that many are there.
  bool Peek(std::string& out, size_t len) {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) - tail < len) return false;
    const size_t at = tail & (kSize - 1);
    const size_t first = std::min(len, kSize - at);
    out.assign(buffer_.get() + at, first);
    if (len > first) out.append(buffer_.get(), len - first);
    return true;
  }
  void Confirm(size_t len) { tail_.store(tail_.load(std::memory_order_relaxed) + len, std::memory_order_release); }

 private:
  void copyIn(uint64_t head, const char* data, size_t len) {
    const size_t at = head & (kSize - 1);
    const size_t first = std::min(len, kSize - at);
    std::memcpy(buffer_.get() + at, data, first);
    if (len > first) std::memcpy(buffer_.get(), data + first, len - first);
  }
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kSize);
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
};

void BM_Ring(benchmark::State& state, uint32_t frame) {
  const std::string data(frame, 'x');
  TQX_Event event(true, false);
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  size_t refused = 0;
  for (auto _ : state) {
    const size_t frames = kBytesPerRun / frame;
    std::thread producer([&] {
      for (size_t i = 0; i < frames; ++i)
        // A transport never retries (a full ring is an overflow); here the
        // producer outruns the consumer, so it lets the consumer catch up.
        while (!ring->WriteAnsiString(data)) std::this_thread::yield();
    });
    size_t consumed = 0;
    while (consumed < frames) {
      std::string got = ring->PeekAnsiString(frame);
      if (got.empty()) {
        // Nothing whole yet: a reader would wait for the receive event.
        event.wait(10);
        continue;
      }
      if (!ring->ConfirmPeekedData(frame)) ++refused;
      ++consumed;
      benchmark::DoNotOptimize(got.data());
    }
    producer.join();
  }
  if (refused) state.SkipWithError("a confirm was refused");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytesPerRun));
}

// Frames that carry their length in their first 4 bytes (little-endian).
uint32_t LengthInHead(const char* head) {
  return static_cast<uint32_t>(static_cast<uint8_t>(head[0])) | static_cast<uint32_t>(static_cast<uint8_t>(head[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(head[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(head[3])) << 24;
}

// The consumer as the USB and network report readers take frames now: each
// frame found, copied out and consumed in one locked step.
void BM_RingFrameStep(benchmark::State& state, uint32_t frame) {
  std::string data(frame, 'x');
  for (int i = 0; i < 4; ++i) data[static_cast<size_t>(i)] = static_cast<char>(frame >> (8 * i));
  TQX_Event event(true, false);
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  size_t wrong = 0;
  std::string got;
  for (auto _ : state) {
    const size_t frames = kBytesPerRun / frame;
    std::thread producer([&] {
      for (size_t i = 0; i < frames; ++i)
        while (!ring->WriteAnsiString(data)) std::this_thread::yield();
    });
    size_t consumed = 0;
    while (consumed < frames) {
      const auto found = ring->ReadFrame(got, 4, LengthInHead);
      if (found != TCircularBuffer::FrameFound::Whole) {
        // Nothing whole yet: a reader would wait for the receive event.
        if (found == TCircularBuffer::FrameFound::None) event.wait(10);
        continue;
      }
      if (got.size() != frame) ++wrong;
      ++consumed;
      benchmark::DoNotOptimize(got.data());
    }
    producer.join();
  }
  if (wrong) state.SkipWithError("a frame came out wrong");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytesPerRun));
}

void BM_SpscReference(benchmark::State& state, size_t frame) {
  const std::string data(frame, 'x');
  auto ring = std::make_unique<SpscRing>();
  for (auto _ : state) {
    const size_t frames = kBytesPerRun / frame;
    std::thread producer([&] {
      for (size_t i = 0; i < frames; ++i)
        while (!ring->Write(data.data(), frame)) std::this_thread::yield();
    });
    std::string got;
    size_t consumed = 0;
    while (consumed < frames) {
      if (!ring->Peek(got, frame)) {
        std::this_thread::yield();
        continue;
      }
      ring->Confirm(frame);
      ++consumed;
      benchmark::DoNotOptimize(got.data());
    }
    producer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytesPerRun));
}

// One thread copying the same bytes into a 1 MiB buffer and out again.
void BM_PlainMemcpy(benchmark::State& state, size_t chunk) {
  std::vector<char> src(chunk, 'x');
  std::vector<char> ring(TCircularBuffer::kSize);
  std::vector<char> dst(chunk);
  for (auto _ : state) {
    size_t pos = 0;
    for (size_t moved = 0; moved < kBytesPerRun; moved += chunk) {
      std::memcpy(ring.data() + pos, src.data(), chunk);
      std::memcpy(dst.data(), ring.data() + pos, chunk);
      benchmark::DoNotOptimize(dst.data());
      pos = (pos + chunk) % (ring.size() - chunk + 1);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytesPerRun));
}

const std::vector<uint32_t> kFrames = {64, 512, 4096, 65536};

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::RoundEntry> entries;
  for (uint32_t f : kFrames) {
    const std::string n = std::to_string(f);
    entries.push_back({"BM_Ring/" + n, [f](benchmark::State& s) { BM_Ring(s, f); }});
    entries.push_back({"BM_SpscReference/" + n, [f](benchmark::State& s) { BM_SpscReference(s, f); }});
    entries.push_back({"BM_RingFrameStep/" + n, [f](benchmark::State& s) { BM_RingFrameStep(s, f); }});
    entries.push_back({"BM_PlainMemcpy/" + n, [f](benchmark::State& s) { BM_PlainMemcpy(s, f); }});
  }
  bench::RegisterRounds(entries, [](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMillisecond);
  });
  std::vector<bench::Ratio> ratios;
  for (uint32_t f : kFrames) {
    const std::string n = std::to_string(f);
    const double aim = f == 64 ? 0.5 : f == 4096 ? 0.8 : 0;
    ratios.push_back({"BM_Ring/" + n + "/real_time", "BM_SpscReference/" + n + "/real_time", aim});
    ratios.push_back({"BM_RingFrameStep/" + n + "/real_time", "BM_SpscReference/" + n + "/real_time", aim});
    ratios.push_back({"BM_Ring/" + n + "/real_time", "BM_PlainMemcpy/" + n + "/real_time", 0});
  }
  return bench::RunWithRoundRatios(argc, argv, ratios);
}
