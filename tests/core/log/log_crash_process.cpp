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
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log/log.h"

namespace {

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
  if (argc != 3) return 2;
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // a crash asked for leaves no core file
  const std::string folder = argv[1];
  const int first = CreateLogger();
  const int second = CreateLogger();
  SetLogFileName(first, folder + "/first.txt");
  SetLogFileName(second, folder + "/second.txt");
  if (std::string(argv[2]) == "flood") {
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
  Crash(argv[2]);
  Log(first, "not reached");
  Log(second, "not reached");
  return 0;
}
