// Reading a firmware-sized S37 file with the S-record reader into a binary
// image, beside srec_cat converting the same file to binary, in the same run.
// The "srec_cat/reader" counter is their time ratio: above 1 the reader is
// faster. The file is made by objcopy from random bytes at the first run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tool/engine/srecord.h"

namespace {

constexpr size_t kBinarySize = 4u << 20;
constexpr uint32_t kBase = 0x30000000;

const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("trelvor_srec_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::string bin(kBinarySize, '\0');
    std::mt19937 rng(3);
    for (char& c : bin) c = static_cast<char>(rng() & 0xFF);
    std::ofstream(d / "in.bin", std::ios::binary) << bin;
    const std::string cmd = "objcopy -I binary -O srec --srec-forceS3 --change-addresses 0x30000000 " +
                            (d / "in.bin").string() + " " + (d / "in.s37").string();
    if (std::system(cmd.c_str()) != 0) std::abort();
    return d;
  }();
  static const struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup;
  return dir;
}

// The reader's way: every line parsed, data placed into the image, the image
// written out, as a transfer would prepare it.
void ReadWithReader() {
  std::ifstream in(WorkDir() / "in.s37");
  std::string image(kBinarySize, '\0'), line;
  TSRecord rec;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ParseSRecord(line, rec);
    if (!rec.Error.empty()) std::abort();
    if (rec.Typ == 3 && rec.Address >= kBase && rec.Address - kBase + rec.Data.size() <= image.size())
      image.replace(rec.Address - kBase, rec.Data.size(), rec.Data);
  }
  std::ofstream(WorkDir() / "reader.bin", std::ios::binary) << image;
}

void ConvertWithSrecCat() {
  const std::string cmd = "srec_cat " + (WorkDir() / "in.s37").string() + " -motorola -offset -0x30000000 -o " +
                          (WorkDir() / "srec_cat.bin").string() + " -binary";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

double Seconds(void (*f)()) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SRecordReaderVsSrecCat(benchmark::State& state) {
  WorkDir();
  double reader = 0, tool = 0;
  for (auto _ : state) {
    reader += Seconds(ReadWithReader);
    tool += Seconds(ConvertWithSrecCat);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["reader_ms"] = reader / n * 1000;
  state.counters["srec_cat_ms"] = tool / n * 1000;
  state.counters["srec_cat/reader"] = tool / reader;
}
BENCHMARK(BM_SRecordReaderVsSrecCat)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
