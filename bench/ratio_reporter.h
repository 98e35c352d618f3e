#pragma once
// Prints, after the usual table, each benchmark's throughput as a ratio of
// its baseline measured in the same run, beside the aim, so a reader does not
// need to divide. Throughput is bytes per second where a benchmark counts
// bytes, else items per second. A ratio may instead compare a cost counter
// (less is better, the aim an upper bound), or hold one counter against an
// absolute aim. With repetitions each figure is the median of the runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string name;      // benchmark run name, e.g. "BM_Ring/4096/real_time"
  std::string baseline;  // run name of the baseline ('' : name's cost counter against the aim)
  double aim;            // the ratio aimed at: throughput at least, cost at most (0: none)
  std::string cost = {};  // a counter where less is better (e.g. "cpu_us_per_line"); '' : throughput
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_report_aggregates_only only the medians come here.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto& values = (median ? medians_ : values_)[run.run_name.str()];
      for (const auto& [key, counter] : run.counters) values[key].push_back(counter.value);
      for (const char* key : {"bytes_per_second", "items_per_second"}) {
        auto it = run.counters.find(key);
        if (it != run.counters.end() && it->second.value > 0) {
          values[kRate].push_back(it->second.value);
          break;
        }
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ratios_.empty()) return;
    std::printf("\nRatios (throughput / baseline, or cost / baseline cost, same run; medians of repetitions):\n");
    for (const Ratio& r : ratios_) {
      const std::string key = r.cost.empty() ? kRate : r.cost;
      double a = 0, b = 0;
      if (!median(r.name, key, a)) continue;  // filtered out
      if (r.baseline.empty()) {
        std::printf("  %-50s   %-40s = %8.4f  (aim <= %g: %s)\n", r.name.c_str(), key.c_str(), a, r.aim,
                    a <= r.aim ? "met" : "NOT met");
        continue;
      }
      if (!median(r.baseline, key, b) || b == 0) continue;
      const double ratio = a / b;
      const bool met = r.cost.empty() ? ratio >= r.aim : ratio <= r.aim;
      if (!r.cost.empty() && r.aim == 0) {
        std::printf("  %-50s / %-40s = %8.4f  (%s)\n", r.name.c_str(), r.baseline.c_str(), ratio, key.c_str());
        continue;
      }
      const std::string aim = r.cost.empty() ? "aim >=" : key + " aim <=";
      std::printf("  %-50s / %-40s = %8.4f  (%s %g: %s)\n", r.name.c_str(), r.baseline.c_str(), ratio, aim.c_str(),
                  r.aim, met ? "met" : "NOT met");
    }
    std::fflush(stdout);
  }

 private:
  static constexpr const char* kRate = "throughput";

  bool median(const std::string& name, const std::string& key, double& out) const {
    auto run = medians_.find(name);
    if (run == medians_.end()) run = values_.find(name);
    if (run == values_.end()) return false;
    auto it = run->second.find(key);
    if (it == run->second.end() || it->second.empty()) return false;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    out = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return true;
  }

  std::vector<Ratio> ratios_;
  // Per run name: every counter's values, one per repetition; and the
  // medians when only those are reported.
  std::map<std::string, std::map<std::string, std::vector<double>>> values_, medians_;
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
