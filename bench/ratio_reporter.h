#pragma once
// Prints, after the usual table, each benchmark's throughput as a ratio of
// its baseline measured in the same run, beside the aim, so a reader does not
// need to divide. Throughput is bytes per second where a benchmark counts
// bytes, else items per second. A ratio may instead compare a cost counter
// (less is better, the aim an upper bound), or hold one counter against an
// absolute aim. With repetitions each figure is the median of the runs.
//
// A benchmark that times subject and baseline in turn inside one loop (so
// that both meet the same load) reports each one's throughput as a counter;
// "<run name>#<counter>" names such a counter in a Ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/byte_sum_scan.h"

namespace bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Ratio {
  std::string name;      // benchmark run name, e.g. "BM_Ring/4096/real_time", or run#counter
  std::string baseline;  // run name (or run#counter) of the baseline ('' : name's cost counter against the aim)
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
      // Two counters of one run: the run is named once.
      const size_t hash = r.name.find('#');
      const bool sameRun = hash != std::string::npos && r.baseline.compare(0, hash + 1, r.name, 0, hash + 1) == 0;
      const std::string baseline = sameRun ? r.baseline.substr(hash + 1) : r.baseline;
      const bool met = r.cost.empty() ? ratio >= r.aim : ratio <= r.aim;
      if (!r.cost.empty() && r.aim == 0) {
        std::printf("  %-50s / %-40s = %8.4f  (%s)\n", r.name.c_str(), baseline.c_str(), ratio, key.c_str());
        continue;
      }
      const std::string aim = r.cost.empty() ? "aim >=" : key + " aim <=";
      std::printf("  %-50s / %-40s = %8.4f  (%s %g: %s)\n", r.name.c_str(), baseline.c_str(), ratio, aim.c_str(),
                  r.aim, met ? "met" : "NOT met");
    }
    std::fflush(stdout);
  }

 private:
  static constexpr const char* kRate = "throughput";

  bool median(const std::string& runOrCounter, const std::string& rateOrCost, double& out) const {
    // "<run>#<counter>" names a counter of a run in place of its throughput.
    const size_t hash = runOrCounter.find('#');
    const std::string name = runOrCounter.substr(0, hash);
    const std::string key = hash == std::string::npos ? rateOrCost : runOrCounter.substr(hash + 1);
    auto run = medians_.find(name);
    if (run == medians_.end()) run = values_.find(name);
    if (run == values_.end()) return false;
    auto it = run->second.find(key);
    if (it == run->second.end() || it->second.empty()) return false;
    out = Median(it->second);
    return true;
  }

  std::vector<Ratio> ratios_;
  // Per run name: every counter's values, one per repetition; and the
  // medians when only those are reported.
  std::map<std::string, std::map<std::string, std::vector<double>>> values_, medians_;
};

// For a main(): runs the registered benchmarks with the ratio reporter.
template <class Reporter = RatioReporter>
inline int RunWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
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
    uint64_t sum = ByteSum(data.data(), data.size());
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Rounds: a machine shared with others changes its speed from one second to
// the next, so a subject and its baseline measured seconds apart compare
// badly. Registered with RegisterRounds, they run interleaved in rounds (each
// round every entry once, in the order given), named "<name>/round:<k>"; run
// with RunWithRoundRatios, a Ratio names runs without their round and the
// ratio printed is the median of the rounds' ratios.
struct RoundEntry {
  std::string name;  // e.g. "BM_Ring/4096"
  std::function<void(benchmark::State&)> run;
};
inline constexpr int kDefaultRounds = 5;

// configure() sets each registered run up (real time, unit, iterations...).
inline void RegisterRounds(const std::vector<RoundEntry>& entries,
                           const std::function<void(benchmark::internal::Benchmark*)>& configure,
                           int rounds = kDefaultRounds) {
  for (int k = 1; k <= rounds; ++k)
    for (const RoundEntry& e : entries)
      configure(benchmark::RegisterBenchmark((e.name + "/round:" + std::to_string(k)).c_str(), e.run));
}

// The run name without "/round:<k>".
inline std::string WithoutRound(const std::string& runName) {
  const size_t at = runName.find("/round:");
  if (at == std::string::npos) return runName;
  const size_t end = runName.find('/', at + 1);
  return runName.substr(0, at) + (end == std::string::npos ? "" : runName.substr(end));
}

// The ratio reporter's table, then ratios over rounds.
class RoundRatioReporter : public RatioReporter {
 public:
  explicit RoundRatioReporter(std::vector<Ratio> ratios) : RatioReporter({}), ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto& c = run.counters;
      auto it = c.find("bytes_per_second");
      if (it == c.end() || it->second.value <= 0) it = c.find("items_per_second");
      if (!run.error_occurred && run.run_type == Run::RT_Iteration && it != c.end() && it->second.value > 0)
        rounds_[WithoutRound(run.benchmark_name())].push_back(it->second.value);
    }
  }

  void Finalize() override {
    RatioReporter::Finalize();
    if (!ratios_.empty()) std::printf("\nRatios (throughput / baseline, same run; median of the rounds' ratios):\n");
    for (const Ratio& r : ratios_) {
      if (!rounds_.count(r.name) || !rounds_.count(r.baseline)) continue;  // filtered out
      const std::vector<double>& a = rounds_.at(r.name);
      const std::vector<double>& b = rounds_.at(r.baseline);
      // Round by round where both ran as often; else the medians' ratio.
      std::vector<double> perRound;
      if (a.size() == b.size())
        for (size_t i = 0; i < a.size(); ++i) perRound.push_back(a[i] / b[i]);
      const double ratio = perRound.empty() ? Median(a) / Median(b) : Median(perRound);
      const size_t n = std::max(a.size(), b.size());
      std::printf("  %-50s / %-40s = %8.4f  (%zu round%s; aim >= %g: %s)\n", r.name.c_str(), r.baseline.c_str(),
                  ratio, n, n == 1 ? "" : "s", r.aim, ratio >= r.aim ? "met" : "NOT met");
    }
    std::fflush(stdout);
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, std::vector<double>> rounds_;
};

// For a main() of benchmarks registered with RegisterRounds.
inline int RunWithRoundRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  return RunWithRatios<RoundRatioReporter>(argc, argv, std::move(ratios));
}

}  // namespace bench
