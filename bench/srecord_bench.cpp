// A firmware file (S3 records, 16 data bytes each, as objcopy writes them
// from random bytes) turned into its binary image, from 64 KiB to 16 MiB:
//   - the engine's path, as a ColdFire transfer takes it: the file loaded as
//     lines, every data record's checksum checked, every line parsed again
//     and its data placed into the image, which is written to a file;
//   - srec_cat doing the same conversion (it checks checksums too), started
//     as one process, without a shell.
// Each iteration runs both, in turns, so both meet the same load; every
// output is compared byte for byte with the other and with the random bytes.
// Counters hold the median of the iterations; the ratio printed at the end
// is the engine's throughput over srec_cat's.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/text_file.h"
#include "tool/engine/srecord.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBase = 0x30000000;
constexpr int kIterations = 5;
const std::vector<int64_t> kSizes = {64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20};

const fs::path& WorkDir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("trelvor_srec_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}

// Runs a program found on PATH with its arguments, no shell between; true
// when it exits with 0.
bool Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The random image of a size and its S-record file, made once.
struct Input {
  std::string image;
  fs::path records;
};

Input MakeInput(size_t size) {
  Input in;
  in.image.resize(size);
  std::mt19937 rng(static_cast<unsigned>(size));
  for (char& c : in.image) c = static_cast<char>(rng() & 0xFF);
  const fs::path bin = WorkDir() / ("in_" + std::to_string(size) + ".bin");
  in.records = WorkDir() / ("in_" + std::to_string(size) + ".s37");
  std::ofstream(bin, std::ios::binary) << in.image;
  if (!Run({"objcopy", "-I", "binary", "-O", "srec", "--srec-forceS3", "--change-addresses", "0x30000000", bin.string(),
            in.records.string()}))
    in.records.clear();
  return in;
}

// False when the file does not read or a record is damaged.
bool EngineToBinary(const fs::path& records, const fs::path& out) {
  std::vector<std::string> lines;
  try {
    lines = LoadTextFileLines(records.string()).Lines;
  } catch (const EFileError&) {
    return false;
  }
  // The checking pass also finds the image's extent, as srec_cat knows it
  // from its memory before it writes.
  size_t extent = 0;
  for (const std::string& line : lines) {
    TSRecord rec;
    ParseSRecord(line, rec);
    if (!rec.Error.empty() || rec.Typ < 1 || rec.Typ > 3) continue;
    if (!SRecordChecksumOk(rec) || rec.Address < kBase) return false;
    extent = std::max(extent, rec.Address - kBase + rec.Data.size());
  }
  std::string image(extent, '\0');
  for (const std::string& line : lines) {
    TSRecord rec;
    ParseSRecord(line, rec);
    if (!rec.Error.empty()) return false;
    if (rec.Typ < 1 || rec.Typ > 3) continue;
    image.replace(rec.Address - kBase, rec.Data.size(), rec.Data);
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(image.data(), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(file.flush());
}

bool SrecCatToBinary(const fs::path& records, const fs::path& out) {
  return Run({"srec_cat", records.string(), "-motorola", "-offset", "-0x30000000", "-o", out.string(), "-binary"});
}

template <typename F>
double Seconds(F&& f, bool& ok) {
  const auto t0 = Clock::now();
  ok = f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_SRecordToBinary(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Input input = MakeInput(size);
  if (input.records.empty()) {
    state.SkipWithError("objcopy could not write the S-record file");
    return;
  }
  const fs::path engineOut = WorkDir() / "engine.bin", toolOut = WorkDir() / "srec_cat.bin";
  bench::PairedTimes times("engine", "srec_cat");
  for (auto _ : state) {
    bool engineOk = false, toolOk = false;
    double e, t;
    // Turns: neither always meets the caches the other warmed.
    if (times.count() % 2 == 0) {
      e = Seconds([&] { return EngineToBinary(input.records, engineOut); }, engineOk);
      t = Seconds([&] { return SrecCatToBinary(input.records, toolOut); }, toolOk);
    } else {
      t = Seconds([&] { return SrecCatToBinary(input.records, toolOut); }, toolOk);
      e = Seconds([&] { return EngineToBinary(input.records, engineOut); }, engineOk);
    }
    if (!engineOk || !toolOk) {
      state.SkipWithError(engineOk ? "srec_cat failed" : "the engine's path refused the file");
      break;
    }
    if (ReadFile(engineOut) != input.image || ReadFile(toolOut) != input.image) {
      state.SkipWithError("the binary images differ");
      break;
    }
    times.add(state, e, t);
  }
  times.report(state, static_cast<double>(size));
}

std::string RunName(int64_t size) {
  return "BM_SRecordToBinary/" + std::to_string(size) + "/iterations:" + std::to_string(kIterations) + "/manual_time";
}

}  // namespace

int main(int argc, char** argv) {
  auto* b = benchmark::RegisterBenchmark("BM_SRecordToBinary", BM_SRecordToBinary);
  for (int64_t size : kSizes) b->Arg(size);
  b->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  std::vector<bench::Ratio> ratios;
  for (int64_t size : kSizes)
    ratios.push_back(bench::RatioOf(RunName(size), "engine", "srec_cat", 1.0));
  return bench::RunWithRatios(argc, argv, ratios);
}
