// A data race in our own code that runs on the UI thread, sent there through
// platform::RunOnUiThread. Built only under ThreadSanitizer: the test around
// it passes only when the race is reported, so the suppression file can never
// hide our own races just because Qt's event dispatch is on their stack.
#include <QApplication>
#include <QCoreApplication>

#include <atomic>
#include <thread>

#include "platform/qt/ui_dispatch.h"

namespace {

int gShared = 0;  // written by two threads without a lock: the race to report
std::atomic<bool> gWritten{false};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::thread writer([] {
    gShared = 1;
    // Relaxed: tells the sender to go on without ordering the two writes.
    gWritten.store(true, std::memory_order_relaxed);
  });
  std::thread sender([] {
    while (!gWritten.load(std::memory_order_relaxed)) std::this_thread::yield();
    platform::RunOnUiThread([] { gShared = 2; });
    platform::RunOnUiThread([] { QCoreApplication::exit(0); });
  });
  const int rc = QApplication::exec();
  sender.join();
  writer.join();
  return rc + (gShared == 2 ? 0 : 1);
}
