/*
 * Runs TcpServer against real TcpClient connections over loopback, covering binding, restart on
 * the same port, connection listing, peer filtering, stop() from outside and from inside handlers,
 * destruction from a handler, and handler exceptions. loggingEcho supplies handlers that log
 * connect and disconnect events by peer port and echo each line as "re:" + line. A client's
 * localAddress().port equals the peer port the server logs, so tests can match server events to
 * one client. Handlers run on server threads, so server-side state is polled with Eventually
 * rather than checked at once after a client call.
 */
#include "platform/tcp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tcp_client.h"
#include "tests/support/eventually.h"
#include "tests/support/port_retry.h"

using platform::IoStatus;
using platform::SocketAddress;
using platform::TcpClient;
using platform::TcpServer;
using testsupport::Eventually;
using Conn = TcpServer::ConnectionPtr;

namespace {

// Records the events of a server as "connect|execute|disconnect <peer port>".
struct EventLog {
  // Guards lines: add runs on server handler threads while the test thread calls count and
  // countPrefix.
  std::mutex m;
  std::vector<std::string> lines;
  void add(const std::string& what, const Conn& c) {
    std::lock_guard<std::mutex> l(m);
    // Keys each event by the peer's port, for example "disconnect 50123", which is the connecting
    // client's local port.
    lines.push_back(what + " " + std::to_string(c->peer().port));
  }
  int count(const std::string& line) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Counts events of one kind for any port; rfind(what + " ", 0) == 0 is a starts-with test, so
  // "connect" never matches "disconnect ...".
  int countPrefix(const std::string& what) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(what + " ", 0) == 0; }));
  }
};

// Handlers that log every event; execute answers each line with "re:" + line.
TcpServer::Handlers loggingEcho(EventLog& log) {
  TcpServer::Handlers h;
  h.onConnect = [&log](const Conn& c) { log.add("connect", c); };
  // Answers at most one line per call; a read that fails or times out after 100 ms writes nothing.
  h.onExecute = [](const Conn& c) {
    std::string line;
    if (c->readLine(line, 100).ok()) c->write("re:" + line + "\n");
  };
  h.onDisconnect = [&log](const Conn& c) { log.add("disconnect", c); };
  return h;
}

// Sends one line and waits up to 2000 ms for the reply; the read status is not checked, so the
// caller's comparison judges the answer, and "<write failed>" makes a failed write show up in that
// comparison.
std::string ask(TcpClient& c, const std::string& line) {
  if (!c.write(line + "\n").ok()) return "<write failed>";
  std::string answer;
  c.readLine(answer, 2000);
  return answer;
}

// start(0, address) lets the system pick the port, and port() reports the chosen one.
TEST(TcpServer, SystemChosenPortOnAGivenAddress) {
  TcpServer server;
  EXPECT_FALSE(server.active());
  ASSERT_TRUE(server.start(0, "127.0.0.2").ok());
  EXPECT_TRUE(server.active());
  const uint16_t port = server.port();
  ASSERT_NE(port, 0);

  TcpClient c;
  ASSERT_TRUE(c.connect("127.0.0.2", port, 2000).ok());
  EXPECT_EQ(c.peerAddress().text(), "127.0.0.2:" + std::to_string(port));
  // Bound to 127.0.0.2 only: the same port on 127.0.0.1 is not served.
  TcpClient other;
  EXPECT_EQ(other.connect("127.0.0.1", port, 2000).error.code, 10061);

  server.stop();
  EXPECT_FALSE(server.active());
  // After stop() port() still returns the last bound port, so a later start(port, ...) can reuse
  // it.
  EXPECT_EQ(server.port(), port) << "the port stays readable for a restart";
}

TEST(TcpServer, BadBindAddressIsRefused) {
  TcpServer server;
  auto r = server.start(0, "127.0.0.300");
  EXPECT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error.message, "Not an ip address: 127.0.0.300");
  EXPECT_FALSE(server.active());
}

