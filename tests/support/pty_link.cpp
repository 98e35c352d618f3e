/*
 * A pseudo-terminal is emulated as a device wire: the slave is exposed through a symlink, and the
 * test reads and writes the master. One mutex guards all state. Each read or write takes a Use,
 * which copies the descriptors and counts itself as a user under the lock, then polls without
 * holding it. unplug() refuses new users, makes the eventfd readable so that blocked polls return,
 * waits until the user count reaches zero, and only then closes. A plugging counter lets a write
 * bind itself to one plugging, so it fails once the link has been re-plugged.
 */
#include "tests/support/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {
namespace {

using Steady = std::chrono::steady_clock;

int MsLeft(Steady::time_point deadline) {
  auto left = deadline - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  // Rounding up turns 0.3 ms left into 1, not 0, so 0 only means the deadline has passed, and
  // callers treat that as the time-out.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void SetNonBlockingCloexec(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::runtime_error SystemFailure(const std::string& what) {
  // This must be built before any cleanup call, because close() may change errno.
  return std::runtime_error("PtyLink: " + what + ": " + std::strerror(errno));
}

}  // namespace

// Holds the master for one read or write; unplug() waits for every Use to end.
class PtyLink::Use {
 public:
  // only: in that plugging only (0: in any).
  explicit Use(PtyLink& link, uint64_t only = 0) : link_(link) {
    std::lock_guard<std::mutex> lock(link_.mutex_);
    // A refused Use keeps master at -1 and does not count as a user. Refusing users during
    // unplugging stops them from delaying the close. For example, only = 2 while pluggings_ is 3
    // is refused.
    if (link_.master_ < 0 || link_.unplugging_ || (only != 0 && only != link_.pluggings_)) return;
    ++link_.users_;
    master = link_.master_;
    wakeFd = link_.wakeFd_;
    plugging = link_.pluggings_;
  }
  ~Use() {
    if (master < 0) return;
    std::lock_guard<std::mutex> lock(link_.mutex_);
    // The last user wakes unplug(), which is waiting for users_ to reach zero.
    if (--link_.users_ == 0) link_.idle_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  int master = -1;
  int wakeFd = -1;
  uint64_t plugging = 0;

 private:
  PtyLink& link_;
};

PtyLink::PtyLink(const std::string& linkName) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trelvor-pty-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why the buffer must be writable.
  if (!::mkdtemp(tmpl.data())) throw SystemFailure("mkdtemp");
  dir_ = tmpl;
  linkPath_ = dir_ + "/" + linkName;
  plug();
}

PtyLink::~PtyLink() {
  unplug();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PtyLink::slavePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slavePath_;
}

bool PtyLink::plugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return master_ >= 0;
}

void PtyLink::plug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ >= 0) return;
  // Raw from the first moment: openpty applies these settings to the slave
  // before anyone can write to it.
  termios raw{};
  ::cfmakeraw(&raw);
  // With VMIN and VTIME at 0, a slave read returns at once with whatever bytes are there.
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::cfsetispeed(&raw, B115200);
  ::cfsetospeed(&raw, B115200);
  int master = -1, slave = -1;
  char name[128] = {};
  if (::openpty(&master, &slave, name, &raw, nullptr) != 0) throw SystemFailure("openpty");
  SetNonBlockingCloexec(master);
  SetNonBlockingCloexec(slave);
  // The eventfd starts at zero, so it becomes readable only when unplug() writes to it. Each plug
  // creates a fresh one.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const auto failure = SystemFailure("eventfd");
    ::close(master);
    ::close(slave);
    throw failure;
  }
  // Move the link in one step, as udev does, so the path never dangles
  // half-made.
  const std::string tmp = linkPath_ + ".new";
  ::unlink(tmp.c_str());
  // The rename replaces an existing link at linkPath_ in one step. On failure, every descriptor is
  // closed and the link's state is left unchanged.
  if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), linkPath_.c_str()) != 0) {
    const auto failure = SystemFailure("symlink " + linkPath_);
    ::unlink(tmp.c_str());
    ::close(master);
    ::close(slave);
    ::close(wake);
    throw failure;
  }
  master_ = master;
  slave_ = slave;
  wakeFd_ = wake;
  slavePath_ = name;
  // The counter is raised only after every step has succeeded, so a plug that throws is not
  // counted.
  ++pluggings_;
}

uint64_t PtyLink::pluggings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pluggings_;
}

