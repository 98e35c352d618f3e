/*
 * Runs the data receivers in a forked child process that the parent drives with one-line text
 * orders over two pipes, one order and one answer at a time. The child holds at most one Batch: a
 * set of loopback listening ports spread over four epoll threads, each accepting one connection
 * per port and splitting what arrives into CRLF lines. A connection's first line only marks it
 * connected; later lines carry a sequence and a send time, from which the batch counts reordering
 * and collects delays. "finish" waits for every connection to close, turns the delays into
 * percentiles and destroys the batch, so the next "open" starts from zero counts.
 */
#include "bench/tcp_receiver_farm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/perf_counter.h"

namespace bench {

namespace {

constexpr int kWorkers = 4;  // receiving threads of the child
constexpr auto kPatience = std::chrono::seconds(60);

int64_t nowNs() { return platform::PerformanceCounter(); }

// Loops over partial writes; a write returning 0 or -1 ends it with false.
bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one byte at a time so nothing past the newline is consumed from the pipe; end of file
// before a newline returns false.
bool readLine(int fd, std::string& line) {
  line.clear();
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

// One batch of receivers (one "open" order): listening sockets and the
// threads that read what arrives on their connections.
class Batch {
 public:
  // Each worker's eventfd sits in its epoll set only so the destructor can wake epoll_wait at
  // once.
  explicit Batch(int n) : n_(n) {
    for (int i = 0; i < kWorkers; ++i) {
      workers_[i].epoll = epoll_create1(EPOLL_CLOEXEC);
      workers_[i].wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      epoll_event ev{EPOLLIN, {}};
      ev.data.fd = workers_[i].wake;
      epoll_ctl(workers_[i].epoll, EPOLL_CTL_ADD, workers_[i].wake, &ev);
    }
    for (int i = 0; i < n; ++i) {
      // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 4) != 0) std::abort();
      socklen_t len = sizeof sin;
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
      ports_.push_back(ntohs(sin.sin_port));
      listeners_.push_back(fd);
      // Ports go round-robin to the workers: with 10 ports, worker 0 gets ports 0, 4 and 8.
      Worker& w = workers_[i % kWorkers];
      epoll_event ev{EPOLLIN, {}};
      ev.data.fd = fd;
      epoll_ctl(w.epoll, EPOLL_CTL_ADD, fd, &ev);
      w.listeners.push_back(fd);
    }
    for (auto& w : workers_) w.thread = std::thread([this, &w] { run(w); });
  }
  ~Batch() {
    // Without the eventfd write each thread would sit in epoll_wait until its 1000 ms timeout
    // before seeing stop_.
    stop_ = true;
    for (auto& w : workers_) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(w.wake, &one, sizeof one);
    }
    for (auto& w : workers_) {
      w.thread.join();
      for (auto& [fd, conn] : w.conns) ::close(fd);
      ::close(w.epoll);
      ::close(w.wake);
    }
    for (int fd : listeners_) ::close(fd);
  }

  const std::vector<uint16_t>& ports() const { return ports_; }
  int connected() const { return connected_.load(); }
  int ended() const { return ended_.load(); }
  size_t received() const { return received_.load(); }
  int size() const { return n_; }

  // Takes each worker's lock because "finish" calls this while the threads still run. With 2000
  // delays the p50 is element 1000 and the p99 is element 1980 of the sorted list.
  ReceiverFarm::Result result() {
    ReceiverFarm::Result r;
    std::vector<int64_t> all;
    for (auto& w : workers_) {
      std::lock_guard<std::mutex> lk(w.m);
      all.insert(all.end(), w.delays.begin(), w.delays.end());
      r.outOfOrder += w.outOfOrder;
    }
    r.lines = all.size();
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
      r.p50Ms = static_cast<double>(all[all.size() / 2]) / 1e6;
      r.p99Ms = static_cast<double>(all[all.size() * 99 / 100]) / 1e6;
    }
    return r;
  }

 private:
  struct Conn {
    std::string pending;
    long next = -1;  // -1: the identification line comes first
  };
  struct Worker {
    int epoll = -1;
    int wake = -1;
    std::vector<int> listeners;
    std::unordered_map<int, Conn> conns;
    std::thread thread;
    std::mutex m;  // guards delays and outOfOrder for the final count
    std::vector<int64_t> delays;
    size_t outOfOrder = 0;
  };

  // Any text counts as the identification line.
  void onLine(Worker& w, Conn& c, const std::string& line, int64_t now) {
    if (c.next < 0) {
      c.next = 0;
      connected_.fetch_add(1);
      return;
    }
    // "0100;<sequence>;<send time>"
    const size_t a = line.find(';'), b = line.find(';', a + 1);
    const long seq = std::strtol(line.c_str() + a + 1, nullptr, 10);
    const int64_t sent = std::strtoll(line.c_str() + b + 1, nullptr, 10);
    std::lock_guard<std::mutex> lk(w.m);
    // next follows the received sequence, so one gap counts once: 0, 1, 3, 4 gives one
    // out-of-order line.
    if (seq != c.next) ++w.outOfOrder;
    c.next = seq + 1;
    // now is taken once per recv chunk, so every line in a chunk shares it; both times come from
    // the same counter.
    w.delays.push_back(now - sent);
    received_.fetch_add(1, std::memory_order_relaxed);
  }

