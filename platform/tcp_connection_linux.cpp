#include "platform/tcp_connection.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/tcp_internal_linux.h"

namespace platform {

namespace tcp_internal {

// A write with a time-out looks at what the peer took at least this often.
constexpr int64_t kWriteProgressCheckMs = 100;
// TCP shows what a reader took only when its receive window opens again, a
// good part of its buffer at a time (a reader that takes 0.25 MB/s over
// loopback with the default buffers: every 0.36 to 0.5 s), and where the
// reader's side does not announce it, only at this side's next window probe
// (0.2, 0.6, 1.4 s after the window shut). A write with a shorter time-out
// still waits this long for the next step, or it would end such a reader
// though it takes every byte.
constexpr int64_t kWriteProgressStepMs = 2000;

int64_t NowMs() {
  // Socket waits are real waits in the kernel, so they follow the real
  // steady clock, not the process clock that tests may replace.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t DeadlineAfter(uint32_t timeoutMs) {
  return timeoutMs == kWaitForever ? INT64_MAX : NowMs() + static_cast<int64_t>(timeoutMs);
}

int PollTimeout(int64_t deadlineMs) {
  if (deadlineMs == INT64_MAX) return -1;
  int64_t left = deadlineMs - NowMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

SocketAddress FromSockaddr(const sockaddr_in& sin) {
  const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr.s_addr);
  SocketAddress a;
  a.ip = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  a.port = ntohs(sin.sin_port);
  return a;
}

sockaddr_in ToSockaddr(uint32_t ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  const uint8_t b[4] = {uint8_t(ip), uint8_t(ip >> 8), uint8_t(ip >> 16), uint8_t(ip >> 24)};
  std::memcpy(&sin.sin_addr.s_addr, b, 4);
  return sin;
}

SocketAddress LocalAddressOf(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET) return {};
  return FromSockaddr(sin);
}

SocketAddress PeerAddressOf(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET) return {};
  return FromSockaddr(sin);
}

void TakenByPeer(int fd, size_t written, int64_t& taken) {
  // The send queue holds what was written and is not acknowledged yet.
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0) taken = static_cast<int64_t>(written) - queued;
}

void SetNoDelay(int fd) {
  // Requests and replies are small single writes whose timing matters (a
  // reply has 100 ms); they must not wait for the peer's delayed ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace tcp_internal

using namespace tcp_internal;

std::shared_ptr<TcpConnection> TcpConnection::adopt(int fd) {
  return std::shared_ptr<TcpConnection>(new TcpConnection(fd));
}

TcpConnection::TcpConnection(int fd) : fd_(fd), peer_(PeerAddressOf(fd)), local_(LocalAddressOf(fd)) {
  SetNoDelay(fd);
}

TcpConnection::~TcpConnection() { ::close(fd_); }

void TcpConnection::close() {
  std::lock_guard<std::mutex> lock(shutdownMutex_);
  closedHere_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

void TcpConnection::reset() {
  std::lock_guard<std::mutex> lock(shutdownMutex_);
  closedHere_.store(true);
  // Dissolving the association of a TCP socket sends a reset to the peer and
  // wakes every local waiter, without closing the descriptor under them.
  linger lg{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ::connect(fd_, &unspec, sizeof unspec);
  ::shutdown(fd_, SHUT_RDWR);
}

bool TcpConnection::connected() const {
  if (closedHere_.load() || ended_.load()) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED;
}

size_t TcpConnection::pendingInput() const {
  int inKernel = 0;
  if (ioctl(fd_, FIONREAD, &inKernel) != 0 || inKernel < 0) inKernel = 0;
  return buffered_.load() + static_cast<size_t>(inKernel);
}

TcpConnection::Wait TcpConnection::waitFor(short events, int64_t deadlineMs, int& err) {
  while (true) {
    if (closedHere_.load()) return Wait::Aborted;
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, PollTimeout(deadlineMs));
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Wait::Error;
    }
    if (closedHere_.load()) return Wait::Aborted;
    if (rc == 0) {
      if (PollTimeout(deadlineMs) == 0) return Wait::Timeout;
      continue;
    }
    // Readable, writable, hang-up or error: the next call tells which.
    return Wait::Ready;
  }
}

IoResult TcpConnection::fill(int64_t deadlineMs) {
  if (closedHere_.load()) return IoResult::of(IoStatus::Aborted);
  if (ended_.load()) {
    if (lastError_.code != 0) return IoResult{IoStatus::Error, lastError_};
    return IoResult::of(IoStatus::Closed);
  }
  char chunk[65536];
  while (true) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (closedHere_.load()) return IoResult::of(IoStatus::Aborted);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      buffered_.store(buffer_.size());
      return IoResult::success();
    }
    if (n == 0) {
      ended_.store(true);
      return IoResult::of(IoStatus::Closed);
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      lastError_ = SocketErrorFromErrno(e);
      ended_.store(true);
      return IoResult{IoStatus::Error, lastError_};
    }
    int err = 0;
    switch (waitFor(POLLIN, deadlineMs, err)) {
      case Wait::Ready:
        break;
      case Wait::Timeout:
        return IoResult::of(IoStatus::Timeout);
      case Wait::Aborted:
        return IoResult::of(IoStatus::Aborted);
      case Wait::Error:
        return IoResult::failure(err);
    }
  }
}

