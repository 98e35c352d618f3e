// A process that logs and then crashes, for tests of what its log files hold
// afterwards.
//
//   log_crash_process <folder> <how>
//
// Opens "<folder>/first.txt" and "<folder>/second.txt" as two logs, writes
// "line <n> of <log>" lines to both in one quick burst and then ends the way
// <how> says: segv (a write into the page at address 0), abort, ill (a trap
// instruction), fpe, bus (raised), terminate (an exception that leaves a
// thread). "not reached" is logged after that point.
//
//   log_crash_process <folder> flood
//
// Four threads write "T<k> L<n>" lines (n from 0 to 19999) to the first log
// at once; while they do, the main thread notes in "<folder>/returned.txt" how
// many calls of each had returned ("<n0> <n1> <n2> <n3>") and then crashes
// as with segv.
//
//   log_crash_process <folder> held <end>
//
// A thread is held inside a line of the first log: it has its place in the
// logger's ring of handed-over lines but its line ("inside a line") is not
// there yet. The "line <n> of first" lines logged after it wait in the ring
// behind it, where only a flush at a crash writes them. Then, by <end>:
//   kill     prints "ready" and reads its input until it ends: the fatal
//            signal comes from another process. One that lives on logs
//            "not reached" at the end of its input and exits with 0.
//   twice    std::terminate, and after its flush abort (a second flush),
//            the thread still held.
//   resumed  the same, but between the two flushes the held thread goes on
//            and its call returns, and the log is flushed.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log/log.h"
#include "core/log/logger.h"
#include "platform/clock.h"

namespace {

// A point where one thread stops until another lets it go.
class Stop {
 public:
  void reachAndWait() {
    std::unique_lock<std::mutex> lock(m_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return goOn_; });
  }
  void waitReached() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return reached_; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(m_);
    goOn_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool goOn_ = false;
};

Stop gInLockHolder;  // a thread holds the logger's lock
Stop gInsideALine;   // a thread holds its place in the ring, not yet its line
thread_local bool tStopInClock = false;
thread_local bool tStopInside = false;
std::atomic<bool> gHeldReturned{false};
int gHeldLog = -1;

// The system clock, except that a thread that asked for it stops in its next
// reading of the wall time: a logger reads it with its lock held.
class StoppingClock final : public platform::Clock {
 public:
  uint32_t ticks32() override { return platform::systemClock().ticks32(); }
  std::chrono::steady_clock::time_point steadyNow() override { return platform::systemClock().steadyNow(); }
  std::chrono::system_clock::time_point now() override {
    if (tStopInClock) {
      tStopInClock = false;
      gInLockHolder.reachAndWait();
    }
    return platform::systemClock().now();
  }
  platform::CivilTime toLocal(std::chrono::system_clock::time_point t) override {
    return platform::systemClock().toLocal(t);
  }
  void sleepMs(uint32_t ms) override { platform::systemClock().sleepMs(ms); }
};

void StopInsideALine() {
  if (!tStopInside) return;
  tStopInside = false;
  gInsideALine.reachAndWait();
}

// One thread takes the logger's lock and stops there; a second, finding it
// taken, hands its line over and stops inside it; then the first goes on.
// Returns the second.
std::thread HoldAThreadInsideALine(int log) {
  platform::setClock(new StoppingClock);  // kept: loggers read it to the end
  TLogger::SetHandOverHook(StopInsideALine);
  std::thread holder([log] {
    tStopInClock = true;
    LogError(log, "holds the lock");
  });
  gInLockHolder.waitReached();
  std::thread held([log] {
    tStopInside = true;
    Log(log, "inside a line");
    gHeldReturned.store(true);
  });
  gInsideALine.waitReached();
  gInLockHolder.letGo();
  holder.join();
  return held;
}

// The terminate handler that was there before the log's: runs after the
// first flush, before the second.
[[noreturn]] void ResumeTheHeldThread() {
  gInsideALine.letGo();
  while (!gHeldReturned.load()) std::this_thread::yield();
  LogFlush(gHeldLog);
  std::abort();
}

void Crash(const std::string& how) {
  if (how == "segv") {
    // Into the page at address 0, as through a null pointer to a member:
    // the undefined-behaviour sanitizer would stop a write through null
    // itself, before any fault.
    volatile int* volatile nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{64});
    *nowhere = 1;
  } else if (how == "abort") {
    std::abort();
  } else if (how == "ill") {
    __builtin_trap();
  } else if (how == "fpe") {
    std::raise(SIGFPE);
  } else if (how == "bus") {
    std::raise(SIGBUS);
  } else if (how == "terminate") {
    std::thread([] { throw std::runtime_error("left the thread"); }).join();
  }
}

}  // namespace

// In the address build the sanitizer keeps SIGSEGV for itself unless told to
// let a program's own handler in (which then hands the fault on to it).
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // a crash asked for leaves no core file
  const std::string folder = argv[1];
  const std::string how = argv[2];
  if (how == "held") {
    if (argc != 4) return 2;
    const std::string end = argv[3];
    if (end == "resumed") std::set_terminate(ResumeTheHeldThread);  // before the log's own
    const int log = CreateLogger();
    // The log's handler must come first: otherwise no flush precedes the resumption.
    if (end == "resumed" && std::get_terminate() == ResumeTheHeldThread) return 4;
    gHeldLog = log;
    SetLogFileName(log, folder + "/first.txt");
    std::thread held = HoldAThreadInsideALine(log);
    held.detach();
    for (int i = 0; i < 20; ++i) Log(log, "line " + std::to_string(i) + " of first");
    if (end == "kill") {
      if (write(1, "ready\n", 6) != 6) return 3;
      char c;
      ssize_t n;
      while ((n = read(0, &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
      }
      Log(log, "not reached");
      return 0;
    }
    std::terminate();
  }
  const int first = CreateLogger();
  const int second = CreateLogger();
  SetLogFileName(first, folder + "/first.txt");
  SetLogFileName(second, folder + "/second.txt");
  if (argc != 3) return 2;
  if (how == "flood") {
    std::atomic<int> returned[4] = {};
    for (int k = 0; k < 4; ++k)
      std::thread([first, k, &returned] {
        for (int n = 0; n < 20000; ++n) {
          Log(first, "T" + std::to_string(k) + " L" + std::to_string(n));
          returned[k].store(n + 1, std::memory_order_release);
        }
      }).detach();
    auto total = [&] {
      int sum = 0;
      for (auto& r : returned) sum += r.load(std::memory_order_acquire);
      return sum;
    };
    while (total() < 1000) std::this_thread::yield();
    std::ofstream note(folder + "/returned.txt");
    for (auto& r : returned) note << r.load(std::memory_order_acquire) << ' ';
    note.close();
    Crash("segv");
  }
  for (int i = 0; i < 20; ++i) {
    Log(first, "line " + std::to_string(i) + " of first");
    Log(second, "line " + std::to_string(i) + " of second");
  }
  Crash(how);
  Log(first, "not reached");
  Log(second, "not reached");
  return 0;
}
