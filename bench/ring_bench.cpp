// Throughput of the receive ring with one producer thread and one consumer
// thread, beside a plain memcpy of the same bytes in the same run: the ratio
// is what the ring's locking, event and bookkeeping cost per byte.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/circular_buffer.h"

namespace {

constexpr size_t kBytesPerRun = 64u << 20;  // moved per benchmark iteration

void BM_RingProducerConsumer(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  const std::string data(chunk, 'x');
  TQX_Event event(true, false);
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  for (auto _ : state) {
    const size_t writes = kBytesPerRun / chunk;
    std::thread producer([&] {
      for (size_t i = 0; i < writes; ++i)
        // A transport never retries (a full ring is an overflow); here the
        // producer outruns the consumer, so it lets the consumer catch up.
        while (!ring->WriteAnsiString(data)) std::this_thread::yield();
    });
    size_t consumed = 0;
    while (consumed < writes * chunk) {
      // As a report reader does: take what is there (up to 64 KiB); after a
      // failed read the ring has reset the event, so sleep until the next write.
      uint32_t amount = ring->Amount();
      std::string got = ring->ReadAnsiString(amount == 0 ? 1 : amount < 65536 ? amount : 65536);
      if (got.empty()) {
        event.wait(10);
        continue;
      }
      consumed += got.size();
      benchmark::DoNotOptimize(got.data());
    }
    producer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytesPerRun));
}

void BM_PlainMemcpy(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<char> src(chunk, 'x');
  std::vector<char> ring(TCircularBuffer::kSize);
  std::vector<char> dst(chunk);
  for (auto _ : state) {
    size_t pos = 0;
    for (size_t moved = 0; moved < kBytesPerRun; moved += chunk) {
      // Into a 1 MiB buffer and out again: the copies the ring makes.
      std::memcpy(ring.data() + pos, src.data(), chunk);
      std::memcpy(dst.data(), ring.data() + pos, chunk);
      benchmark::DoNotOptimize(dst.data());
      pos = (pos + chunk) % (ring.size() - chunk);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytesPerRun));
}

}  // namespace

BENCHMARK(BM_RingProducerConsumer)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMemcpy)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