  void run(Worker& w) {
    epoll_event events[64];
    char buf[65536];
    while (!stop_.load()) {
      const int n = epoll_wait(w.epoll, events, 64, 1000);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == w.wake) continue;
        if (std::find(w.listeners.begin(), w.listeners.end(), fd) != w.listeners.end()) {
          const int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) continue;
          w.conns.emplace(c, Conn{});
          epoll_event ev{EPOLLIN, {}};
          ev.data.fd = c;
          epoll_ctl(w.epoll, EPOLL_CTL_ADD, c, &ev);
          continue;
        }
        auto it = w.conns.find(fd);
        if (it == w.conns.end()) continue;
        Conn& conn = it->second;
        // Sockets are non-blocking and epoll is level-triggered; reading until EAGAIN drains the
        // socket before the next wait.
        for (;;) {
          const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
          if (got > 0) {
            const int64_t now = nowNs();
            conn.pending.append(buf, static_cast<size_t>(got));
            size_t pos = 0;
            for (size_t e; (e = conn.pending.find("\r\n", pos)) != std::string::npos; pos = e + 2)
              onLine(w, conn, conn.pending.substr(pos, e - pos), now);
            // Keeps only the unfinished tail, which waits for the rest of its line.
            conn.pending.erase(0, pos);
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
          // A peer close (recv returns 0) or any other error removes the connection and counts it
          // as ended.
          epoll_ctl(w.epoll, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          w.conns.erase(it);
          ended_.fetch_add(1);
          break;
        }
      }
    }
  }

  const int n_;
  std::vector<uint16_t> ports_;
  std::vector<int> listeners_;
  Worker workers_[kWorkers];
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::atomic<int> ended_{0};
  std::atomic<size_t> received_{0};
};

// Polls every millisecond and gives up after kPatience (60 s), returning false.
template <class Pred>
bool waitFor(Pred p) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The child: obeys orders until the pipe closes.
[[noreturn]] void childMain(int in, int out) {
  std::unique_ptr<Batch> batch;
  std::string order;
  while (readLine(in, order)) {
    std::ostringstream answer;
    if (order.rfind("open ", 0) == 0) {
      batch = std::make_unique<Batch>(std::atoi(order.c_str() + 5));
      answer << "ports";
      for (uint16_t p : batch->ports()) answer << ' ' << p;
    } else if (order == "connected") {
      answer << (waitFor([&] { return batch->connected() == batch->size(); }) ? "ok" : "timeout");
    } else if (order == "received") {
      answer << batch->received();
    } else if (order == "finish") {
      // A timeout here is not reported; the result covers whatever arrived.
      waitFor([&] { return batch->ended() == batch->size(); });
      const ReceiverFarm::Result r = batch->result();
      batch.reset();
      answer << r.lines << ' ' << r.outOfOrder << ' ' << r.p50Ms << ' ' << r.p99Ms;
    }
    answer << '\n';
    if (!writeAll(out, answer.str())) break;
  }
  // _Exit skips static destructors and atexit handlers, so nothing the parent set up before fork
  // is torn down in the child.
  std::_Exit(0);
}

ReceiverFarm gFarm;

}  // namespace

// Each side closes the other's pipe ends so that a closed or dead peer shows as end of file;
// O_CLOEXEC keeps the pipes out of any exec'd program.
void ReceiverFarm::Start() {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    childMain(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  gFarm.toChild_ = down[1];
  gFarm.fromChild_ = up[0];
}

ReceiverFarm& ReceiverFarm::instance() { return gFarm; }

std::string ReceiverFarm::ask(const std::string& command) {
  std::string answer;
  // Any pipe failure aborts, since the farm cannot be resynchronised.
  if (!writeAll(toChild_, command + "\n") || !readLine(fromChild_, answer)) std::abort();
  return answer;
}

std::vector<uint16_t> ReceiverFarm::Open(int n) {
  std::istringstream in(ask("open " + std::to_string(n)));
  std::string word;
  in >> word;
  std::vector<uint16_t> ports;
  for (unsigned p; in >> p;) ports.push_back(static_cast<uint16_t>(p));
  return ports;
}

bool ReceiverFarm::WaitConnected() { return ask("connected") == "ok"; }

size_t ReceiverFarm::Received() { return std::stoull(ask("received")); }

ReceiverFarm::Result ReceiverFarm::Finish() {
  std::istringstream in(ask("finish"));
  Result r;
  in >> r.lines >> r.outOfOrder >> r.p50Ms >> r.p99Ms;
  return r;
}

std::string ReceiverFarm::Line(long sequence) {
  // The send time is stamped when the line is built, so the measured delay includes everything
  // between building and receipt.
  return "0100;" + std::to_string(sequence) + ";" + std::to_string(nowNs());
}

}  // namespace bench
