// Report lines per second: ColdFire and ESP measurement reports decoded into
// their report lines, beside a plain std::to_chars formatting of the same
// values (same count of decimals, one field per value) in the same run. The
// ratio decode / to_chars is what matters.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "library/decoding/source_decoder.h"

namespace {

class BenchDecoder final : public TSourceDecoder {
 public:
  explicit BenchDecoder(TQX_PeerType peer) : TSourceDecoder(-1, "TSourceItem[0]"), peer_(peer) {}

 protected:
  TQX_PeerType DecodePeerType() const override { return peer_; }

 private:
  TQX_PeerType peer_;
};

constexpr int kChannels = 8;
constexpr int kReports = 1024;

struct Workload {
  std::vector<std::string> reports;
  std::vector<double> values;  // the decoded values, kChannels per report
  int decimals;
};

// Phase reports of a ColdFire peer: exponent 4 (10 decimals), growing values.
Workload ColdFireWorkload() {
  Workload w;
  w.decimals = 10;
  std::mt19937_64 rng(1);
  for (int r = 0; r < kReports; ++r) {
    std::string report("\x06\x00", 2);
    for (int k = 0; k < kChannels; ++k) {
      uint64_t m = (rng() & ((uint64_t{1} << 50) - 1)) | (uint64_t{1} << 50);
      std::string v(7, '\0');
      v[0] = static_cast<char>(0x40 | ((m >> 48) & 0x0F));
      for (int i = 1; i <= 6; ++i) v[static_cast<size_t>(i)] = static_cast<char>((m >> (8 * (6 - i))) & 0xFF);
      report += v;
      w.values.push_back(std::ldexp(static_cast<double>(m), 4 - 35));
    }
    w.reports.push_back(report);
  }
  return w;
}

// Frequency reports of an ESP peer: index 0 (11 decimals).
Workload ESPWorkload() {
  Workload w;
  w.decimals = 11;
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> dist(9.0e6, 11.0e6);
  for (int r = 0; r < kReports; ++r) {
    std::string report("\x26\x00", 2);
    for (int k = 0; k < kChannels; ++k) {
      double d = dist(rng);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof d);
      for (int i = 0; i < 8; ++i) report += static_cast<char>((bits >> (8 * i)) & 0xFF);
      w.values.push_back(d / 1000);
    }
    w.reports.push_back(report);
  }
  return w;
}

void Decode(benchmark::State& state, const Workload& w, TQX_PeerType peer) {
  BenchDecoder dec(peer);
  std::string line;
  size_t i = 0;
  for (auto _ : state) {
    dec.ProcessBinReport(w.reports[i], line);
    benchmark::DoNotOptimize(line.data());
    i = (i + 1) % w.reports.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same values through std::to_chars, into a line of the same shape.
void ToChars(benchmark::State& state, const Workload& w) {
  std::string line;
  size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    line.assign("0600");
    for (int k = 0; k < kChannels; ++k) {
      auto r = std::to_chars(buf, buf + sizeof buf, w.values[i * kChannels + static_cast<size_t>(k)],
                             std::chars_format::fixed, w.decimals);
      line += ';';
      line.append(26 - static_cast<size_t>(r.ptr - buf), ' ');
      line.append(buf, r.ptr);
    }
    benchmark::DoNotOptimize(line.data());
    i = (i + 1) % w.reports.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

const Workload& CF() {
  static const Workload w = ColdFireWorkload();
  return w;
}
const Workload& ESP() {
  static const Workload w = ESPWorkload();
  return w;
}

void BM_DecodeColdFire(benchmark::State& s) { Decode(s, CF(), ptColdfire); }
void BM_ToCharsColdFire(benchmark::State& s) { ToChars(s, CF()); }
void BM_DecodeESP(benchmark::State& s) { Decode(s, ESP(), ptESP); }
void BM_ToCharsESP(benchmark::State& s) { ToChars(s, ESP()); }

BENCHMARK(BM_DecodeColdFire);
BENCHMARK(BM_ToCharsColdFire);
BENCHMARK(BM_DecodeESP);
BENCHMARK(BM_ToCharsESP);

}  // namespace

BENCHMARK_MAIN();
