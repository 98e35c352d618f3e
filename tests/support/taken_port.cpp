/*
 * Holds a loopback TCP port by binding a socket to it and connecting that socket to a listener of
 * its own, or records the errno of the first failed step.
 */
#include "tests/support/taken_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

sockaddr_in LoopbackAt(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

TakenPort::TakenPort(uint16_t port) {
  const platform::IoResult listening = peer_.start(0, "127.0.0.1");
  if (!listening.ok()) {
    error_ = listening.error.code;
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  sockaddr_in local = LoopbackAt(port);
  const sockaddr_in remote = LoopbackAt(peer_.port());
  socklen_t len = sizeof local;
  // Binding before connect fixes the requested port; getsockname then reads the port actually
  // taken, which differs when port is 0.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    // errno is saved before close, which may overwrite it; fd_ stays -1 so held() reports false.
    error_ = errno;
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(local.sin_port);
}

TakenPort::~TakenPort() {
  if (fd_ >= 0) ::close(fd_);
  peer_.stop();
}

}  // namespace testsupport
