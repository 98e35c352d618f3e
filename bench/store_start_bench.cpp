// The start of a data server's archive after a crash, when its state file
// names the minutes of an hour (the baseline) and when the same file is
// damaged to claim 10,000 or 100,000 of them: what the store reads is bounded
// by the minute files there are, so the damaged starts cost about what the
// intact one does. Beside it the settings reader: the time per key read, with
// every key missing (each is appended), for 10,000 and 100,000 keys: read
// key by key through a list the time per key would grow tenfold; through the
// index it grows only as far as the larger memory costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/app_settings.h"
#include "core/archive_time.h"
#include "core/log/log.h"
#include "library/archive/store_data.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMinutes = 60;       // the minute files of one hour
constexpr int kStringsPerMinute = 100;

std::string BenchDir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "trelvor_store_start_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl + "/";
  }();
  return dir;
}

// The files a run killed in the hour before yesterday's same hour left: its
// minute files and a state naming them, with listCount as the count.
void PlantKilledRun(const std::string& root, int listCount) {
  fs::remove_all(root);
  fs::create_directories(root + kStoreCurrentFolder);
  fs::create_directories(root + kStoreArchiveFolder);
  const TDateTime hour = SetTimeMinute(TDateTime{NowUTCSeconds().Ms - 24LL * 3600 * 1000}, 0);
  TAppSettings state;
  std::string data;
  for (int s = 0; s < kStringsPerMinute; ++s) data += std::string(1, 19) + "0100;12345.6789;000";
  for (int m = 0; m < kMinutes; ++m) {
    const TDateTime start{hour.Ms + m * 60000LL};
    const std::string file = root + kStoreCurrentFolder + "/" + DateTimeToArchiveStr(start) + ".dat";
    std::ofstream(file, std::ios::binary) << StoreDataRecordToBytes({start, TDateTime{start.Ms + 60000}, data});
    state.SetValue("CurrentFile" + std::to_string(m + 1), file);
  }
  state.SetValue("CurrentStartTime", DateTimeToArchiveStr(TDateTime{hour.Ms + kMinutes * 60000LL}));
  state.SetValue("DataListCount", 0);
  state.SetValue("ArchivFileName", root + kStoreArchiveFolder + "/" + DateTimeToArchiveStr(hour) + ".dat");
  state.SetValue("ArchivListCount", listCount);
  state.SaveSettings(root + kStoreCurrentFolder + "/" + kStoreStateFileName);
}

// range(0): the ArchivListCount of the state file.
void BM_StoreStart(benchmark::State& state) {
  static const int logId = [] {
    const int id = CreateLogger();
    SetLogFileName(id, BenchDir() + "store.txt");
    return id;
  }();
  const std::string root = BenchDir() + "root/";
  double totalMs = 0;
  for (auto _ : state) {
    PlantKilledRun(root, static_cast<int>(state.range(0)));
    const auto start = std::chrono::steady_clock::now();
    {
      TStoreDataClass store(logId, root);  // resumes: builds the hour, deletes the minutes
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(s);
      totalMs += s * 1000;
      if (!store.ExclusiveLocked()) state.SkipWithError("the store did not take its folder");
    }
  }
  state.counters["ms_per_start"] = totalMs / static_cast<double>(state.iterations());
}

// range(0): keys read, none of them there.
void BM_SettingsMissingKeys(benchmark::State& state) {
  const int64_t n = state.range(0);
  double totalNs = 0;
  for (auto _ : state) {
    TAppSettings settings;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 1; i <= n; ++i) benchmark::DoNotOptimize(settings.GetValue("CurrentFile" + std::to_string(i), ""));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    totalNs += s * 1e9;
    if (settings.Count() != n + 1) state.SkipWithError("missing keys were not appended");
  }
  state.counters["ns_per_key"] = totalNs / static_cast<double>(state.iterations() * n);
}

BENCHMARK(BM_StoreStart)->Arg(kMinutes)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsMissingKeys)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string intact = "BM_StoreStart/" + std::to_string(kMinutes) + "/manual_time";
  const int rc = bench::RunWithRatios(
      argc, argv,
      {{"BM_StoreStart/10000/manual_time", intact, 1.5, "ms_per_start"},
       {"BM_StoreStart/100000/manual_time", intact, 1.5, "ms_per_start"},
       {"BM_SettingsMissingKeys/100000/manual_time", "BM_SettingsMissingKeys/10000/manual_time", 4.0, "ns_per_key"}});
  LogShutdown();
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
  return rc;
}
