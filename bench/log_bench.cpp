// Lines per second through the log facility, beside a plain buffered fwrite
// of the same lines in the same run: the ratio is the facility's own cost
// (locks, clock, columns, UTF-8 check, size check).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/log/log.h"

namespace {

const std::string kText = "TQX_UsbThread.ReadCDCBlock Offset=00012345 ByteCount=512 Flags=0001";
// Both files are rewound at this size, so a run stays in the page cache.
constexpr uint32_t kFileLimit = 64u << 20;

std::string BenchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trelvor_log_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

void Remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void BM_LogFacility(benchmark::State& state) {
  static int id = -1;
  static std::string name;
  if (state.thread_index() == 0) {
    id = CreateLogger();
    name = BenchDir() + "/facility_" + std::to_string(state.threads()) + ".txt";
    SetLogLimit(id, logOverwrite, kFileLimit);
    SetLogFileName(id, name);
    if (!IsLogEnabled(id)) state.SkipWithError("log file not opened");
  }
  for (auto _ : state) Log(id, kText);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    SetLogFileName(id, "");
    Remove(name);
  }
}

void BM_PlainFwrite(benchmark::State& state) {
  static FILE* file = nullptr;
  static std::string name;
  if (state.thread_index() == 0) {
    name = BenchDir() + "/fwrite_" + std::to_string(state.threads()) + ".txt";
    file = std::fopen(name.c_str(), "wb");
    if (!file) state.SkipWithError("file not opened");
  }
  // The line as the facility writes it: columns, text, CR LF.
  const std::string line = "12:34:56.789 0001A2B3 " + kText + "\r\n";
  const uint64_t share = kFileLimit / static_cast<uint64_t>(state.threads());
  uint64_t written = 0;
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), file);
    written += line.size();
    if (written >= share) {
      std::fseek(file, 0, SEEK_SET);
      written = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::fclose(file);
    Remove(name);
  }
}

// One write(2) per line, no buffer: why the facility gathers lines during a
// burst instead (compare with BM_PlainFwrite and BM_LogFacility).
void BM_WritePerLine(benchmark::State& state) {
  static int fd = -1;
  static std::string name;
  if (state.thread_index() == 0) {
    name = BenchDir() + "/write_" + std::to_string(state.threads()) + ".txt";
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) state.SkipWithError("file not opened");
  }
  const std::string line = "12:34:56.789 0001A2B3 " + kText + "\r\n";
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::close(fd);
    Remove(name);
  }
}

// Every thread logs to a logger of its own (a device per thread): the calls
// share nothing but the facility, so threads should add up.
void BM_LogFacilityPerThread(benchmark::State& state) {
  const int id = CreateLogger();
  const std::string name = BenchDir() + "/own_" + std::to_string(state.threads()) + "_" +
                           std::to_string(state.thread_index()) + ".txt";
  SetLogLimit(id, logOverwrite, kFileLimit / static_cast<uint32_t>(state.threads()));
  SetLogFileName(id, name);
  if (!IsLogEnabled(id)) state.SkipWithError("log file not opened");
  for (auto _ : state) Log(id, kText);
  state.SetItemsProcessed(state.iterations());
  SetLogFileName(id, "");
  Remove(name);
}

// What a call costs when its logger has no file (debug logs switched off).
void BM_LogWithoutFile(benchmark::State& state) {
  static int id = -1;
  if (state.thread_index() == 0) id = CreateLogger();
  for (auto _ : state) Log(id, kText);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainFwrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogFacility)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogFacilityPerThread)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WritePerLine)->Threads(1)->UseRealTime();
BENCHMARK(BM_LogWithoutFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::RunWithRatios(
      argc, argv,
      {{"BM_LogFacility/real_time/threads:1", "BM_PlainFwrite/real_time/threads:1", 0},
       {"BM_LogFacilityPerThread/real_time/threads:8", "BM_LogFacilityPerThread/real_time/threads:1", 2.0},
       {"BM_LogFacility/real_time/threads:8", "BM_LogFacility/real_time/threads:1", 0.9}});
  LogShutdown();
  std::error_code ec;
  std::filesystem::remove_all(BenchDir(), ec);
  return rc;
}