TEST(TcpServer, RestartTakesTheSamePortAfterItClosedConnections) {
  // The body sets taken and returns when the fixed port was grabbed elsewhere between stop and
  // restart; RetryWhilePortTaken decides what happens then.
  testsupport::RetryWhilePortTaken([](bool& taken) {
    EventLog log;
    TcpServer server(loggingEcho(log));
    ASSERT_TRUE(server.start(0, "127.0.0.1").ok());
    const uint16_t port = server.port();
    {
      TcpClient c;
      ASSERT_TRUE(c.connect("127.0.0.1", port, 2000).ok());
      EXPECT_EQ(ask(c, "hi"), "re:hi");
      // The server closes first, so its side of the connection lingers in
      // TIME_WAIT: only SO_REUSEADDR lets the port be bound again at once.
      server.stop();
    }
    // Restarts on the explicit port from the first run, not on 0.
    const platform::IoResult restarted = server.start(port, "127.0.0.1");
    if (testsupport::PortTakenMeanwhile(restarted)) {
      taken = true;
      return;
    }
    ASSERT_TRUE(restarted.ok()) << restarted.error.message;
    EXPECT_EQ(server.port(), port);
    TcpClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port, 2000).ok());
    EXPECT_EQ(ask(c, "again"), "re:again");
  });
}

TEST(TcpServer, ListsEveryConnectionWithItsPeer) {
  EventLog log;
  TcpServer server(loggingEcho(log));
  ASSERT_TRUE(server.start(0, "127.0.0.1").ok());
  std::vector<std::unique_ptr<TcpClient>> clients;
  std::set<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(clients.back()->connect("127.0.0.1", server.port(), 2000).ok());
    // Collects each client's local port; these must equal the peer ports the server lists.
    ports.insert(clients.back()->localAddress().port);
  }
  // connect() can return before the server has registered the connection, so the count is polled.
  ASSERT_TRUE(Eventually([&] { return server.connectionCount() == 3; }));
  std::set<uint16_t> listed;
  for (const Conn& c : server.connections()) {
    EXPECT_EQ(c->peer().ipText(), "127.0.0.1");
    EXPECT_EQ(c->local().port, server.port());
    listed.insert(c->peer().port);
  }
  EXPECT_EQ(listed, ports);

  // One client leaves: its connection ends with one disconnect event.
  const uint16_t gone = clients[1]->localAddress().port;
  clients[1]->disconnect();
  ASSERT_TRUE(Eventually([&] { return server.connectionCount() == 2; }));
  // Exactly one disconnect event for the departed client's port.
  ASSERT_TRUE(Eventually([&] { return log.count("disconnect " + std::to_string(gone)) == 1; }));
  EXPECT_EQ(ask(*clients[0], "still"), "re:still");
  EXPECT_EQ(ask(*clients[2], "here"), "re:here");
}

TEST(TcpServer, PeerFilterRefusesOtherAddressesBeforeAnyEvent) {
  EventLog log;
  TcpServer::Handlers h = loggingEcho(log);
  std::atomic<int> asked{0};
  h.acceptPeer = [&](const SocketAddress& peer) {
    ++asked;
    return peer.ipText() == "127.0.0.7";
  };
  TcpServer server(std::move(h));
  ASSERT_TRUE(server.start(0).ok());  // every local address

  TcpClient device;
  ASSERT_TRUE(device.setSourceAddress("127.0.0.7"));
  ASSERT_TRUE(device.connect("127.0.0.1", server.port(), 2000).ok());
  EXPECT_EQ(ask(device, "data"), "re:data");
  // Not polled: the echoed reply already came from this connection's handler.
  ASSERT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(server.connections()[0]->peer().ipText(), "127.0.0.7");

  TcpClient stranger;  // comes from 127.0.0.1
  // The TCP handshake still completes; the server then closes the refused connection, which the
  // client reads as Closed.
  ASSERT_TRUE(stranger.connect("127.0.0.1", server.port(), 2000).ok());
  std::string line;
  EXPECT_EQ(stranger.readLine(line, 2000).status, IoStatus::Closed);
  // Two filter calls: one for the device and one for the stranger.
  EXPECT_EQ(asked.load(), 2);
  // The refused stranger produced no connect event, and the count stays at one.
  EXPECT_EQ(log.countPrefix("connect"), 1);
  EXPECT_EQ(server.connectionCount(), 1u);
  // "127.0.0" is not a full IPv4 address, so setSourceAddress refuses it.
  EXPECT_FALSE(device.setSourceAddress("127.0.0"));
}

