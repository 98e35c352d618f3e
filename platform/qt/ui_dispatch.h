#pragma once
// Running work on the user-interface thread, from any thread.
//
// The UI thread is the thread that created the QApplication. Work sent from
// another thread is queued to that thread's event loop and the caller blocks
// until it has run; on the UI thread itself it runs at once. So a thread must
// never send work while the UI thread waits for it (joins it, or waits on a
// lock or event it holds): the UI thread would never get to run the work.
//
// Without a QApplication (command-line use, most unit tests) nothing is
// queued: the calls return false at once, so headless callers never block.
// Once the application quits its event loop (aboutToQuit) or is being
// destroyed, work from other threads is refused, and callers still waiting
// are released with false; the UI thread itself may still run work inline
// until the application object goes away.
//
// Work never nests inside other sent work: when the UI thread processes
// events while it runs one piece (a window repainting at once, say), queued
// pieces wait until the running one has returned.
#include <functional>

namespace platform {

// A QApplication exists (from its construction until its destruction).
bool HasUiApplication();

// The calling thread is the UI thread of a live QApplication.
bool IsUiThread();

// Runs fn on the UI thread and returns once it has run: true when it ran,
// false when it did not (no application, the application is shutting down,
// or fn is empty). On the UI thread fn runs inline. An exception thrown by
// fn reaches the caller, on whichever thread it called from.
bool RunOnUiThread(std::function<void()> fn);

}  // namespace platform
