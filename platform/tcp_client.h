#pragma once
// A blocking TCP client: connect with a time-out, write bytes, read what has
// arrived, a line or an exact count with a time-out, disconnect. Failures come
// back as IoResult values (see socket_error.h), never as exceptions.
//
// Threads: one thread uses the client (connect, reads, writes, disconnect).
// abort(), aborted(), connected(), localAddress() and peerAddress() may be
// called from any other thread; abort() makes a connect, read or write that
// blocks there return Aborted at once (the socket is shut down, never closed
// under the blocked thread).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/tcp_connection.h"

namespace platform {

class TcpClient {
 public:
  // The original client component waited for the system (about two minutes
  // for an unanswered SYN); callers get a bounded default instead.
  static constexpr uint32_t kDefaultConnectTimeoutMs = 5000;

  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects to an IPv4 address given as dotted decimal text (see ParseIPv4:
  // blanks around it are ignored, "010" is 10). Host names are not looked up
  // here: resolve them first through platform::resolver(). Text that is no
  // IPv4 address fails with error 11001 (kHostNotFound) and the message
  // "Not an ip address: " + text. Running out of time gives error 10060; a
  // refused connection 10061. Connecting again before disconnect() gives
  // EISCONN.
  IoResult connect(const std::string& host, uint16_t port, uint32_t timeoutMs = kDefaultConnectTimeoutMs);
  // The same for an address whose first octet is in the lowest byte.
  IoResult connect(uint32_t address, uint16_t port, uint32_t timeoutMs = kDefaultConnectTimeoutMs);

  // As TcpConnection (tcp_connection.h); without a connection they fail with
  // ENOTCONN, after abort() with Aborted.
  IoResult write(std::string_view bytes);
  IoResult writeSome(std::string_view bytes, size_t& written);
  IoResult readAvailable(std::string& out, uint32_t timeoutMs, size_t maxBytes = 65536);
  IoResult readLine(std::string& line, uint32_t timeoutMs, size_t maxLength = kDefaultMaxLineLength);
  IoResult readExactly(std::string& out, size_t n, uint32_t timeoutMs);
  // Applies to the current and every later connection.
  void setWriteTimeoutMs(uint32_t ms);
  // The local IPv4 address later connects start from (dotted text; empty:
  // the system's choice). Lets a loopback peer appear as 127.0.0.N. False,
  // and no change, for text that is no IPv4 address.
  bool setSourceAddress(const std::string& ip);

  // Closes the connection (orderly) and releases the socket; a later
  // connect() starts afresh. Does nothing when not connected.
  void disconnect();
  // Connected and not ended by either side as far as is known.
  bool connected() const;
  // The local end (as the server reaches back to this host) and the peer;
  // zero while not connected.
  SocketAddress localAddress() const;
  SocketAddress peerAddress() const;

  // From any thread: shuts the connection down (or the connect in progress)
  // so that the blocked user returns Aborted. The client stays aborted, and
  // every later connect() fails with Aborted, until clearAbort().
  void abort();
  bool aborted() const;
  void clearAbort();

 private:
  mutable std::mutex mutex_;             // guards conn_ changes, connectingFd_, aborted_
  std::shared_ptr<TcpConnection> conn_;  // changed only by the user's thread, under mutex_
  int connectingFd_ = -1;
  bool aborted_ = false;
  uint32_t writeTimeoutMs_ = kWaitForever;
  bool hasSource_ = false;
  uint32_t source_ = 0;
};

}  // namespace platform
