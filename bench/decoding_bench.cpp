// Report lines per second: ColdFire and ESP measurement reports decoded into
// their report lines, beside a plain std::to_chars formatting of the same
// values into the same text (same header, decimals and field width, checked
// line by line before either is timed), interleaved in rounds in the same
// run. The ratio decode / to_chars is what matters.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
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
  std::string header;  // of every report, in 4 hexadecimal digits
  std::vector<std::string> reports;
  std::vector<double> values;  // the decoded values, kChannels per report
  int decimals;
};

// Phase reports of a ColdFire peer: exponent 4 (10 decimals), values growing
// from report to report (a phase that falls would be unwrapped). Odd
// mantissas: no value lies half way between two texts, where the two
// formatters may round apart.
Workload ColdFireWorkload() {
  Workload w;
  w.header = "0600";
  w.decimals = 10;
  std::mt19937_64 rng(1);
  for (int r = 0; r < kReports; ++r) {
    std::string report("\x06\x00", 2);
    for (int k = 0; k < kChannels; ++k) {
      const uint64_t m = ((uint64_t{1} << 50) + (static_cast<uint64_t>(r) << 40) + (rng() & ((uint64_t{1} << 40) - 1))) | 1;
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

// Frequency reports of an ESP peer: index 0 (11 decimals). The values (the
// double divided by 1000) are odd multiples of 2^-20, so that the division is
// exact in double and long double alike and no value lies half way between
// two texts.
Workload ESPWorkload() {
  Workload w;
  w.header = "2600";
  w.decimals = 11;
  std::mt19937_64 rng(2);
  std::uniform_int_distribution<uint64_t> dist(uint64_t{9000} << 20, uint64_t{11000} << 20);
  for (int r = 0; r < kReports; ++r) {
    std::string report("\x26\x00", 2);
    for (int k = 0; k < kChannels; ++k) {
      const double x = std::ldexp(static_cast<double>(dist(rng) | 1), -20);
      const double d = x * 1000;
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof d);
      for (int i = 0; i < 8; ++i) report += static_cast<char>((bits >> (8 * i)) & 0xFF);
      w.values.push_back(x);
    }
    w.reports.push_back(report);
  }
  return w;
}

// The same values through std::to_chars, into a line of the same shape.
void BaselineLine(const Workload& w, size_t i, std::string& line) {
  char buf[64];
  line.assign(w.header);
  for (int k = 0; k < kChannels; ++k) {
    auto r = std::to_chars(buf, buf + sizeof buf, w.values[i * kChannels + static_cast<size_t>(k)],
                           std::chars_format::fixed, w.decimals);
    line += ';';
    line.append(26 - static_cast<size_t>(r.ptr - buf), ' ');
    line.append(buf, r.ptr);
  }
}

// The first report whose decoded line differs from the baseline's, with both
// lines; empty when all agree.
std::string FirstDifference(const Workload& w, TQX_PeerType peer) {
  BenchDecoder dec(peer);
  std::string decoded, baseline;
  for (size_t i = 0; i < w.reports.size(); ++i) {
    dec.ProcessBinReport(w.reports[i], decoded);
    BaselineLine(w, i, baseline);
    if (decoded != baseline) return "report " + std::to_string(i) + ": \"" + decoded + "\" / \"" + baseline + "\"";
  }
  return {};
}

void Decode(benchmark::State& state, const Workload& w, TQX_PeerType peer) {
  const std::string differs = FirstDifference(w, peer);
  if (!differs.empty()) {
    state.SkipWithError(("the baseline formats other text: " + differs).c_str());
    return;
  }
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

void ToChars(benchmark::State& state, const Workload& w) {
  std::string line;
  size_t i = 0;
  for (auto _ : state) {
    BaselineLine(w, i, line);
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

}  // namespace

int main(int argc, char** argv) {
  bench::RegisterRounds(
      {
          {"BM_DecodeColdFire", [](benchmark::State& s) { Decode(s, CF(), ptColdfire); }},
          {"BM_ToCharsColdFire", [](benchmark::State& s) { ToChars(s, CF()); }},
          {"BM_DecodeESP", [](benchmark::State& s) { Decode(s, ESP(), ptESP); }},
          {"BM_ToCharsESP", [](benchmark::State& s) { ToChars(s, ESP()); }},
      },
      [](benchmark::internal::Benchmark*) {});
  return bench::RunWithRoundRatios(argc, argv,
                                   {{"BM_DecodeColdFire", "BM_ToCharsColdFire", 0}, {"BM_DecodeESP", "BM_ToCharsESP", 0}});
}
