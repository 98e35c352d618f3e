#pragma once
// A receiver's data port for data-server tests: listens on loopback, takes
// every connection the server opens back and keeps what arrives on each.
//
//   testsupport::DataReceiver rx;                    // listens on 127.0.0.1:rx.port()
//   mgmt.write("CONNECT 127.0.0.1:" + std::to_string(rx.port()) + "\n");
//   ASSERT_TRUE(rx.waitLines(0, 2));                 // AUTH line and one more
//   EXPECT_EQ(rx.lines(0)[1], "0100;...");
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tcp_server.h"

namespace testsupport {

class DataReceiver {
 public:
  explicit DataReceiver(const std::string& bindIp = "127.0.0.1");
  ~DataReceiver();
  DataReceiver(const DataReceiver&) = delete;
  DataReceiver& operator=(const DataReceiver&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  size_t connections();
  // The bytes of connection i so far.
  std::string bytes(size_t i);
  // Its CR LF ended lines (an unfinished last line is left out).
  std::vector<std::string> lines(size_t i);
  // The server ended connection i.
  bool closedByPeer(size_t i);
  // Waits (bounded) until connection i exists and holds n lines / n bytes.
  bool waitLines(size_t i, size_t n, int timeoutMs = 10000);
  bool waitBytes(size_t i, size_t n, int timeoutMs = 10000);
  bool waitClosed(size_t i, int timeoutMs = 10000);
  // Closes every connection from this side (a receiver that went away).
  void closeAll();
  // A stalled receiver: while paused nothing more is read, so the server's
  // writes fill the socket buffers and then block.
  void pause();
  void resume();
  // From now on complete lines go to handler (connection index, line) on
  // the receiving thread instead of being kept; for long runs.
  using LineHandler = std::function<void(size_t conn, const std::string& line)>;
  void setLineHandler(LineHandler handler);

 private:
  struct Conn {
    std::shared_ptr<platform::TcpConnection> conn;
    std::string data;
    bool closed = false;
  };
  Conn* find(const platform::TcpConnection* c);
  size_t indexOf(const Conn* k) const;

  LineHandler handler_;  // set before traffic; read under m_

  std::mutex m_;
  std::condition_variable resumed_;
  bool paused_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
  platform::TcpServer server_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