TEST(TcpServer, StopEndsEveryConnectionAndWaitsForItsHandlers) {
  std::atomic<int> disconnected{0};
  TcpServer::Handlers h;
  h.onExecute = [](const Conn& c) {
    std::string line;
    // The clients never send anything, so each handler blocks here until stop() closes its
    // connection.
    c->readLine(line, platform::kWaitForever);  // only stop() ends this wait
  };
  h.onDisconnect = [&](const Conn&) {
    // The 20 ms delay makes a stop() that returned before every disconnect handler finished see
    // fewer than 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++disconnected;
  };
  TcpServer server(std::move(h));
  ASSERT_TRUE(server.start(0, "127.0.0.1").ok());
  TcpClient clients[3];
  for (auto& c : clients) ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000).ok());
  ASSERT_TRUE(Eventually([&] { return server.connectionCount() == 3; }));

  server.stop();
  // Read right after stop() without polling: stop() must already have run all three disconnect
  // handlers.
  EXPECT_EQ(disconnected.load(), 3) << "stop() returns after every disconnect handler";
  EXPECT_FALSE(server.active());
  EXPECT_TRUE(server.connections().empty());
  for (auto& c : clients) {
    std::string line;
    EXPECT_EQ(c.readLine(line, 2000).status, IoStatus::Closed);
  }
}

TEST(TcpServer, StopFromInsideAHandler) {
  testsupport::RetryWhilePortTaken([](bool& taken) {
    EventLog log;
    // Assigned after construction, since the handler needs the server that owns it.
    TcpServer* self = nullptr;
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> otherDisconnectedFirst{false};
    // Atomic because the handler thread writes it and the test thread reads it.
    std::atomic<IoStatus> stopperWriteAfterStop{IoStatus::Ok};
    TcpServer::Handlers h = loggingEcho(log);
    h.onExecute = [&](const Conn& c) {
      std::string line;
      if (!c->readLine(line, 100).ok()) return;
      if (line == "stop") {
        self->stop();  // must neither deadlock nor wait for this very thread
        // By now only the bystander's disconnect is logged; the stopper's own comes after this
        // handler returns.
        otherDisconnectedFirst = log.countPrefix("disconnect") == 1;
        // stop() closed this connection as well.
        stopperWriteAfterStop = c->write("too late\n").status;
        stopReturned = true;
      } else {
        c->write("re:" + line + "\n");
      }
    };
    TcpServer server(std::move(h));
    self = &server;
    ASSERT_TRUE(server.start(0, "127.0.0.1").ok());
    const uint16_t port = server.port();

    TcpClient bystander, stopper;
    ASSERT_TRUE(bystander.connect("127.0.0.1", port, 2000).ok());
    ASSERT_TRUE(stopper.connect("127.0.0.1", port, 2000).ok());
    EXPECT_EQ(ask(bystander, "a"), "re:a");
    ASSERT_TRUE(stopper.write("stop\n").ok());
    std::string line;
    EXPECT_EQ(stopper.readLine(line, 2000).status, IoStatus::Closed);
    ASSERT_TRUE(Eventually([&] { return stopReturned.load(); }));
    // A write on the connection stop() closed reports Aborted rather than succeeding.
    EXPECT_EQ(stopperWriteAfterStop.load(), IoStatus::Aborted);
    EXPECT_TRUE(otherDisconnectedFirst.load()) << "the other connection was ended and joined by stop()";
    EXPECT_FALSE(server.active());
    // The stopping connection still gets its one disconnect event afterwards.
    const std::string stopperPort = std::to_string(stopper.localAddress().port);
    ASSERT_TRUE(Eventually([&] { return log.count("disconnect " + stopperPort) == 1; }));

    // The same object starts again on the same port.
    const platform::IoResult restarted = server.start(port, "127.0.0.1");
    if (testsupport::PortTakenMeanwhile(restarted)) {
      taken = true;
      return;
    }
    ASSERT_TRUE(restarted.ok()) << restarted.error.message;
    TcpClient next;
    ASSERT_TRUE(next.connect("127.0.0.1", port, 2000).ok());
    EXPECT_EQ(ask(next, "b"), "re:b");
    // Two disconnects from the first run, the bystander's and the stopper's; next is still
    // connected.
    EXPECT_EQ(log.countPrefix("disconnect"), 2);
  });
}

