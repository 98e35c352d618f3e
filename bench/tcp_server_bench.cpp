// Live lines fanned out by the TCP data server to 1, 10 and 100 receivers
// on loopback at 1 kHz: the delay from TakeDllData to receipt (median, p99)
// and the server's CPU cost per line, against a plain loop that writes the
// same lines to the same kind of sockets. Receivers' own CPU time is taken
// out of both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "library/tcpserver/qx_tcp_server.h"
#include "platform/perf_counter.h"
#include "platform/tcp_client.h"
#include "platform/tcp_server.h"

namespace {

constexpr int kLines = 2000;  // two seconds at 1 kHz

int64_t nowNs() { return platform::PerformanceCounter(); }

// N data ports; every line "0100;<send time>" is timed on arrival.
class Receivers {
 public:
  explicit Receivers(int n) {
    for (int i = 0; i < n; ++i) {
      platform::TcpServer::Handlers h;
      h.onExecute = [this](const platform::TcpServer::ConnectionPtr& c) {
        std::string line;
        if (!c->readLine(line, 200).ok()) {
          if (!c->connected()) c->close();
          return;
        }
        if (line.rfind("0100;", 0) != 0) {
          connected_.fetch_add(1);
          return;
        }
        const int64_t d = nowNs() - std::stoll(line.substr(5));
        std::lock_guard<std::mutex> lk(m_);
        delays_.push_back(d);
      };
      h.onDisconnect = [this](const platform::TcpServer::ConnectionPtr&) {
        cpuNs_.fetch_add(platform::ThreadCpuTimeNs());
        ended_.fetch_add(1);
      };
      servers_.push_back(std::make_unique<platform::TcpServer>(std::move(h)));
      servers_.back()->start(0, "127.0.0.1");
    }
  }
  ~Receivers() {
    for (auto& s : servers_) s->stop();
  }
  uint16_t port(int i) const { return servers_[static_cast<size_t>(i)]->port(); }
  int size() const { return static_cast<int>(servers_.size()); }
  size_t received() {
    std::lock_guard<std::mutex> lk(m_);
    return delays_.size();
  }
  template <class Pred>
  static bool waitFor(Pred p) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void report(benchmark::State& state, int64_t processCpuNs) {
    std::lock_guard<std::mutex> lk(m_);
    std::sort(delays_.begin(), delays_.end());
    if (delays_.empty()) return;
    state.counters["p50_ms"] = delays_[delays_.size() / 2] / 1e6;
    state.counters["p99_ms"] = delays_[delays_.size() * 99 / 100] / 1e6;
    state.counters["cpu_us_per_line"] = (processCpuNs - cpuNs_.load()) / 1e3 / kLines;
    state.counters["lost"] = static_cast<double>(static_cast<size_t>(kLines) * servers_.size() - delays_.size());
  }
  std::atomic<int> connected_{0};
  std::atomic<int> ended_{0};

 private:
  std::vector<std::unique_ptr<platform::TcpServer>> servers_;
  std::mutex m_;
  std::vector<int64_t> delays_;
  std::atomic<int64_t> cpuNs_{0};
};

// Paces calls at 1 kHz.
template <class Feed>
void feedAt1kHz(Feed feed) {
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    feed("0100;" + std::to_string(nowNs()));
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
}

void BM_ServerFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int logId = CreateLogger();  // no file: logging costs nothing
  for (auto _ : state) {
    Receivers rx(n);
    TQX_TcpServer server(logId);
    server.SetStorageRoot("/nonexistent/trelvor-bench/");
    server.StartServer(0);
    platform::TcpClient mgmt;
    mgmt.connect("127.0.0.1", server.Port());
    std::string answer;
    for (int i = 0; i < n; ++i) {
      mgmt.write("CONNECT 127.0.0.1:" + std::to_string(rx.port(i)) + "\n");
      mgmt.readLine(answer, 10000);
    }
    Receivers::waitFor([&] { return rx.connected_.load() == n; });
    const int64_t cpu0 = platform::ProcessCpuTimeNs();
    feedAt1kHz([&](const std::string& line) { server.TakeDllData(line); });
    Receivers::waitFor([&] { return rx.received() == static_cast<size_t>(kLines) * n; });
    server.StopServer();
    Receivers::waitFor([&] { return rx.ended_.load() == n; });
    rx.report(state, platform::ProcessCpuTimeNs() - cpu0);
  }
}

void BM_PlainLoopFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Receivers rx(n);
    std::vector<std::unique_ptr<platform::TcpClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<platform::TcpClient>());
      clients.back()->connect("127.0.0.1", rx.port(i));
      clients.back()->write("AUTH\r\n");
    }
    Receivers::waitFor([&] { return rx.connected_.load() == n; });
    const int64_t cpu0 = platform::ProcessCpuTimeNs();
    feedAt1kHz([&](const std::string& line) {
      const std::string bytes = line + "\r\n";
      for (auto& c : clients) c->write(bytes);
    });
    Receivers::waitFor([&] { return rx.received() == static_cast<size_t>(kLines) * n; });
    for (auto& c : clients) c->disconnect();
    Receivers::waitFor([&] { return rx.ended_.load() == n; });
    rx.report(state, platform::ProcessCpuTimeNs() - cpu0);
  }
}

}  // namespace

BENCHMARK(BM_ServerFanOut)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoopFanOut)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
