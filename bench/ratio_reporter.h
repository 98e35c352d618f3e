#pragma once
// Prints, after the usual table, each benchmark's throughput as a ratio of
// its baseline measured in the same run, beside the aim, so a reader does not
// need to divide. Throughput is bytes per second where a benchmark counts
// bytes, else items per second.
//
// A benchmark that times subject and baseline in turn inside one loop (so
// that both meet the same load) reports each one's throughput as a counter;
// "<run name>#<counter>" names such a counter in a Ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string name;      // benchmark run name, e.g. "BM_Ring/4096/real_time", or run#counter
  std::string baseline;  // run name (or run#counter) of the baseline
  double aim;            // the ratio aimed at (at least)
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      for (const auto& [counter, value] : run.counters)
        if (value.value > 0) rates_[run.benchmark_name() + "#" + counter] = value.value;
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
      // Two counters of one run: the run is named once.
      const size_t hash = r.name.find('#');
      const bool sameRun = hash != std::string::npos && r.baseline.compare(0, hash + 1, r.name, 0, hash + 1) == 0;
      const std::string baseline = sameRun ? r.baseline.substr(hash + 1) : r.baseline;
      std::printf("  %-50s / %-40s = %8.4f  (aim >= %g: %s)\n", r.name.c_str(), baseline.c_str(), ratio, r.aim,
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

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Subject and baseline timed in turns inside one benchmark loop (manual
// time: the subject's). Reported as counters: the median milliseconds of
// each and their throughputs "<label>_bytes_per_second", which Ratio names
// as "<run name>#<counter>" (RatioOf).
class PairedTimes {
 public:
  PairedTimes(std::string subject, std::string baseline)
      : subject_(std::move(subject)), baseline_(std::move(baseline)) {}

  void add(benchmark::State& state, double subjectSeconds, double baselineSeconds) {
    state.SetIterationTime(subjectSeconds);
    subjectTimes_.push_back(subjectSeconds);
    baselineTimes_.push_back(baselineSeconds);
  }
  size_t count() const { return subjectTimes_.size(); }

  // bytes: what one iteration of either moves.
  void report(benchmark::State& state, double bytes) const {
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * bytes));
    if (subjectTimes_.empty()) return;
    for (const auto& [label, times] : {std::pair{subject_, &subjectTimes_}, std::pair{baseline_, &baselineTimes_}}) {
      state.counters[label + "_ms"] = Median(*times) * 1000;
      state.counters[label + "_bytes_per_second"] = bytes / Median(*times);
    }
  }

 private:
  std::string subject_, baseline_;
  std::vector<double> subjectTimes_, baselineTimes_;
};

// The Ratio of a PairedTimes run: subject's throughput over the baseline's.
inline Ratio RatioOf(const std::string& run, const std::string& subject, const std::string& baseline, double aim) {
  return {run + "#" + subject + "_bytes_per_second", run + "#" + baseline + "_bytes_per_second", aim};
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
