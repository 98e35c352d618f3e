#pragma once
// Prints, after the usual table, each benchmark's throughput as a ratio of
// its baseline measured in the same run, beside the aim, so a reader does not
// need to divide. Throughput is bytes per second where a benchmark counts
// bytes, else items per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string name;      // benchmark run name, e.g. "BM_Ring/4096/real_time"
  std::string baseline;  // run name of the baseline
  double aim;            // the ratio aimed at (at least)
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      for (const char* key : {"bytes_per_second", "items_per_second"}) {
        auto it = run.counters.find(key);
        if (it != run.counters.end() && it->second.value > 0) {
          rates_[run.benchmark_name()] = it->second.value;
          break;
        }
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ratios_.empty()) return;
    std::printf("\nRatios (throughput / baseline, same run):\n");
    for (const Ratio& r : ratios_) {
      auto a = rates_.find(r.name);
      auto b = rates_.find(r.baseline);
      if (a == rates_.end() || b == rates_.end()) continue;  // filtered out
      const double ratio = a->second / b->second;
      std::printf("  %-50s / %-40s = %8.4f  (aim >= %g: %s)\n", r.name.c_str(), r.baseline.c_str(), ratio, r.aim,
                  ratio >= r.aim ? "met" : "NOT met");
    }
    std::fflush(stdout);
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> rates_;
};

// For a main(): runs the registered benchmarks with the ratio reporter.
inline int RunWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// The common baseline: every byte of data read once and summed.
inline void ByteSumScan(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (char c : data) sum += static_cast<uint8_t>(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace bench
