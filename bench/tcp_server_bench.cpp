// Live lines fanned out by the TCP data server to 1, 10, 100 and 500
// receivers on loopback at 1 kHz, beside a plain loop that writes the same
// lines to the same number of sockets from the feeding thread:
//   - the delay from feeding a line to its receipt (median, p99);
//   - the CPU time per line of the loop's own work: the feeding calls and
//     every other thread of the process (the server's senders), not the
//     pacing between lines. The receivers run in a process of their own
//     (bench/tcp_receiver_farm.h), so neither their CPU time nor their
//     threads weigh on the loops.
// And the cost of TakeDllData itself for the feeding thread (median, p99 and
// longest call), with the log file open, at 1 to 500 receivers.
//
// Both loops send the same lines; the receivers check each connection's
// lines arrive complete and in order, and a run that lost or reordered a
// line is an error. Subject and baseline are registered side by side; run
// with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// for medians of interleaved runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/tcp_receiver_farm.h"
#include "core/log/log.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "platform/perf_counter.h"
#include "platform/tcp_client.h"

namespace {

constexpr long kLines = 2000;  // two seconds at 1 kHz
const int kReceivers[] = {1, 10, 100, 500};

using bench::ReceiverFarm;

// Feeds kLines lines at 1 kHz through feed and returns the CPU time of the
// calls themselves (the feeding thread's time between calls is pacing).
template <class Feed>
int64_t feedAt1kHz(Feed feed, std::vector<int64_t>* callNs = nullptr) {
  int64_t cpu = 0;
  auto next = std::chrono::steady_clock::now();
  for (long i = 0; i < kLines; ++i) {
    const std::string line = ReceiverFarm::Line(i);
    const int64_t c0 = platform::ThreadCpuTimeNs();
    const int64_t t0 = platform::PerformanceCounter();
    feed(line);
    if (callNs) callNs->push_back(platform::PerformanceCounter() - t0);
    cpu += platform::ThreadCpuTimeNs() - c0;
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  return cpu;
}

// Waits (bounded) until the receivers have every line of n connections.
bool allReceived(int n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ReceiverFarm::instance().Received() < static_cast<size_t>(kLines) * n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The CPU time of a feeding run charged to the loop: the whole process over
// the run, less what the feeding thread spent outside its calls.
struct CpuWindow {
  int64_t process0 = platform::ProcessCpuTimeNs();
  int64_t thread0 = platform::ThreadCpuTimeNs();
  int64_t charged(int64_t feedCallsNs) const {
    const int64_t feederOutside = (platform::ThreadCpuTimeNs() - thread0) - feedCallsNs;
    return platform::ProcessCpuTimeNs() - process0 - feederOutside;
  }
};

void report(benchmark::State& state, int n, int64_t chargedNs, const ReceiverFarm::Result& r) {
  state.counters["p50_ms"] = r.p50Ms;
  state.counters["p99_ms"] = r.p99Ms;
  state.counters["cpu_us_per_line"] = static_cast<double>(chargedNs) / 1e3 / kLines;
  state.counters["lost"] = static_cast<double>(static_cast<size_t>(kLines) * n - r.lines);
  if (r.lines != static_cast<size_t>(kLines) * n || r.outOfOrder != 0) state.SkipWithError("lines lost or reordered");
}

// A server on port 0 with n CONNECTed receivers.
class ServerWithReceivers {
 public:
  ServerWithReceivers(int logId, int n) : server_(logId) {
    server_.SetStorageRoot("/nonexistent/trelvor-bench/");
    server_.StartServer(0);
    const std::vector<uint16_t> ports = ReceiverFarm::instance().Open(n);
    platform::TcpClient mgmt;
    mgmt.connect("127.0.0.1", server_.Port());
    std::string answer;
    for (uint16_t p : ports) {
      mgmt.write("CONNECT 127.0.0.1:" + std::to_string(p) + "\n");
      mgmt.readLine(answer, 10000);
      ok_ = ok_ && answer == "OK";
    }
    ok_ = ok_ && ReceiverFarm::instance().WaitConnected();
  }
  bool ok() const { return ok_; }
  TQX_TcpServer& server() { return server_; }

 private:
  TQX_TcpServer server_;
  bool ok_ = true;
};

void BM_ServerFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int logId = CreateLogger();  // no file: logging costs nothing
  for (auto _ : state) {
    ServerWithReceivers s(logId, n);
    if (!s.ok()) state.SkipWithError("receivers not connected");
    const CpuWindow cpu;
    const int64_t feedNs = feedAt1kHz([&](const std::string& line) { s.server().TakeDllData(line); });
    allReceived(n);
    const int64_t charged = cpu.charged(feedNs);
    s.server().StopServer();
    report(state, n, charged, ReceiverFarm::instance().Finish());
  }
}

void BM_PlainLoopFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<platform::TcpClient>> clients;
    for (uint16_t p : ReceiverFarm::instance().Open(n)) {
      clients.push_back(std::make_unique<platform::TcpClient>());
      clients.back()->connect("127.0.0.1", p);
      clients.back()->write(std::string(kTcpDataAuthLine) + "\r\n");
    }
    if (!ReceiverFarm::instance().WaitConnected()) state.SkipWithError("receivers not connected");
    const CpuWindow cpu;
    const int64_t feedNs = feedAt1kHz([&](const std::string& line) {
      const std::string bytes = line + "\r\n";
      for (auto& c : clients) c->write(bytes);
    });
    allReceived(n);
    const int64_t charged = cpu.charged(feedNs);
    clients.clear();
    report(state, n, charged, ReceiverFarm::instance().Finish());
  }
}

