#include "platform/crash_hook.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>

namespace platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

std::atomic<CrashFlush> gFlush{nullptr};
// Set while a flush runs: a crash inside the flush itself goes on without it.
std::atomic<bool> gFlushing{false};
struct sigaction gPrevious[NSIG];
std::terminate_handler gPreviousTerminate = nullptr;

void RunFlush() {
  const CrashFlush flush = gFlush.load(std::memory_order_acquire);
  if (!flush || gFlushing.exchange(true, std::memory_order_acq_rel)) return;
  flush();
  gFlushing.store(false, std::memory_order_release);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  RunFlush();
  // Back to the handler that was there before (the default, or a
  // sanitizer's that reports the fault).
  struct sigaction previous = gPrevious[sig];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  sigaction(sig, &previous, nullptr);
  errno = savedErrno;
  // A fault the processor raised comes again when the instruction is
  // retried on return; a signal that was sent (abort, kill) is sent again.
  // Either reaches the previous handler once this one has returned.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

[[noreturn]] void OnTerminate() {
  RunFlush();
  if (gPreviousTerminate) gPreviousTerminate();
  abort();
}

void Install() {
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(sig, &action, &gPrevious[sig]);
  }
  gPreviousTerminate = std::set_terminate(OnTerminate);
}

}  // namespace

void SetCrashFlush(CrashFlush flush) {
  static std::once_flag installed;
  gFlush.store(flush, std::memory_order_release);
  std::call_once(installed, Install);
}

void CrashPause() {
  const timespec pause{0, 100 * 1000};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

}  // namespace platform
