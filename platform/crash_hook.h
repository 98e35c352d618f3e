#pragma once
// A last word before the process dies: a fatal signal (SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL) or std::terminate first runs the flush given here,
// then the crash goes on as it would have without it (the handler that was
// there before, by default the kernel's: a core dump and the signal as exit
// status; after std::terminate the previous terminate handler).
//
// The flush runs inside a signal handler, on the thread that crashed, which
// may be in the middle of anything: it may only write(2) to descriptors that
// are already open and use atomics; it must not allocate and must not wait
// for a lock that the crashed thread may hold (try it, and give up).
//
// SIGKILL cannot be caught, and a stack overflow leaves the handler no stack
// to run on: what those end is lost.

namespace platform {

using CrashFlush = void (*)();

// Installs the handlers (once per process) and makes flush the one that runs.
void SetCrashFlush(CrashFlush flush);

// For a flush that waits for another thread: gives the processor away for
// about a tenth of a millisecond (safe in a signal handler).
void CrashPause();

}  // namespace platform
