#pragma once
// One open TCP connection (blocking style, byte strings): what the client
// hands out after a connect and what the server hands to its event handlers.
//
// Threads: reads and writes come from one thread at a time (the connection's
// user). close(), reset(), connected(), pendingInput(), closedHere(), peer()
// and local() may be called from any thread; close() and reset() make a read or write
// that blocks on another thread return at once. The socket itself is released
// only by the destructor, so no thread can ever block on a closed descriptor.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/socket_error.h"
#include "platform/tcp_address.h"

namespace platform {

// Time-out value meaning "no limit".
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
// Longest line readLine() collects by default.
inline constexpr size_t kDefaultMaxLineLength = 16384;

enum class IoStatus {
  Ok,
  Timeout,  // nothing (or not enough) arrived in time; nothing is lost
  Closed,   // the peer closed the connection (end of stream)
  Aborted,  // this side closed or aborted it (close(), reset(), abort())
  Error,    // a socket error: see IoResult::error
};

struct IoResult {
  IoStatus status = IoStatus::Ok;
  SocketError error;  // set for Error only

  bool ok() const { return status == IoStatus::Ok; }
  static IoResult success() { return {}; }
  static IoResult of(IoStatus s) { return IoResult{s, {}}; }
  static IoResult failure(int errnoValue) { return IoResult{IoStatus::Error, SocketErrorFromErrno(errnoValue)}; }
};

class TcpConnection {
 public:
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Writes every byte (MSG_NOSIGNAL: a dead peer gives error 10054, never a
  // signal). With a write time-out set, a peer that takes none of the bytes
  // for that long gives error 10060.
  IoResult write(std::string_view bytes);
  // Writes what the socket takes now, without waiting: Ok with written
  // below bytes.size() when its buffer is full.
  IoResult writeSome(std::string_view bytes, size_t& written);
  // Time one write() may wait with the peer taking none of its bytes (none
  // acknowledged), as a socket's send time-out: a slow peer is waited for as
  // long as it takes bytes. TCP shows what a peer took only a window at a
  // time, so a write waits at least 2 s for its next step (kWaitForever, the
  // default: no limit).
  void setWriteTimeoutMs(uint32_t ms) { writeTimeoutMs_.store(ms); }

  // Waits up to timeoutMs for data and returns what is there (at most
  // maxBytes). Timeout: out is empty. Bytes that arrived before the peer
  // closed are returned first; the next call gives Closed.
  IoResult readAvailable(std::string& out, uint32_t timeoutMs, size_t maxBytes = 65536);
  // Reads one line ended by LF; the LF and one CR right before it are removed.
  // Timeout: line is empty and the bytes of an unfinished line stay buffered
  // for the next read. A line the peer ends by closing without LF comes back
  // in line with status Closed. A line longer than maxLength without LF gives
  // error EMSGSIZE (the bytes stay buffered).
  IoResult readLine(std::string& line, uint32_t timeoutMs, size_t maxLength = kDefaultMaxLineLength);
  // Waits up to timeoutMs until there is input to read, taking none of it:
  // Ok, or the status the next read would give (Timeout, Closed, ...).
  IoResult waitForInput(uint32_t timeoutMs);
  // Reads exactly n bytes within timeoutMs in all. Timeout: out is empty and
  // the partial bytes stay buffered. Closed, Aborted or Error: out holds the
  // bytes that did arrive.
  IoResult readExactly(std::string& out, size_t n, uint32_t timeoutMs);

  // Ends the connection (both directions); a blocked read or write on another
  // thread returns Aborted. The peer sees an orderly close.
  void close();
  // Ends the connection abortively: the peer sees a reset (error 10054).
  void reset();
  // True while neither side has ended the connection as far as is known:
  // not closed here, no end of stream or error met by a read, and the
  // system still counts the connection as established.
  bool connected() const;
  // Bytes received but not yet read (buffered here or by the system).
  size_t pendingInput() const;
  // True once this side closed or reset the connection.
  bool closedHere() const { return closedHere_.load(); }

  const SocketAddress& peer() const { return peer_; }
  const SocketAddress& local() const { return local_; }
  // "Peer=<ip>:<port>, Local=<ip>:<port>", for log lines.
  std::string endpointsText() const { return "Peer=" + peer_.text() + ", Local=" + local_.text(); }

 private:
  friend class TcpClient;
  friend class TcpServer;
  // Takes over a connected, non-blocking socket.
  static std::shared_ptr<TcpConnection> adopt(int fd);
  explicit TcpConnection(int fd);

  enum class Wait { Ready, Timeout, Aborted, Error };
  // Receives what the system has into buffer_, waiting until the deadline.
  IoResult fill(int64_t deadlineMs);
  Wait waitFor(short events, int64_t deadlineMs, int& err);

  const int fd_;
  mutable std::mutex shutdownMutex_;  // orders close()/reset() against each other
  std::atomic<bool> closedHere_{false};
  std::atomic<bool> ended_{false};  // end of stream or error met by a read
  std::atomic<size_t> buffered_{0};
  std::atomic<uint32_t> writeTimeoutMs_{kWaitForever};
  std::string buffer_;  // received, not yet handed out (reader's thread only)
  SocketError lastError_;
  SocketAddress peer_, local_;
};

}  // namespace platform
