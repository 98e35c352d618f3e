#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/tcp_server.h"
#include "tests/support/eventually.h"

using platform::IoStatus;
using platform::TcpClient;
using platform::TcpServer;
using Conn = TcpServer::ConnectionPtr;

namespace {

// A loopback server on a system-chosen port that the test scripts.
class TcpClientTest : public testing::Test {
 protected:
  void serve(TcpServer::Handlers h) {
    server_ = std::make_unique<TcpServer>(std::move(h));
    ASSERT_TRUE(server_->start(0, "127.0.0.1").ok());
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }
  void connect() { ASSERT_TRUE(client_.connect("127.0.0.1", port_, 2000).ok()); }

  TcpClient client_;  // declared first: destroyed after the server
  std::unique_ptr<TcpServer> server_;
  uint16_t port_ = 0;
};

TEST_F(TcpClientTest, EchoesRawBytesThroughServer) {
  TcpServer::Handlers h;
  h.onExecute = [](const Conn& c) {
    std::string data;
    if (c->readAvailable(data, 200).ok()) c->write(data);
  };
  std::atomic<uint32_t> serverSawPeer{0};
  std::atomic<uint16_t> serverSawPort{0};
  h.onConnect = [&](const Conn& c) {
    serverSawPort = c->peer().port;
    serverSawPeer = c->peer().ip;
  };
  serve(std::move(h));
  connect();
  EXPECT_TRUE(client_.connected());

  // Every byte value, CR, LF and NUL included, passes unchanged.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\r\n\0end";
  ASSERT_TRUE(client_.write(bytes).ok());
  std::string back;
  ASSERT_TRUE(client_.readExactly(back, bytes.size(), 2000).ok());
  EXPECT_EQ(back, bytes);

  EXPECT_EQ(client_.peerAddress().text(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(client_.localAddress().ipText(), "127.0.0.1");
  ASSERT_TRUE(testsupport::Eventually([&] { return serverSawPort.load() != 0; }));
  EXPECT_EQ(serverSawPort.load(), client_.localAddress().port);
  EXPECT_EQ(serverSawPeer.load(), client_.localAddress().ip);
}

TEST_F(TcpClientTest, ReadsLinesAndKeepsAnUnfinishedOne) {
  TcpServer::Handlers h;
  h.onConnect = [](const Conn& c) { c->write("ok\r\nplain\na\rb\r\nhalf"); };
  h.onExecute = [](const Conn& c) {
    std::string line;
    if (c->readLine(line, 200).ok() && line == "go") {
      c->write("way\ntail");
      c->close();
    }
  };
  serve(std::move(h));
  connect();

  std::string line;
  ASSERT_TRUE(client_.readLine(line, 2000).ok());
  EXPECT_EQ(line, "ok");
  ASSERT_TRUE(client_.readLine(line, 2000).ok());
  EXPECT_EQ(line, "plain");
  ASSERT_TRUE(client_.readLine(line, 2000).ok());
  EXPECT_EQ(line, "a\rb") << "only the CR right before the LF is removed";

  // "half" has no LF yet: a time-out returns nothing and loses nothing.
  auto r = client_.readLine(line, 100);
  EXPECT_EQ(r.status, IoStatus::Timeout);
  EXPECT_EQ(line, "");

  ASSERT_TRUE(client_.write("go\n").ok());
  ASSERT_TRUE(client_.readLine(line, 2000).ok());
  EXPECT_EQ(line, "halfway");
  // A last line ended by the peer's close instead of a LF.
  r = client_.readLine(line, 2000);
  EXPECT_EQ(r.status, IoStatus::Closed);
  EXPECT_EQ(line, "tail");
  r = client_.readLine(line, 2000);
  EXPECT_EQ(r.status, IoStatus::Closed);
  EXPECT_EQ(line, "");
  EXPECT_FALSE(client_.connected());
}

TEST_F(TcpClientTest, OverlongLineAndShortReadLoseNothing) {
  platform::Event more(true, false);
  TcpServer::Handlers h;
  h.onConnect = [&](const Conn& c) {
    c->write(std::string(100, 'x') + "abc");
    more.wait(2000);
    c->write("de");
  };
  serve(std::move(h));
  connect();

  std::string got;
  auto r = client_.readLine(got, 2000, 50);
  EXPECT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error.code, EMSGSIZE);
  ASSERT_TRUE(client_.readExactly(got, 100, 2000).ok());
  EXPECT_EQ(got, std::string(100, 'x'));

  r = client_.readExactly(got, 5, 100);
  EXPECT_EQ(r.status, IoStatus::Timeout);
  EXPECT_EQ(got, "");
  more.set();
  ASSERT_TRUE(client_.readExactly(got, 5, 2000).ok());
  EXPECT_EQ(got, "abcde");
}

TEST_F(TcpClientTest, ReadAvailableDeliversDataBeforeThePeersClose) {
  TcpServer::Handlers h;
  h.onConnect = [](const Conn& c) {
    c->write("last words");
    c->close();
  };
  serve(std::move(h));
  connect();
  std::string got, all;
  platform::IoResult r;
  while ((r = client_.readAvailable(got, 2000)).ok()) all += got;
  EXPECT_EQ(all, "last words");
  EXPECT_EQ(r.status, IoStatus::Closed);
}

TEST_F(TcpClientTest, PeerResetGivesError10054WithoutSignal) {
  TcpServer::Handlers h;
  // The reset waits for the client's first bytes: one that came before
  // connect() had looked at its socket would fail the connect itself.
  h.onExecute = [](const Conn& c) {
    std::string data;
    if (c->readAvailable(data, 2000).ok() && !data.empty()) c->reset();
  };
  serve(std::move(h));
  connect();
  ASSERT_TRUE(client_.write("hello").ok());

  std::string line;
  auto r = client_.readLine(line, 2000);
  ASSERT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error.code, 10054);
  EXPECT_EQ(r.error.message, "Connection reset by peer");
  EXPECT_FALSE(client_.connected());
  // Writing to the dead connection fails the same way and raises no SIGPIPE
  // (which would end this test program).
  r = client_.write("anyone there?");
  ASSERT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error.code, 10054);
}

