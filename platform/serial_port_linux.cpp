#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {
namespace {

using Steady = std::chrono::steady_clock;

speed_t BaudToSpeed(uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

// Milliseconds left until deadline, rounded up so poll never wakes early.
int MsLeft(Steady::time_point deadline, Steady::time_point now) {
  auto left = deadline - now;
  if (left <= Steady::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

IoError WriteTimeoutError(size_t written, size_t n) {
  return MakeIoError(IoFail::WriteTimeout, ETIMEDOUT,
                     "write time-out: " + std::to_string(written) + " of " + std::to_string(n) + " bytes written");
}
IoError HangUpError() { return MakeIoError(IoFail::LinkLost, EIO, "hang-up: the device went away"); }
IoError ClosedError() { return MakeIoError(IoFail::InvalidHandle, EBADF, "port closed"); }
IoError NotOpenError() { return MakeIoError(IoFail::InvalidHandle, EBADF, "port not open"); }

}  // namespace

std::string SerialPortPath(const std::string& nameOrPath) {
  if (nameOrPath.empty() || nameOrPath.find('/') != std::string::npos) return nameOrPath;
  return "/dev/" + nameOrPath;
}

std::string PortDisplayName(const std::string& path) {
  static constexpr std::string_view kDev = "/dev/";
  if (path.compare(0, kDev.size(), kDev) == 0) return path.substr(kDev.size());
  return path;
}

bool PortPresent(const std::string& nameOrPath) {
  const std::string p = SerialPortPath(nameOrPath);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Holds the descriptors for one read or write; close() waits until every Use
// has ended before it closes them.
class SerialPort::Use {
 public:
  explicit Use(SerialPort& port) : port_(port) {
    std::lock_guard<std::mutex> lock(port_.mutex_);
    if (port_.fd_ < 0) {
      error_ = NotOpenError();
      return;
    }
    if (port_.interrupted_) {
      error_ = ClosedError();
      return;
    }
    ++port_.users_;
    fd = port_.fd_;
    wakeFd = port_.wakeFd_;
  }
  ~Use() {
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(port_.mutex_);
    if (--port_.users_ == 0) port_.idle_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  bool ok() const { return fd >= 0; }
  const IoError& error() const { return error_; }

  int fd = -1;
  int wakeFd = -1;

 private:
  SerialPort& port_;
  IoError error_;
};

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(const std::string& nameOrPath, IoError& err, uint32_t baud) {
  err.clear();
  close();
  const std::string path = SerialPortPath(nameOrPath);
  const speed_t speed = BaudToSpeed(baud);
  if (speed == B0) {
    err = MakeIoError(IoFail::Other, EINVAL, "unsupported baud rate " + std::to_string(baud));
    return false;
  }
  // Non-blocking: open must not wait for a carrier, and every wait below goes
  // through poll with a deadline.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = IoErrorFromErrno(errno);
    return false;
  }
  auto fail = [&](IoError e) {
    ::close(fd);
    err = std::move(e);
    return false;
  };
  // flock first: it holds against root too, and only once we own the lock may
  // we mark the tty exclusive (TIOCEXCL keeps other non-root opens out).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(IoErrorFromErrno(errno, ErrnoSource::Flock));
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    const int e = errno;
    if (e == ENOTTY || e == EINVAL) return fail(MakeIoError(IoFail::Other, e, "not a serial port: " + SystemErrorText(e)));
    return fail(IoErrorFromErrno(e));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(IoErrorFromErrno(errno));
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0 || ::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int e = errno;
    ::ioctl(fd, TIOCNXCL);
    return fail(IoErrorFromErrno(e));
  }
  // Bytes the device sent before we came belong to nobody. What a previous
  // session wrote is the device's, still on its way: keep it.
  ::tcflush(fd, TCIFLUSH);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::ioctl(fd, TIOCNXCL);
    return fail(IoErrorFromErrno(e));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  wakeFd_ = wake;
  interrupted_ = false;
  users_ = 0;
  path_ = path;
  return true;
}

void SerialPort::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || interrupted_) return;
  interrupted_ = true;
  // The counter is never read back, so the eventfd stays readable and every
  // later poll returns at once.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool SerialPort::close() {
  IoError ignored;
  return close(ignored);
}

bool SerialPort::close(IoError& err) {
  err.clear();
  interrupt();
  int fd = -1, wake = -1;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return users_ == 0; });
    if (fd_ < 0) return true;  // not open, or another close() got here first
    fd = fd_;
    wake = wakeFd_;
    fd_ = -1;
    wakeFd_ = -1;
    interrupted_ = false;
  }
  // The tty outlives us when someone else keeps it open (the emulator in
  // tests does), so give up exclusivity explicitly. The flock goes with close.
  ::ioctl(fd, TIOCNXCL);
  bool ok = true;
  if (::close(fd) != 0 && errno != EINTR) {
    err = IoErrorFromErrno(errno);
    ok = false;
  }
  ::close(wake);
  return ok;
}

bool SerialPort::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

std::string SerialPort::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

