/*
 * Runs a nested Qt event loop that a 2 ms timer quits once done() holds or the deadline passes.
 */
#include "tests/support/qt/ui_pump.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace testsupport {

bool PumpEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const QDeadlineTimer deadline(timeout);
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(2);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || deadline.hasExpired()) loop.quit();
  });
  // An already-true condition returns at once, without entering the loop.
  if (done()) return true;
  poll.start();
  loop.exec();
  return done();
}

void PumpEventsFor(std::chrono::milliseconds time) {
  PumpEventsUntil([] { return false; }, time);
}

}  // namespace testsupport