void PtyLink::unplug() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (master_ < 0 || unplugging_) {
    // When another unplug is running, this call waits for it to finish. When the link is already
    // unplugged, the predicate holds at once.
    idle_.wait(lock, [this] { return !unplugging_; });
    return;
  }
  unplugging_ = true;
  const uint64_t one = 1;
  // This makes the eventfd readable for every poll that includes it.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // The wait releases the mutex so that Use destructors can decrement users_.
  idle_.wait(lock, [this] { return users_ == 0; });
  // Closing the master hangs up every slave descriptor, the host's included.
  ::close(master_);
  ::close(slave_);
  ::close(wakeFd_);
  ::unlink(linkPath_.c_str());
  master_ = slave_ = wakeFd_ = -1;
  slavePath_.clear();
  unplugging_ = false;
  // Wakes other unplug() callers waiting for unplugging_ to clear.
  idle_.notify_all();
}

bool PtyLink::writeToHost(std::string_view bytes, int timeoutMs) {
  // A partial write returns false.
  return writeToHostPartly(bytes, timeoutMs).bytes == bytes.size();
}

PtyLink::Written PtyLink::writeToHostPartly(std::string_view bytes, int timeoutMs) {
  // Plugging 0 accepts whichever plugging is current.
  return writeToHostPartly(bytes, timeoutMs, 0);
}

PtyLink::Written PtyLink::writeToHostPartly(std::string_view bytes, int timeoutMs, uint64_t plugging) {
  Written out;
  Use use(*this, plugging);
  if (use.master < 0) return out;
  const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
  size_t& done = out.bytes;
  while (done < bytes.size()) {
    const int waitMs = MsLeft(deadline);
    // A time-out of 0 or less returns timedOut with no bytes, even when the master is writable.
    if (waitMs == 0) {
      out.timedOut = true;
      return out;
    }
    pollfd p[2] = {{use.master, POLLOUT, 0}, {use.wakeFd, POLLIN, 0}};
    const int rc = ::poll(p, 2, waitMs);
    // EINTR falls through to continue and polls again with the time recomputed.
    if (rc < 0 && errno != EINTR) return out;
    if (rc <= 0) continue;
    // A readable wake descriptor means unplug() is waiting, so the call returns with what was
    // written so far.
    if (p[1].revents != 0) return out;
    if (p[0].revents & POLLOUT) {
      // A partial write advances done and the loop continues, and EAGAIN goes back to poll.
      const ssize_t w = ::write(use.master, bytes.data() + done, bytes.size() - done);
      if (w > 0) done += static_cast<size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) return out;
    } else if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return out;
    }
  }
  return out;
}

std::string PtyLink::readFromHost(size_t n, int timeoutMs) {
  std::string out;
  Use use(*this);
  if (use.master < 0) return out;
  const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    const int waitMs = MsLeft(deadline);
    if (waitMs == 0) break;
    pollfd p[2] = {{use.master, POLLIN, 0}, {use.wakeFd, POLLIN, 0}};
    const int rc = ::poll(p, 2, waitMs);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (p[1].revents != 0) break;
    if (p[0].revents & POLLIN) {
      char buf[4096];
      // The cap keeps the result at n bytes or fewer: with n = 10 and 3 bytes read, want is 7.
      const size_t want = std::min(sizeof buf, n - out.size());
      const ssize_t r = ::read(use.master, buf, want);
      if (r > 0) out.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
    } else if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      break;
    }
  }
  return out;
}

std::string PtyLink::readAvailable(int timeoutMs) { return readAvailable(timeoutMs, nullptr); }

std::string PtyLink::readAvailable(int timeoutMs, uint64_t* plugging) {
  std::string out;
  Use use(*this);
  // A refused Use leaves plugging at 0, so the caller sees 0.
  if (plugging) *plugging = use.plugging;
  if (use.master < 0) return out;
  pollfd p[2] = {{use.master, POLLIN, 0}, {use.wakeFd, POLLIN, 0}};
  int rc;
  do rc = ::poll(p, 2, timeoutMs);
  while (rc < 0 && errno == EINTR);
  // There is no retry loop: a time-out, the wake signal or a hang-up returns empty.
  if (rc <= 0 || p[1].revents != 0 || !(p[0].revents & POLLIN)) return out;
  char buf[4096];
  for (;;) {
    // The master is non-blocking, so the drain ends at the first EAGAIN instead of waiting for
    // more.
    const ssize_t r = ::read(use.master, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

}  // namespace testsupport