// The feeding thread's cost per TakeDllData call, with the server's log file
// open (its senders write a line per line and client).
void BM_TakeDllData(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "trelvor_tcp_server_bench";
  std::filesystem::create_directories(dir);
  const int logId = CreateLogger();
  SetLogLimit(logId, logOverwrite, 64u << 20);  // rewound, so a run stays in the page cache
  SetLogFileName(logId, (dir / ("server_" + std::to_string(n) + ".txt")).string());
  for (auto _ : state) {
    ServerWithReceivers s(logId, n);
    if (!s.ok()) state.SkipWithError("receivers not connected");
    std::vector<int64_t> callNs;
    callNs.reserve(kLines);
    feedAt1kHz([&](const std::string& line) { s.server().TakeDllData(line); }, &callNs);
    allReceived(n);
    s.server().StopServer();
    const ReceiverFarm::Result r = ReceiverFarm::instance().Finish();
    std::sort(callNs.begin(), callNs.end());
    state.counters["call_p50_us"] = static_cast<double>(callNs[callNs.size() / 2]) / 1e3;
    state.counters["call_p99_us"] = static_cast<double>(callNs[callNs.size() * 99 / 100]) / 1e3;
    state.counters["call_max_us"] = static_cast<double>(callNs.back()) / 1e3;
    state.counters["lost"] = static_cast<double>(static_cast<size_t>(kLines) * n - r.lines);
    if (r.lines != static_cast<size_t>(kLines) * n || r.outOfOrder != 0)
      state.SkipWithError("lines lost or reordered");
  }
  SetLogFileName(logId, "");
  std::filesystem::remove_all(dir);
}

std::string runName(const char* bm, int n) {
  return std::string(bm) + "/" + std::to_string(n) + "/iterations:1/real_time";
}

}  // namespace

int main(int argc, char** argv) {
  bench::ReceiverFarm::Start();  // before any thread exists
  const auto once = [](benchmark::internal::Benchmark* b, int n) {
    b->Arg(n)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  for (int n : kReceivers) {
    once(benchmark::RegisterBenchmark("BM_ServerFanOut", BM_ServerFanOut), n);
    once(benchmark::RegisterBenchmark("BM_PlainLoopFanOut", BM_PlainLoopFanOut), n);
  }
  for (int n : kReceivers) once(benchmark::RegisterBenchmark("BM_TakeDllData", BM_TakeDllData), n);
  std::vector<bench::Ratio> ratios;
  for (int n : kReceivers) {
    ratios.push_back({runName("BM_ServerFanOut", n), runName("BM_PlainLoopFanOut", n), n == 1 ? 0 : 2.0,
                      "cpu_us_per_line"});
  }
  ratios.push_back({runName("BM_ServerFanOut", 100), "", 5.0, "p99_ms"});
  ratios.push_back({runName("BM_PlainLoopFanOut", 100), "", 5.0, "p99_ms"});
  for (int n : kReceivers)
    if (n != 1)
      ratios.push_back({runName("BM_TakeDllData", n), runName("BM_TakeDllData", 1), n == 100 ? 3.0 : 0, "call_p50_us"});
  const int rc = bench::RunWithRatios(argc, argv, ratios);
  LogShutdown();
  return rc;
}