bool SerialPort::read(uint8_t* buf, size_t n, size_t& got, IoError& err) {
  got = 0;
  err.clear();
  Use use(*this);
  if (!use.ok()) {
    err = use.error();
    return false;
  }
  const uint32_t timeoutMs = readTimeoutMs_.load();
  const SerialPort::TimeSource source = timeSource_.load();
  auto now = [source] { return source ? source() : Steady::now(); };
  const auto deadline = now() + std::chrono::milliseconds(timeoutMs);
  while (got < n) {
    // Once the deadline has passed the port is looked at without waiting: a
    // thread the system did not run until then still takes what is there.
    const int waitMs = timeoutMs > 0 ? MsLeft(deadline, now()) : 0;
    pollfd p[2] = {{use.fd, POLLIN, 0}, {use.wakeFd, POLLIN, 0}};
    const int rc = ::poll(p, 2, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = IoErrorFromErrno(errno);
      return false;
    }
    if (p[1].revents != 0) {
      err = ClosedError();
      return false;
    }
    if (rc == 0) {
      if (waitMs == 0) break;  // total time-out: success with what came
      continue;                // the loop head checks the deadline
    }
    const short rev = p[0].revents;
    if (rev & POLLNVAL) {
      err = ClosedError();
      return false;
    }
    if (rev & POLLIN) {
      const ssize_t r = ::read(use.fd, buf + got, n - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) {  // readable yet end of file: the tty was hung up
        err = HangUpError();
        return false;
      }
      if (errno == EINTR || (errno == EAGAIN && waitMs != 0)) continue;
      if (errno == EAGAIN) break;  // after the deadline only a look that gets bytes goes on
      err = IoErrorFromErrno(errno);
      return false;
    }
    if (rev & (POLLHUP | POLLERR)) {
      err = HangUpError();
      return false;
    }
  }
  return true;
}

bool SerialPort::read(size_t n, std::string& out, IoError& err) {
  const size_t base = out.size();
  out.resize(base + n);
  size_t got = 0;
  const bool ok = read(reinterpret_cast<uint8_t*>(out.data() + base), n, got, err);
  out.resize(base + got);
  return ok;
}

bool SerialPort::write(const void* data, size_t n, size_t& written, IoError& err) {
  written = 0;
  err.clear();
  Use use(*this);
  if (!use.ok()) {
    err = use.error();
    return false;
  }
  const uint32_t perByte = writeMsPerByte_.load();
  const SerialPort::TimeSource source = timeSource_.load();
  auto now = [source] { return source ? source() : Steady::now(); };
  const auto deadline = now() + std::chrono::milliseconds(uint64_t(perByte) * n);
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (written < n) {
    // Once the deadline has passed the port is looked at once more without
    // waiting: the time-out is the port's not taking bytes, never a thread
    // the system did not run until then.
    const int waitMs = perByte > 0 ? MsLeft(deadline, now()) : -1;
    pollfd p[2] = {{use.fd, POLLOUT, 0}, {use.wakeFd, POLLIN, 0}};
    const int rc = ::poll(p, 2, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = IoErrorFromErrno(errno);
      return false;
    }
    if (p[1].revents != 0) {
      err = ClosedError();
      return false;
    }
    if (rc == 0) {
      if (waitMs != 0) continue;  // the loop head checks the deadline
      err = WriteTimeoutError(written, n);
      return false;
    }
    const short rev = p[0].revents;
    if (rev & POLLNVAL) {
      err = ClosedError();
      return false;
    }
    if (rev & POLLOUT) {
      const ssize_t w = ::write(use.fd, bytes + written, n - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        continue;
      }
      // After the deadline only a look that gets bytes out goes on.
      if (w < 0 && (errno == EINTR || (errno == EAGAIN && waitMs != 0))) continue;
      if (w < 0 && errno == EAGAIN) {
        err = WriteTimeoutError(written, n);
        return false;
      }
      err = w == 0 ? HangUpError() : IoErrorFromErrno(errno);
      return false;
    }
    if (rev & (POLLHUP | POLLERR)) {
      err = HangUpError();
      return false;
    }
  }
  return true;
}

bool SerialPort::write(std::string_view data, IoError& err) {
  size_t written = 0;
  return write(data.data(), data.size(), written, err);
}

bool SerialPort::purgeInput(IoError& err) {
  err.clear();
  Use use(*this);
  if (!use.ok()) {
    err = use.error();
    return false;
  }
  if (::tcflush(use.fd, TCIFLUSH) != 0) {
    err = IoErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool SerialPort::setRts(bool on, IoError& err) { return setModemLine(TIOCM_RTS, on, err); }

bool SerialPort::setDtr(bool on, IoError& err) { return setModemLine(TIOCM_DTR, on, err); }

bool SerialPort::setModemLine(int line, bool on, IoError& err) {
  err.clear();
  Use use(*this);
  if (!use.ok()) {
    err = use.error();
    return false;
  }
  int bits = line;
  if (::ioctl(use.fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
    err = IoErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