TEST_F(TcpClientTest, RefusedConnectionGives10061) {
  serve({});
  server_->stop();  // the port is known to be free now
  auto r = client_.connect("127.0.0.1", port_, 2000);
  ASSERT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error.code, 10061);
  EXPECT_EQ(r.error.message, "Connection refused");
  EXPECT_FALSE(client_.connected());
  r = client_.write("x");
  EXPECT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error.code, ENOTCONN);
}

TEST_F(TcpClientTest, AddressTextIsTrimmedAndStrict) {
  serve({});
  auto r = client_.connect("localhost", port_, 2000);
  EXPECT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error.code, 11001);
  EXPECT_EQ(r.error.message, "Not an ip address: localhost");
  // "0127.0.0.1" is decimal 127, never octal 87.
  ASSERT_TRUE(client_.connect(" 0127.0.0.01 ", port_, 2000).ok());
  EXPECT_EQ(client_.peerAddress().ipText(), "127.0.0.1");
  EXPECT_EQ(client_.connect("127.0.0.1", port_, 2000).error.code, EISCONN);
}

TEST_F(TcpClientTest, UnansweredConnectTimesOutWith10060) {
  // A listener whose accept queue is full drops further SYNs unanswered.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);

  TcpClient filler;
  ASSERT_TRUE(filler.connect("127.0.0.1", port, 2000).ok());
  auto r = client_.connect("127.0.0.1", port, 300);
  EXPECT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error.code, 10060);
  EXPECT_FALSE(client_.connected());
  ::close(l);
}

TEST_F(TcpClientTest, AbortFromAnotherThreadEndsABlockedRead) {
  serve({});  // never sends anything
  connect();
  auto reader = std::async(std::launch::async, [&] {
    std::string line;
    return client_.readLine(line, platform::kWaitForever).status;
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  client_.abort();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(reader.get(), IoStatus::Aborted);

  // The client stays aborted, so an owner that aborts a request thread is
  // sure it does not start a new connection either.
  client_.disconnect();
  EXPECT_EQ(client_.connect("127.0.0.1", port_, 2000).status, IoStatus::Aborted);
  client_.clearAbort();
  EXPECT_TRUE(client_.connect("127.0.0.1", port_, 2000).ok());
}

}  // namespace
