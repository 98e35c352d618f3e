/*
 * Backs FdEvent with a non-blocking eventfd counter: set() adds one, reset() reads the counter
 * back to zero, and wait() polls the descriptor for readability.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_event.h"

namespace platform {

FdEvent::FdEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FdEvent::~FdEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void FdEvent::set() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A counter at its limit is readable already; nothing to do then.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void FdEvent::reset() {
  if (fd_ < 0) return;
  uint64_t v;
  // With the descriptor non-blocking, resetting an unset event returns at once instead of waiting.
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

WaitResult FdEvent::wait(uint32_t ms, int& errorNumber) {
  if (fd_ < 0) {
    errorNumber = EBADF;
    return WaitResult::Error;
  }
  pollfd p{fd_, POLLIN, 0};
  // poll takes an int: kInfinite maps to -1 (no limit), and larger values are clamped to INT_MAX.
  const int timeout = ms == Event::kInfinite ? -1 : static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms);
  for (;;) {
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return WaitResult::Signaled;
    if (r == 0) return WaitResult::Timeout;
    // An interrupted poll is restarted with the full time-out.
    if (errno == EINTR) continue;
    errorNumber = errno;
    return WaitResult::Error;
  }
}

}  // namespace platform
