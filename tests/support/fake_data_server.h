#pragma once
// FakeDataServer: a TCP data server as a receiver (TQX_TcpReceiver) meets
// it, for the receiver's tests. It answers the management requests as the
// data server does and keeps the clients that CONNECT and ARCHIVE
// registered; the test plays the data connection (what comes on it, when and
// from which address), so it can also send what a server would not.
//
//   testsupport::FakeDataServer server;          // listens on 127.0.0.1:server.port()
//   TQX_TcpReceiver rx(logId, "127.0.0.1", server.port(), onLine);
//   rx.OpenPort("", false, "");                  // CONNECT: connected back, "OK"
//   server.sendData("0100;1\r\n");               // a line on the data connection
//   server.forgetClients();                      // a server that lost its client
//
// What it answers (a request is a line ended by LF, each answer a line ended
// by CR LF; one connection may carry several requests; "a" is "ip:port"):
//   CONNECT a [data]  registers a. With Options::connectBack it first opens
//                     the data connection to a and sends the identification
//                     line, as the data server does ("ERR Connect to data
//                     server failed: " + reason when that fails); without
//                     it the test opens it (sendData). "OK". Every mode is
//                     available; data other than "MODE=" + a mode name
//                     (and " UTC-Time=" + format) gives "ERR bad format
//                     (MODE=): " + the mode text
//   ARCHIVE a start   the same, for a start "YYYYMMDD_hhnnss" (else "ERR
//                     bad format (StartTime): " + start); the test sends
//                     the archive records
//   DISCONN a         a registered: forgotten and its data connection closed
//                     (kept open with Options::keepDataConnection), "OK";
//                     a not registered: an empty line
//   TRYBABY a         "OK" when a is registered, else "Unknown client: " + a
//   GETDATA a t       "OK" when a is registered, else "ERR unknown client: " +
//                     a (a bad t as for ARCHIVE)
//   APPDATA a data    "OK" when a is registered, else "ERR: Unknown client: " + a
//   anything else     "ERR unknown request: " + line (no blank after the
//                     7-character command), "ERR bad format (IP:Port): " +
//                     the text after the command, "ERR request not
//                     supported: " + command
// leaveUnanswered(command) holds the requests of command unanswered, their
// connections open, until release(). setAnswerHook lets the test act between
// a request's effect and its answer, or answer otherwise.
//
// Threads: each management connection is served on a thread of its own;
// every public member may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/tcp_client.h"
#include "platform/tcp_server.h"

namespace testsupport {

class FakeDataServer {
 public:
  struct Options {
    std::string bindIp = "127.0.0.1";  // the address it listens on
    bool connectBack = true;           // CONNECT and ARCHIVE open the data connection
    bool keepDataConnection = false;   // DISCONN leaves it open (a server that does not close)
  };

  explicit FakeDataServer(Options options);
  FakeDataServer() : FakeDataServer(Options{}) {}
  ~FakeDataServer();
  FakeDataServer(const FakeDataServer&) = delete;
  FakeDataServer& operator=(const FakeDataServer&) = delete;

  uint16_t port() const { return server_.port(); }

  // ---- Management requests
  // Every request line so far, in order of arrival.
  std::vector<std::string> requests();
  // A request beginning with command has arrived.
  bool received(const std::string& command);
  void leaveUnanswered(const std::string& command);
  // Closes the connections of the unanswered requests.
  void release();
  // Gives the unanswered requests their answers after all.
  void answerHeld();
  // Runs on the serving thread with each request line and its answer once
  // the request has taken effect (a CONNECT's or ARCHIVE's connect back and
  // identification line included), before the answer goes out; it may
  // replace the answer. Set it before the requests it is for.
  using AnswerHook = std::function<void(const std::string& request, std::string& answer)>;
  void setAnswerHook(AnswerHook hook);

  // ---- Registered clients
  // Their addresses ("ip:port"), in order of registration.
  std::vector<std::string> clients();
  // Forgets every client but keeps their data connections open: a server
  // that dropped a client whose end of the connection never reached it.
  void forgetClients();

  // ---- The data connection of the client registered last
  // Sends bytes on it; opens it first when there is none yet, from source
  // (a loopback address; empty: the system's choice). False when no client
  // is registered or the connection fails.
  bool sendData(const std::string& bytes, const std::string& source = "");
  // Opens it and sends nothing: a server that goes no further than the
  // connect (closeDataConnection after it: one that closes before its
  // identification line). True when it is open.
  bool openDataConnection(const std::string& source = "");
  // The identification line (AUTH=...) and CR LF.
  bool sendIdentification(const std::string& source = "");
  // Closes it from the server's side.
  void closeDataConnection();

 private:
  struct Client {
    std::string address;  // "ip:port" as requested
    std::string ip;
    uint16_t port = 0;
    std::shared_ptr<platform::TcpClient> data;
  };
  void serve(const platform::TcpServer::ConnectionPtr& c);
  // The answer to one request line; empty: an empty line.
  std::string answer(const std::string& line);
  // answer(line) as the hook leaves it.
  std::string hookedAnswer(const std::string& line);
  std::string registerClient(const std::string& ip, uint16_t port, const std::string& address);
  // Opens client's data connection; "" or the reason it failed.
  static std::string connect(Client& client, const std::string& source);
  // The data connection of the client registered last, opened from source
  // when there is none yet; null when there is no client or it fails.
  // Called with dataMutex_ held.
  std::shared_ptr<platform::TcpClient> lastDataConnection(const std::string& source);

  const Options options_;
  // Held while a data connection is used (opened, written, closed), before m_.
  std::mutex dataMutex_;
  std::mutex m_;  // guards the members below
  std::vector<std::string> requests_;
  std::set<std::string> silent_;
  AnswerHook answerHook_;
  // The unanswered requests: connection and request line.
  std::vector<std::pair<platform::TcpServer::ConnectionPtr, std::string>> held_;
  std::vector<Client> clients_;
  std::vector<std::shared_ptr<platform::TcpClient>> kept_;  // data connections of forgotten clients
  platform::TcpServer server_;  // last: its threads end before the members they use
};

}  // namespace testsupport
