#pragma once
// A local TCP port held the way an outgoing connection holds the ephemeral
// port the system gave it: a socket bound to the port without address reuse
// and connected (here to a listener of its own on loopback). While it lives,
// no server can listen on that port, whatever address reuse the server asks
// for: its start fails with EADDRINUSE, as on a busy host where another
// process's connection took the port a server had used before.
//
//   testsupport::TakenPort taken;           // a port the system picks
//   testsupport::TakenPort again(oldPort);  // this port, if it is free
//   ASSERT_TRUE(again.held()) << again.error();
#include <cstdint>

#include "platform/tcp_server.h"

namespace testsupport {

class TakenPort {
 public:
  // port 0: a port the system picks, as for an outgoing connection.
  explicit TakenPort(uint16_t port = 0);
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  bool held() const { return fd_ >= 0; }
  // The held port (0 when not held).
  uint16_t port() const { return port_; }
  // Why the port is not held: the errno of the failed step (EADDRINUSE:
  // another socket has the port).
  int error() const { return error_; }

 private:
  platform::TcpServer peer_;  // what the connection goes to
  int fd_ = -1;
  uint16_t port_ = 0;
  int error_ = 0;
};

}  // namespace testsupport