// A handler stops the server while its owner stops and destroys it: the
// owner's stop may return only once the handler's thread is in the
// server's books, so the destructor joins it (a thread left out ran on into
// the freed server and ended the process).
TEST(TcpServer, StopFromAHandlerWhileTheOwnerStopsAndDestroysIt) {
  // Repeated because the interleaving of the handler's stop() and the owner's stop() varies
  // between runs.
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    // Atomic because the handler thread loads it while the test thread stores it.
    std::atomic<TcpServer*> self{nullptr};
    std::atomic<int> connected{0};
    std::atomic<bool> handlerStopping{false}, handlerReturned{false}, ownerStopping{false};
    TcpServer::Handlers h;
    h.onExecute = [&](const Conn& c) {
      std::string line;
      // Only a "stop" line triggers the handler's stop(); other lines and read timeouts just
      // return.
      if (!c->readLine(line, 100).ok() || line != "stop") return;
      handlerStopping = true;
      self.load()->stop();
      handlerReturned = true;
    };
    // The bystander's end holds the handler's stop until the owner stops too,
    // so that the owner waits for the handler's stop to finish.
    h.onConnect = [&](const Conn&) { ++connected; };
    h.onDisconnect = [&](const Conn&) {
      // A disconnect arriving while the handler's stop() is still running waits until the owner
      // has begun its own stop().
      if (!handlerReturned.load()) Eventually([&] { return ownerStopping.load(); });
    };
    auto server = std::make_unique<TcpServer>(std::move(h));
    self = server.get();
    ASSERT_TRUE(server->start(0, "127.0.0.1").ok());
    TcpClient bystander, stopper;
    ASSERT_TRUE(bystander.connect("127.0.0.1", server->port(), 2000).ok());
    ASSERT_TRUE(stopper.connect("127.0.0.1", server->port(), 2000).ok());
    ASSERT_TRUE(Eventually([&] { return connected.load() == 2; }));
    ASSERT_TRUE(stopper.write("stop\n").ok());
    // Waits until the handler has entered its stop path before the owner stops and destroys the
    // server.
    ASSERT_TRUE(Eventually([&] { return handlerStopping.load(); }));
    ownerStopping = true;
    server->stop();
    server.reset();
    // The handler must have returned by the time reset() finished, because the destructor joined
    // its thread.
    EXPECT_TRUE(handlerReturned.load());
    if (!handlerReturned.load()) {
      // Keep the test's state alive for the thread that was left behind.
      ASSERT_TRUE(Eventually([&] { return handlerReturned.load(); }));
      return;
    }
  }
}

TEST(TcpServer, DestroyedFromInsideItsOwnDisconnectHandler) {
  std::unique_ptr<TcpServer> server;
  std::promise<void> released;
  TcpServer::Handlers h;
  h.onDisconnect = [&](const Conn&) {
    // Destroys the server on the server's own disconnect thread.
    server.reset();  // the owner drops the server from its own handler
    released.set_value();
  };
  server = std::make_unique<TcpServer>(std::move(h));
  // Only the handler touches the owning pointer from here on.
  TcpServer* raw = server.get();
  ASSERT_TRUE(raw->start(0, "127.0.0.1").ok());
  TcpClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", raw->port(), 2000).ok());
  ASSERT_TRUE(Eventually([&] { return raw->connectionCount() == 1; }));
  c.disconnect();
  auto f = released.get_future();
  // Bounded wait: if destruction from the handler hung, the future stays unready and the test
  // fails instead of hanging.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // set_value ran after reset(), so a ready future means the pointer is already null.
  EXPECT_EQ(server, nullptr);
}

TEST(TcpServer, EscapingExceptionClosesOnlyThatConnection) {
  EventLog log;
  TcpServer::Handlers h = loggingEcho(log);
  h.onExecute = [](const Conn& c) {
    std::string line;
    if (!c->readLine(line, 100).ok()) return;
    // The exception escapes onExecute into the server's thread for this connection.
    if (line == "boom") throw std::runtime_error("handler failed");
    c->write("re:" + line + "\n");
  };
  TcpServer server(std::move(h));
  ASSERT_TRUE(server.start(0, "127.0.0.1").ok());
  TcpClient a, b;
  ASSERT_TRUE(a.connect("127.0.0.1", server.port(), 2000).ok());
  ASSERT_TRUE(b.connect("127.0.0.1", server.port(), 2000).ok());
  ASSERT_TRUE(a.write("boom\n").ok());
  std::string line;
  // The server closes only the failing connection.
  EXPECT_EQ(a.readLine(line, 2000).status, IoStatus::Closed);
  const std::string aPort = std::to_string(a.localAddress().port);
  // Even after the exception, a's connection gets its single disconnect event.
  ASSERT_TRUE(Eventually([&] { return log.count("disconnect " + aPort) == 1; }));
  // The other connection and the server itself keep working.
  EXPECT_EQ(ask(b, "fine"), "re:fine");
  EXPECT_TRUE(server.active());
}

}  // namespace
