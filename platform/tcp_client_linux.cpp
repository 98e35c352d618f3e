/*
 * Implements the blocking TCP client. connect makes a non-blocking socket, may bind the source
 * address and polls until the handshake ends or the deadline passes, then hands the socket to a
 * TcpConnection that every read and write forwards to. The mutex guards the connection pointer,
 * the pending socket and the abort flag, so that abort from another thread can interrupt either
 * stage.
 */
#include "platform/tcp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/resolver.h"
#include "platform/tcp_internal_linux.h"

namespace platform {

using namespace tcp_internal;

TcpClient::~TcpClient() { disconnect(); }

IoResult TcpClient::connect(const std::string& host, uint16_t port, uint32_t timeoutMs) {
  uint32_t address = 0;
  if (!ParseIPv4(host, address))
    return IoResult{IoStatus::Error, SocketError{kHostNotFound, "Not an ip address: " + host}};
  return connect(address, port, timeoutMs);
}

IoResult TcpClient::connect(uint32_t address, uint16_t port, uint32_t timeoutMs) {
  // conn_ is read without the lock because only the user's thread changes it.
  if (conn_) return IoResult::failure(EISCONN);
  // The deadline is taken once, so every poll in the loop waits against the same end time.
  const int64_t deadline = DeadlineAfter(timeoutMs);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return IoResult::failure(errno);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (aborted_) {
      ::close(fd);
      return IoResult::of(IoStatus::Aborted);
    }
    // Published so that abort can shut down this socket during the handshake, while this thread
    // keeps ownership and closes it.
    connectingFd_ = fd;
  }
  int err = 0;
  if (hasSource_) {
    sockaddr_in src = ToSockaddr(source_, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) err = errno;
  }
  sockaddr_in sin = ToSockaddr(address, port);
  if (err == 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) err = errno;
  // A non-blocking connect normally returns EINPROGRESS. An interrupted connect also goes on in
  // the background, so both cases wait for the socket to become writable.
  if (err == EINPROGRESS || err == EINTR) {
    err = 0;
    while (true) {
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, PollTimeout(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (rc == 0) {
        // The deadline is checked again, so a poll that returns before it loops instead of timing
        // out.
        if (PollTimeout(deadline) != 0) continue;
        err = ETIMEDOUT;
        break;
      }
      // Writable means the handshake has ended, and SO_ERROR tells whether it succeeded (0) or why
      // it failed.
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  connectingFd_ = -1;
  // An abort during the wait wins over any result, even a completed connect, and the socket never
  // reaches conn_.
  if (aborted_ || err != 0) {
    ::close(fd);
    return aborted_ ? IoResult::of(IoStatus::Aborted) : IoResult::failure(err);
  }
  // Assigned under the lock so that connected, localAddress and peerAddress on other threads never
  // see a half-set pointer.
  conn_ = TcpConnection::adopt(fd);
  conn_->setWriteTimeoutMs(writeTimeoutMs_);
  return IoResult::success();
}

IoResult TcpClient::write(std::string_view bytes) {
  if (!conn_) return aborted() ? IoResult::of(IoStatus::Aborted) : IoResult::failure(ENOTCONN);
  return conn_->write(bytes);
}

IoResult TcpClient::writeSome(std::string_view bytes, size_t& written) {
  written = 0;
  if (!conn_) return aborted() ? IoResult::of(IoStatus::Aborted) : IoResult::failure(ENOTCONN);
  return conn_->writeSome(bytes, written);
}

IoResult TcpClient::readAvailable(std::string& out, uint32_t timeoutMs, size_t maxBytes) {
  out.clear();
  if (!conn_) return aborted() ? IoResult::of(IoStatus::Aborted) : IoResult::failure(ENOTCONN);
  return conn_->readAvailable(out, timeoutMs, maxBytes);
}

IoResult TcpClient::readLine(std::string& line, uint32_t timeoutMs, size_t maxLength) {
  line.clear();
  if (!conn_) return aborted() ? IoResult::of(IoStatus::Aborted) : IoResult::failure(ENOTCONN);
  return conn_->readLine(line, timeoutMs, maxLength);
}

IoResult TcpClient::readExactly(std::string& out, size_t n, uint32_t timeoutMs) {
  out.clear();
  if (!conn_) return aborted() ? IoResult::of(IoStatus::Aborted) : IoResult::failure(ENOTCONN);
  return conn_->readExactly(out, n, timeoutMs);
}

void TcpClient::setWriteTimeoutMs(uint32_t ms) {
  writeTimeoutMs_ = ms;
  if (conn_) conn_->setWriteTimeoutMs(ms);
}

bool TcpClient::setSourceAddress(const std::string& ip) {
  if (ip.empty()) {
    hasSource_ = false;
    return true;
  }
  uint32_t address = 0;
  if (!ParseIPv4(ip, address)) return false;
  hasSource_ = true;
  source_ = address;
  return true;
}

void TcpClient::disconnect() {
  std::shared_ptr<TcpConnection> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is swapped out under the lock and closed outside it, so the lock is not held
    // during close.
    old.swap(conn_);
  }
  if (old) old->close();
  // The socket is released when the last holder lets go (here, normally).
}

bool TcpClient::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conn_ && conn_->connected();
}

SocketAddress TcpClient::localAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conn_ ? conn_->local() : SocketAddress{};
}

SocketAddress TcpClient::peerAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conn_ ? conn_->peer() : SocketAddress{};
}

void TcpClient::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  // Only shutdown, not close: the connecting thread still owns the descriptor, and shutting it
  // down ends its wait.
  if (connectingFd_ >= 0) ::shutdown(connectingFd_, SHUT_RDWR);
  if (conn_) conn_->close();
}

bool TcpClient::aborted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_;
}

void TcpClient::clearAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the flag is reset. A connection that abort closed stays in conn_ until disconnect.
  aborted_ = false;
}

}  // namespace platform