IoResult TcpConnection::readAvailable(std::string& out, uint32_t timeoutMs, size_t maxBytes) {
  out.clear();
  if (maxBytes == 0) return IoResult::success();
  if (buffer_.empty()) {
    IoResult r = fill(DeadlineAfter(timeoutMs));
    if (!r.ok()) return r;
  }
  size_t n = std::min(maxBytes, buffer_.size());
  out.assign(buffer_, 0, n);
  buffer_.erase(0, n);
  buffered_.store(buffer_.size());
  return IoResult::success();
}

IoResult TcpConnection::readLine(std::string& line, uint32_t timeoutMs, size_t maxLength) {
  line.clear();
  const int64_t deadline = DeadlineAfter(timeoutMs);
  size_t searched = 0;
  while (true) {
    size_t lf = buffer_.find('\n', searched);
    if (lf != std::string::npos) {
      size_t len = lf;
      if (len > 0 && buffer_[len - 1] == '\r') --len;
      line.assign(buffer_, 0, len);
      buffer_.erase(0, lf + 1);
      buffered_.store(buffer_.size());
      return IoResult::success();
    }
    searched = buffer_.size();
    if (buffer_.size() > maxLength) return IoResult::failure(EMSGSIZE);
    IoResult r = fill(deadline);
    if (r.ok()) continue;
    if (r.status != IoStatus::Timeout) {
      // The line can never be finished: hand out what there is.
      line.swap(buffer_);
      buffer_.clear();
      buffered_.store(0);
    }
    return r;
  }
}

IoResult TcpConnection::waitForInput(uint32_t timeoutMs) {
  if (!buffer_.empty()) return IoResult::success();
  return fill(DeadlineAfter(timeoutMs));
}

IoResult TcpConnection::readExactly(std::string& out, size_t n, uint32_t timeoutMs) {
  out.clear();
  const int64_t deadline = DeadlineAfter(timeoutMs);
  while (buffer_.size() < n) {
    IoResult r = fill(deadline);
    if (r.ok()) continue;
    if (r.status != IoStatus::Timeout) {
      out.swap(buffer_);
      buffer_.clear();
      buffered_.store(0);
    }
    return r;
  }
  out.assign(buffer_, 0, n);
  buffer_.erase(0, n);
  buffered_.store(buffer_.size());
  return IoResult::success();
}

IoResult TcpConnection::writeSome(std::string_view bytes, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    if (closedHere_.load()) return IoResult::of(IoStatus::Aborted);
    ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (closedHere_.load()) return IoResult::of(IoStatus::Aborted);
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    return IoResult::failure(e);
  }
  return IoResult::success();
}

IoResult TcpConnection::write(std::string_view bytes) {
  const uint32_t timeoutMs = writeTimeoutMs_.load();
  if (closedHere_.load()) return IoResult::of(IoStatus::Aborted);
  // The time-out ends a write the peer takes nothing of for that long (and
  // at least kWriteProgressStepMs), not a slow one: it counts from the last
  // bytes the peer acknowledged. Linux reports the socket writable only once
  // a third of its send buffer is free, which a slow peer may take seconds
  // for, so the peer's progress is looked at between the waits.
  const bool limited = timeoutMs != kWaitForever;
  const int64_t stallMs = std::max<int64_t>(timeoutMs, kWriteProgressStepMs);
  size_t done = 0;
  int64_t taken = 0;
  if (limited) TakenByPeer(fd_, done, taken);
  int64_t progressAt = NowMs();
  while (true) {
    size_t n = 0;
    IoResult r = writeSome(bytes.substr(done), n);
    if (!r.ok()) return r;
    done += n;
    if (done == bytes.size()) return IoResult::success();
    int64_t wakeAt = INT64_MAX;
    if (limited) {
      const int64_t now = NowMs();
      int64_t takenNow = taken;
      TakenByPeer(fd_, done, takenNow);
      if (takenNow > taken) {
        taken = takenNow;
        progressAt = now;
      } else if (now - progressAt >= stallMs) {
        return IoResult::failure(ETIMEDOUT);
      }
      wakeAt = std::min(progressAt + stallMs, now + kWriteProgressCheckMs);
    }
    int err = 0;
    switch (waitFor(POLLOUT, wakeAt, err)) {
      case Wait::Ready:
      case Wait::Timeout:
        break;
      case Wait::Aborted:
        return IoResult::of(IoStatus::Aborted);
      case Wait::Error:
        return IoResult::failure(err);
    }
  }
}

}  // namespace platform
