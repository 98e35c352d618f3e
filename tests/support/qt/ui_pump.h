#pragma once
// Runs the UI thread's event loop from a test body, so that work other
// threads send to the UI thread gets done while the test waits.
#include <chrono>
#include <functional>

namespace testsupport {

// Processes events on the calling (UI) thread until done() returns true or
// timeout passes; returns done()'s last value. done() is checked on the UI
// thread, every few milliseconds and after events.
bool PumpEventsUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Processes events for about the given time.
void PumpEventsFor(std::chrono::milliseconds time);

}  // namespace testsupport
