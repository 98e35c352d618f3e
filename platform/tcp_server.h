#pragma once
// A blocking TCP server with one thread per connection, shaped like the
// server component the device code was written against: connect, execute and
// disconnect events, a list of current connections, an active flag, and a
// stop that may be called from inside an event handler.
//
// Events (std::function, all optional), for each accepted connection:
//   acceptPeer   on the listener thread, before any thread is made: false
//                closes the connection at once and no other event follows
//                (the place for "accept only the device's address").
//   onConnect    once, on the connection's own thread.
//   onExecute    on that thread, again and again while the connection is
//                open (connected, or unread input left) and the server runs;
//                it should block in a read with a time-out. Without it the
//                server reads and drops the input until the connection ends.
//   onDisconnect once, last, on that thread: after the peer or this side
//                ended the connection, or when the server stops.
// A handler that cannot get past an error on its connection should close()
// it. An exception escaping a handler closes the connection (onDisconnect
// still follows); handlers should catch their own.
//
// stop() closes the listener and every connection (their blocked reads
// return Aborted), and waits for each connection thread to run its
// onDisconnect and end, so a handler must not hold a lock that another
// connection's handlers need while it stops the server. Called from inside a
// handler it does not wait for the calling thread: that one finishes its
// handler (and, unless it is already in onDisconnect, its onDisconnect) after
// stop() returned, and is joined by the next start() or by the destructor.
// Even destroying the server from inside its own handler is safe: the calling
// thread then runs no further handler and ends on its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tcp_connection.h"

namespace platform {

class TcpServer {
 public:
  using ConnectionPtr = std::shared_ptr<TcpConnection>;
  struct Handlers {
    std::function<bool(const SocketAddress& peer)> acceptPeer;
    std::function<void(const ConnectionPtr&)> onConnect;
    std::function<void(const ConnectionPtr&)> onExecute;
    std::function<void(const ConnectionPtr&)> onDisconnect;
  };

  TcpServer() = default;
  explicit TcpServer(Handlers handlers) : handlers_(std::move(handlers)) {}
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Takes effect at the next start().
  void setHandlers(Handlers handlers);
  // At most max connections served at once (0, the default: no limit); from
  // the next start(). One accepted beyond it gets no thread and none of the
  // events above: onRefuse (optional) runs on the listener thread, the place
  // for a short refusal line, and the connection is closed when it returns.
  void setConnectionLimit(size_t max, std::function<void(const ConnectionPtr&)> onRefuse);
  // At most max connections from one peer address at once (0, the default:
  // no such limit); from the next start(). One more from that address is
  // refused as one beyond the total is, with its own onRefuse.
  void setPeerConnectionLimit(size_t max, std::function<void(const ConnectionPtr&)> onRefuse);

  // Listens on port (0: a port the system chooses; read it with port()) at
  // bindAddress (dotted IPv4 text; empty: every local address), with
  // SO_REUSEADDR so a restart can take the same port at once. Failures come
  // back as socket errors (e.g. EADDRINUSE keeps its number). On a server
  // that is already active it changes nothing and succeeds.
  IoResult start(uint16_t port = 0, const std::string& bindAddress = std::string());
  // See above. Does nothing on a stopped server.
  void stop();
  bool active() const;
  // The port of the last successful start() (0 before the first).
  uint16_t port() const;

  // The connections whose threads are still running, in the order accepted.
  std::vector<ConnectionPtr> connections() const;
  size_t connectionCount() const;

  struct Run;  // one start-to-stop period: listener, connections, threads

 private:
  void reapRetired(bool fromDestructor);

  mutable std::mutex mutex_;  // guards the members below
  Handlers handlers_;
  size_t maxConnections_ = 0;
  std::function<void(const ConnectionPtr&)> onRefuse_;
  size_t maxPerPeer_ = 0;
  std::function<void(const ConnectionPtr&)> onRefusePeer_;
  std::shared_ptr<Run> run_;                   // the active period, if any
  std::vector<std::shared_ptr<Run>> retired_;  // stopped periods with a thread not yet joined
  uint16_t port_ = 0;
};

}  // namespace platform
