#pragma once
// A receiver's data port for data-server tests: listens on loopback, takes
// every connection the server opens back and keeps what arrives on each.
//
//   testsupport::DataReceiver rx;                    // listens on 127.0.0.1:rx.port()
//   mgmt.write("CONNECT 127.0.0.1:" + std::to_string(rx.port()) + "\n");
//   ASSERT_TRUE(rx.waitLines(0, 2));                 // AUTH line and one more
//   EXPECT_EQ(rx.lines(0)[1], "0100;...");
#include <chrono>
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
  // A slow receiver, in real time (for slow tests): from now on each
  // connection takes at most bytesPerSecond (0: all that comes), in reads of
  // stepMs' worth (a twentieth of a second's by default).
  void setReadRate(size_t bytesPerSecond, int stepMs = 50);
  // Each connection stops reading once it holds at least bytes: for pauseMs,
  // once, or (pauseMs < 0) until resume().
  void pauseAt(size_t bytes, int pauseMs);
  // A receiver that keeps up in bursts: each connection stops reading for
  // pauseMs each time it has read another bytes.
  void pauseEvery(size_t bytes, int pauseMs);
  // Connection i's last pause as it happened, from its last read before to
  // the end of the pause (0 while none has ended).
  int pausedMs(size_t i);
  // From now on complete lines go to handler (connection index, line) on
  // the receiving thread instead of being kept; for long runs.
  using LineHandler = std::function<void(size_t conn, const std::string& line)>;
  void setLineHandler(LineHandler handler);

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    std::shared_ptr<platform::TcpConnection> conn;
    std::string data;
    bool closed = false;
    size_t received = 0;  // every byte read, those handed to the handler too
    Clock::time_point firstRead, lastRead;
    size_t pauses = 0;       // pauses ended
    size_t pausedAtEnd = 0;  // received when the last one ended
    int pausedMs = 0;
  };
  Conn* find(const platform::TcpConnection* c);
  size_t indexOf(const Conn* k) const;
  // What connection k may read now, under m_; false when it must wait
  // (wait says how long, or zero: until resumed).
  bool mayRead(Conn& k, size_t& maxBytes, Clock::duration& wait);
  // Where connection k's next pause begins (SIZE_MAX: none), under m_.
  size_t nextPause(const Conn& k) const;
  void endPause(Conn& k, Clock::time_point now);

  LineHandler handler_;  // set before traffic; read under m_

  std::mutex m_;
  std::condition_variable resumed_;
  bool paused_ = false;
  size_t bytesPerSecond_ = 0;
  int readStepMs_ = 50;
  size_t pauseAt_ = SIZE_MAX;
  int pauseMs_ = 0;
  bool pauseRepeats_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
  platform::TcpServer server_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
